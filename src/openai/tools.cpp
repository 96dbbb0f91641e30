#include "openai/tools.h"

#include <utility>

#include "chat/tool_prompt.h"

namespace quorvane::openai {

base::Result<chat::ToolSet> toolSetFromChat(const types::ChatCompletionRequest& req) {
  chat::ToolSet set;
  for (const types::ChatTool& t : req.Tools) {
    if (t.Type != "function") continue;
    set.Tools.push_back({t.Function.Name, t.Function.Description, t.Function.Parameters});
  }
  if (set.Tools.empty()) return set;
  if (base::Error e = chat::readOpenAIToolChoice(req.ToolChoice, set)) {
    return base::Fail(std::move(e));
  }
  if (req.ParallelToolCalls && !*req.ParallelToolCalls) set.Parallel = false;
  if (base::Error e = chat::checkToolSet(set, "function.name")) return base::Fail(std::move(e));
  return set;
}

}  // namespace quorvane::openai
