#include "responses/convert.h"

#include <utility>
#include <vector>

#include "base/quote.h"
#include "chat/tool_prompt.h"

namespace quorvane::responses {

namespace {

// The parts of a message's content or of a call's output; parts of kinds
// that are not read are left out.
std::vector<chat::Part> contentParts(const types::ResponsesContent& content) {
  std::vector<chat::Part> parts;
  for (const types::ResponsesContentPart& p : content) {
    if (p.Type == "input_text" || p.Type == "output_text" || p.Type == "text") {
      parts.push_back(chat::textPart(p.Text));
    } else if (p.Type == "input_image") {
      parts.push_back(chat::attachmentPart(chat::PartKind::Image, ""));
    } else if (p.Type == "input_file") {
      parts.push_back(chat::attachmentPart(chat::PartKind::File, p.Filename));
    }
  }
  return parts;
}

chat::Message message(chat::Role role, std::string sentRole, std::vector<chat::Part> parts) {
  chat::Message m;
  m.Role = role;
  m.SentRole = std::move(sentRole);
  m.Parts = std::move(parts);
  return m;
}

chat::Message messageItem(const types::ResponsesInputItem& item) {
  chat::Role role = chat::Role::User;
  if (item.Role == "assistant") {
    role = chat::Role::Assistant;
  } else if (item.Role == "system" || item.Role == "developer") {
    role = chat::Role::System;
  }
  return message(role, item.Role, contentParts(item.Content));
}

}  // namespace

chat::Conversation conversationFromResponses(const types::ResponsesRequest& req,
                                             const chat::ToolSet& tools) {
  chat::Conversation c;
  // Text parts of one message run together, as the chat endpoint joins its
  // parts, and are sanitised as the one text they make.
  c.Content = chat::ContentLayout::Runs;
  if (!req.Instructions.empty()) c.System.push_back(req.Instructions);
  std::vector<chat::Message>& messages = c.Messages;
  for (const types::ResponsesInputItem& item : req.Input) {
    if (item.Type == "message" || (item.Type.empty() && !item.Role.empty())) {
      messages.push_back(messageItem(item));
    } else if (item.Type == "function_call") {
      if (messages.empty() || messages.back().Role != chat::Role::Assistant) {
        messages.push_back(message(chat::Role::Assistant, "assistant", {}));
      }
      messages.back().Parts.push_back(chat::callPart(item.CallID, item.Name, item.Arguments));
    } else if (item.Type == "function_call_output") {
      std::vector<chat::Part> result;
      result.push_back(chat::resultPart(item.CallID, false, contentParts(item.Output)));
      messages.push_back(message(chat::Role::Tool, "tool", std::move(result)));
    } else if (item.Type == "item_reference") {
      // Clients that expect the server to keep their earlier output send
      // only its id; nothing is kept here, so the turn is marked, not lost
      // without a trace.
      std::vector<chat::Part> note;
      note.push_back(chat::textPart("[earlier output " + base::Quote(item.ID) +
                                    ", not kept by this service]"));
      messages.push_back(message(chat::Role::Assistant, "assistant", std::move(note)));
    }
  }
  c.Tools = tools;
  return c;
}

std::string buildPromptFromResponses(const types::ResponsesRequest& req,
                                     const chat::ToolSet& tools) {
  return chat::buildPrompt(conversationFromResponses(req, tools), kResponsesPlainForm);
}

base::Result<chat::ToolSet> toolSetFromResponses(const types::ResponsesRequest& req) {
  chat::ToolSet set;
  for (const types::ResponsesTool& t : req.Tools) {
    if (t.Type != "function") continue;
    set.Tools.push_back({t.Name, t.Description, t.Parameters});
  }
  if (set.Tools.empty()) return set;
  if (base::Error e = chat::readOpenAIToolChoice(req.ToolChoice, set)) {
    return base::Fail(std::move(e));
  }
  if (req.ParallelToolCalls && !*req.ParallelToolCalls) set.Parallel = false;
  if (base::Error e = chat::checkToolSet(set, "name")) return base::Fail(std::move(e));
  return set;
}

}  // namespace quorvane::responses
