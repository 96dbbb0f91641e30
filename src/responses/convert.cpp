#include "responses/convert.h"

#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "chat/tool_prompt.h"
#include "openai/tools.h"
#include "sanitize/sanitize.h"

namespace quorvane::responses {

namespace {

// Text parts run together, as the chat endpoint joins its parts; an
// attachment stands on a line of its own.
std::string contentText(const types::ResponsesContent& parts) {
  std::string out;
  bool lastWasText = false;
  for (const types::ResponsesContentPart& p : parts) {
    std::string piece;
    bool isText = false;
    if (p.Type == "input_text" || p.Type == "output_text" || p.Type == "text") {
      piece = p.Text;
      isText = true;
    } else if (p.Type == "input_image") {
      piece = "[Image]";
    } else if (p.Type == "input_file") {
      piece = "[File: " + (p.Filename.empty() ? std::string("File") : p.Filename) + "]";
    } else {
      continue;
    }
    if (!out.empty() && !(isText && lastWasText)) out += '\n';
    out += piece;
    lastWasText = isText;
  }
  return out;
}

std::string messageRole(const std::string& role) {
  if (role == "assistant" || role == "system" || role == "developer") return role;
  return "user";
}

}  // namespace

types::ChatCompletionRequest chatFromResponses(const types::ResponsesRequest& req) {
  types::ChatCompletionRequest chat;
  if (!req.Instructions.empty()) chat.Messages.push_back({"system", req.Instructions, {}, {}});
  for (const types::ResponsesInputItem& item : req.Input) {
    if (item.Type == "message" || (item.Type.empty() && !item.Role.empty())) {
      chat.Messages.push_back({messageRole(item.Role), contentText(item.Content), {}, {}});
    } else if (item.Type == "function_call") {
      if (chat.Messages.empty() || chat.Messages.back().Role != "assistant") {
        chat.Messages.push_back({"assistant", "", {}, {}});
      }
      types::ToolCall call;
      call.ID = item.CallID;
      call.Type = "function";
      call.Function = {item.Name, item.Arguments};
      chat.Messages.back().ToolCalls.push_back(std::move(call));
    } else if (item.Type == "function_call_output") {
      chat.Messages.push_back({"tool", contentText(item.Output), {}, item.CallID});
    } else if (item.Type == "item_reference") {
      // Clients that expect the server to keep their earlier output send
      // only its id; nothing is kept here, so the turn is marked, not lost
      // without a trace.
      chat.Messages.push_back(
          {"assistant",
           "[earlier output " + base::Quote(item.ID) + ", not kept by this service]",
           {},
           {}});
    }
  }
  return chat;
}

std::string buildPromptFromResponses(const types::ResponsesRequest& req,
                                     const chat::ToolSet& tools) {
  types::ChatCompletionRequest chat = chatFromResponses(req);
  if (!tools.Tools.empty()) return openai::buildPromptFromChatWithTools(chat, tools);
  std::vector<std::string> lines;
  for (const types::ChatMessage& m : chat.Messages) {
    if (m.Role == "tool") {
      lines.push_back("tool: [result of call " + base::Quote(m.ToolCallID) + "] " +
                      sanitize::Text(m.Content));
      continue;
    }
    if (m.ToolCalls.empty() || !m.Content.empty()) {
      lines.push_back((m.Role == "developer" ? std::string("system") : m.Role) + ": " +
                      sanitize::Text(m.Content));
    }
    for (const types::ToolCall& c : m.ToolCalls) {
      lines.push_back("assistant: [called " + base::Quote(c.Function.Name) + " with " +
                      chat::callArguments(c.Function.Arguments) + ", call id " + base::Quote(c.ID) +
                      "]");
    }
  }
  return base::Join(lines, "\n");
}

base::Result<chat::ToolSet> toolSetFromResponses(const types::ResponsesRequest& req) {
  chat::ToolSet set;
  for (const types::ResponsesTool& t : req.Tools) {
    if (t.Type != "function") continue;
    set.Tools.push_back({t.Name, t.Description, t.Parameters});
  }
  if (set.Tools.empty()) return set;
  if (base::Error e = chat::readOpenAIToolChoice(req.ToolChoice, set))
    return base::Fail(std::move(e));
  if (req.ParallelToolCalls && !*req.ParallelToolCalls) set.Parallel = false;
  if (base::Error e = chat::checkToolSet(set, "name")) return base::Fail(std::move(e));
  return set;
}

}  // namespace quorvane::responses
