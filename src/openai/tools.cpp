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

base::Result<ToolSet> toolSetFromChat(const types::ChatCompletionRequest& req) {
  ToolSet set;
  for (const types::ChatTool& t : req.Tools) {
    if (t.Type != "function") continue;
    set.Tools.push_back({t.Function.Name, t.Function.Description, t.Function.Parameters});
  }
  if (set.Tools.empty()) return set;
  if (base::Error e = chat::readOpenAIToolChoice(req.ToolChoice, set))
    return base::Fail(std::move(e));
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
