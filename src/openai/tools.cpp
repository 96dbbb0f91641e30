#include "openai/tools.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "chat/tool_prompt.h"
#include "sanitize/sanitize.h"

namespace quorvane::openai {

using chat::callArguments;
using chat::checkToolSet;
using chat::sectionedPrompt;
using chat::toolCallSection;
using chat::ToolChoice;
using chat::toolResultBlock;
using chat::ToolSet;
using chat::toolUseBlock;

// OpenAI's tool_choice: "none", "auto", "required", or a function by name,
// which the chat API nests ({"type":"function","function":{"name":…}}) and
// the Responses API does not ({"type":"function","name":…}). Choices of
// other kinds (of tools that are not offered) leave the agent free.
base::Error readOpenAIToolChoice(std::string_view raw, ToolSet& set) {
  if (raw.empty()) return {};
  auto doc = base::json::ParseWhole(raw);
  if (!doc) return {};
  const base::json::Node& v = doc->root();
  if (v.kind() == base::json::Kind::String) {
    if (v.str() == "none") {
      set.Choice = ToolChoice::None;
    } else if (v.str() == "required") {
      set.Choice = ToolChoice::Required;
    } else if (v.str() != "auto") {
      return base::Error::New(
          "tool_choice must be \"none\", \"auto\", \"required\" or a function, got " +
          base::Quote(v.str()));
    }
    return {};
  }
  if (v.kind() != base::json::Kind::Object) return {};
  const base::json::Node* type = v.Find("type");
  if (!type || type->kind() != base::json::Kind::String || type->str() != "function") return {};
  set.Choice = ToolChoice::Named;
  const base::json::Node* holder = v.Find("function");
  if (!holder || holder->kind() != base::json::Kind::Object) holder = &v;
  if (const base::json::Node* name = holder->Find("name");
      name && name->kind() == base::json::Kind::String) {
    set.ChoiceName = name->str();
  }
  return {};
}

base::Result<ToolSet> toolSetFromChat(const types::ChatCompletionRequest& req) {
  ToolSet set;
  for (const types::ChatTool& t : req.Tools) {
    if (t.Type != "function") continue;
    set.Tools.push_back({t.Function.Name, t.Function.Description, t.Function.Parameters});
  }
  if (set.Tools.empty()) return set;
  if (base::Error e = readOpenAIToolChoice(req.ToolChoice, set)) return base::Fail(std::move(e));
  if (req.ParallelToolCalls && !*req.ParallelToolCalls) set.Parallel = false;
  if (base::Error e = checkToolSet(set, "function.name")) return base::Fail(std::move(e));
  return set;
}

std::string buildPromptFromChatWithTools(const types::ChatCompletionRequest& req,
                                         const ToolSet& tools) {
  std::vector<std::string> system;
  std::vector<std::string> conversation;
  bool lastWasResult = false;
  for (const types::ChatMessage& m : req.Messages) {
    if (m.Role == "system" || m.Role == "developer") {
      if (!base::TrimSpace(m.Content).empty()) system.push_back(sanitize::Text(m.Content));
      lastWasResult = false;
      continue;
    }
    if (m.Role == "tool") {
      std::string block = toolResultBlock(m.ToolCallID, false, sanitize::Text(m.Content));
      if (lastWasResult) {
        conversation.back() += "\n" + block;
      } else {
        conversation.push_back("User: " + block);
      }
      lastWasResult = true;
      continue;
    }
    lastWasResult = false;
    std::vector<std::string> pieces;
    if (!m.Content.empty()) pieces.push_back(sanitize::Text(m.Content));
    if (m.Role == "assistant") {
      for (const types::ToolCall& c : m.ToolCalls) {
        pieces.push_back(toolUseBlock(c.ID, c.Function.Name, callArguments(c.Function.Arguments)));
      }
    }
    std::string text = base::Join(pieces, "\n");
    if (text.empty()) continue;
    conversation.push_back((m.Role == "assistant" ? "Assistant: " : "User: ") + text);
  }
  system.push_back(toolCallSection(tools));
  return sectionedPrompt(system, conversation);
}

}  // namespace quorvane::openai
