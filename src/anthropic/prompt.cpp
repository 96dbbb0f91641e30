// Anthropic-style requests flattened into the one plain-text prompt the agent
// takes per turn. Caller text goes through the sanitiser; structure that the
// agent cannot see (tool calls, results, attachments) gets fixed textual forms.
#include "anthropic/prompt.h"

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "chat/tool_prompt.h"
#include "sanitize/sanitize.h"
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

}  // namespace

std::string quoteAttr(std::string_view s) { return base::Quote(s); }

std::string toolResultBody(std::string_view raw) {
  if (raw.empty()) return "";
  auto doc = base::json::ParseWhole(raw);
  if (!doc) return std::string(raw);
  const base::json::Node& root = doc->root();
  if (root.is_null()) return "";
  if (root.kind() == base::json::Kind::String) return sanitize::Text(root.str());
  std::vector<ResultItem> items;
  if (types::DecodeList(root, "content", "[]ResultItem", items, decodeResultItem)) {
    return std::string(raw);
  }
  std::vector<std::string> texts;
  for (const ResultItem& item : items) {
    if (item.Type == "text" && !item.Text.empty()) texts.push_back(sanitize::Text(item.Text));
  }
  return base::Join(texts, "\n");
}

std::string anthropicContentToText(const types::AnthropicContent& content, bool compactArguments) {
  std::vector<std::string> pieces;
  for (const types::AnthropicBlock& b : content) {
    if (b.Type == "text") {
      if (!b.Text.empty()) pieces.push_back(sanitize::Text(b.Text));
    } else if (b.Type == "image") {
      pieces.push_back("[Image]");
    } else if (b.Type == "document") {
      pieces.push_back("[Document: " + (b.Title.empty() ? std::string("Document") : b.Title) + "]");
    } else if (b.Type == "tool_use") {
      // The arguments are the client's JSON as sent: the agent should see
      // exactly what was called, so they are neither re-formatted nor
      // cleaned; when the agent is to call tools itself, they are written
      // compactly as its own calls are.
      std::string_view input = base::TrimSpace(b.Input);
      std::string args;
      if (compactArguments) {
        args = chat::callArguments(input);
      } else {
        args = input.empty() ? std::string_view("{}") : input;
      }
      pieces.push_back(chat::toolUseBlock(b.ID, b.Name, args));
    } else if (b.Type == "tool_result") {
      pieces.push_back(chat::toolResultBlock(b.ToolUseID, b.IsError, toolResultBody(b.Content)));
    }
  }
  return base::Join(pieces, "\n");
}

std::string toolsToSystemText(const std::vector<types::AnthropicTool>& tools) {
  if (tools.empty()) return "";
  std::vector<std::string> lines = {
      "Available tools (they belong to the caller, not to you; describe your",
      "intended call in plain text and the caller will execute it):",
      "",
  };
  for (const types::AnthropicTool& t : tools) {
    std::string description = t.Description.empty() ? "" : sanitize::Text(t.Description);
    lines.push_back("Function: " + t.Name);
    lines.push_back("Description: " + description);
    lines.push_back("Parameters: " + chat::schemaText(t.InputSchema, chat::SchemaLayout::Indented));
    lines.push_back("");
  }
  std::string out = base::Join(lines, "\n");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string buildPromptFromAnthropicMessages(const types::AnthropicMessagesRequest& req,
                                             const chat::ToolSet* tools) {
  std::vector<std::string> system;
  for (const types::AnthropicBlock& b : req.System) {
    // A block of blanks adds nothing; one that the sanitiser empties still
    // holds its place.
    if (b.Type == "text" && !base::TrimSpace(b.Text).empty()) {
      system.push_back(sanitize::Text(b.Text));
    }
  }
  const bool agentCalls = tools && !tools->Tools.empty();
  if (agentCalls) {
    system.push_back(chat::toolCallSection(*tools));
  } else if (std::string section = toolsToSystemText(req.Tools); !section.empty()) {
    system.push_back(std::move(section));
  }

  std::vector<std::string> conversation;
  for (const types::AnthropicMessage& m : req.Messages) {
    std::string text = anthropicContentToText(m.Content, agentCalls);
    if (text.empty()) continue;
    conversation.push_back((m.Role == "assistant" ? "Assistant: " : "User: ") + text);
  }
  return chat::sectionedPrompt(system, conversation);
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
