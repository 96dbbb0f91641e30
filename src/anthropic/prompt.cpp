// Anthropic-style requests read into the core's conversation: each content
// block becomes the part it is; the core's builder gives the prompt.
#include "anthropic/prompt.h"

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "chat/prompt.h"
#include "chat/tool_prompt.h"
#include "types/decode.h"

namespace quorvane::anthropic {

namespace {

// One item of a list-form tool result, as far as it is read.
struct ResultItem {
  std::string Type;
  std::string Text;
};

base::Error decodeResultItem(const base::json::Node& v, std::string_view field, ResultItem& out) {
  base::Error err;
  if (!types::BeginRecord(v, field, "ResultItem", err)) return err;
  if (base::Error e = types::GetString(v, "type", out.Type)) return e;
  return types::GetString(v, "text", out.Text);
}

// The body's parts: text items are caller text; anything that is no text
// the agent is shown exactly as the client sent it.
std::vector<chat::Part> toolResultParts(std::string_view raw) {
  std::vector<chat::Part> parts;
  if (raw.empty()) return parts;
  auto doc = base::json::ParseWhole(raw);
  if (!doc) {
    parts.push_back(chat::verbatimPart(std::string(raw)));
    return parts;
  }
  const base::json::Node& root = doc->root();
  if (root.is_null()) return parts;
  if (root.kind() == base::json::Kind::String) {
    parts.push_back(chat::textPart(root.str()));
    return parts;
  }
  std::vector<ResultItem> items;
  if (types::DecodeList(root, "content", "[]ResultItem", items, decodeResultItem)) {
    parts.push_back(chat::verbatimPart(std::string(raw)));
    return parts;
  }
  for (ResultItem& item : items) {
    if (item.Type == "text") parts.push_back(chat::textPart(std::move(item.Text)));
  }
  return parts;
}

std::vector<chat::ToolDeclaration> declarations(const std::vector<types::AnthropicTool>& tools) {
  std::vector<chat::ToolDeclaration> out;
  out.reserve(tools.size());
  for (const types::AnthropicTool& t : tools) {
    out.push_back({t.Name, t.Description, t.InputSchema});
  }
  return out;
}

}  // namespace

std::string quoteAttr(std::string_view s) { return base::Quote(s); }

std::string toolResultBody(std::string_view raw) {
  return chat::contentText(toolResultParts(raw), chat::ContentLayout::Pieces);
}

std::string toolsToSystemText(const std::vector<types::AnthropicTool>& tools) {
  return chat::toolListing(declarations(tools));
}

chat::Conversation conversationFromAnthropic(const types::AnthropicMessagesRequest& req,
                                             const chat::ToolSet& tools) {
  chat::Conversation c;
  c.Content = chat::ContentLayout::Pieces;
  for (const types::AnthropicBlock& b : req.System) {
    if (b.Type == "text") c.System.push_back(b.Text);
  }
  for (const types::AnthropicMessage& m : req.Messages) {
    chat::Message msg;
    msg.Role = m.Role == "assistant" ? chat::Role::Assistant : chat::Role::User;
    msg.SentRole = m.Role;
    for (const types::AnthropicBlock& b : m.Content) {
      if (b.Type == "text") {
        msg.Parts.push_back(chat::textPart(b.Text));
      } else if (b.Type == "image") {
        msg.Parts.push_back(chat::attachmentPart(chat::PartKind::Image, ""));
      } else if (b.Type == "document") {
        msg.Parts.push_back(chat::attachmentPart(chat::PartKind::Document, b.Title));
      } else if (b.Type == "tool_use") {
        // The input is the raw JSON of a value; white space around it is
        // not part of it.
        msg.Parts.push_back(chat::callPart(b.ID, b.Name, std::string(base::TrimSpace(b.Input))));
      } else if (b.Type == "tool_result") {
        msg.Parts.push_back(chat::resultPart(b.ToolUseID, b.IsError, toolResultParts(b.Content)));
      } else if (b.Type == "thinking" || b.Type == "redacted_thinking") {
        // Reasoning a client sends back with an earlier answer: the agent
        // had it once and is not read it again.
        chat::Part reasoning;
        reasoning.Kind = chat::PartKind::Reasoning;
        msg.Parts.push_back(std::move(reasoning));
      }
    }
    c.Messages.push_back(std::move(msg));
  }
  c.Tools = tools;
  c.ListedTools = declarations(req.Tools);
  return c;
}

std::string buildPromptFromAnthropicMessages(const types::AnthropicMessagesRequest& req,
                                             const chat::ToolSet* tools) {
  return chat::buildPrompt(conversationFromAnthropic(req, tools ? *tools : chat::ToolSet{}),
                           kAnthropicPlainForm);
}

base::Result<chat::ToolSet> toolSetFromAnthropic(const types::AnthropicMessagesRequest& req) {
  chat::ToolSet set;
  for (const types::AnthropicTool& t : req.Tools) {
    set.Tools.push_back({t.Name, t.Description, t.InputSchema});
  }
  if (set.Tools.empty()) return set;
  if (req.ToolChoice) {
    const types::AnthropicToolChoice& c = *req.ToolChoice;
    if (c.Type == "none") {
      set.Choice = chat::ToolChoice::None;
    } else if (c.Type == "any") {
      set.Choice = chat::ToolChoice::Required;
    } else if (c.Type == "tool") {
      set.Choice = chat::ToolChoice::Named;
      set.ChoiceName = c.Name;
    }
    if (c.DisableParallelToolUse) set.Parallel = false;
  }
  if (base::Error e = chat::checkToolSet(set, "name")) return base::Fail(std::move(e));
  return set;
}

}  // namespace quorvane::anthropic
