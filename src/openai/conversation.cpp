#include "openai/conversation.h"

#include <utility>

#include "chat/reply.h"

namespace quorvane::openai {

namespace {

chat::Role roleOf(const std::string& role) {
  if (role == "system" || role == "developer") return chat::Role::System;
  if (role == "tool") return chat::Role::Tool;
  if (role == "assistant") return chat::Role::Assistant;
  return chat::Role::User;
}

}  // namespace

chat::Conversation conversationFromChat(const types::ChatCompletionRequest& req,
                                        const chat::ToolSet& tools) {
  chat::Conversation c;
  for (const types::ChatMessage& m : req.Messages) {
    chat::Message msg;
    msg.Role = roleOf(m.Role);
    msg.SentRole = m.Role;
    if (msg.Role == chat::Role::Tool) {
      std::vector<chat::Part> body;
      body.push_back(chat::textPart(m.Content));
      msg.Parts.push_back(chat::resultPart(m.ToolCallID, false, std::move(body)));
    } else {
      msg.Parts.push_back(chat::textPart(m.Content));
      // Only the assistant calls tools; calls on other messages mean nothing.
      if (msg.Role == chat::Role::Assistant) {
        for (const types::ToolCall& call : m.ToolCalls) {
          msg.Parts.push_back(chat::callPart(call.ID, call.Function.Name, call.Function.Arguments));
        }
      }
    }
    c.Messages.push_back(std::move(msg));
  }
  c.Tools = tools;
  c.JSONOutput = chat::jsonOutputInstruction(req.ResponseFormat);
  return c;
}

std::string buildPromptFromChat(const types::ChatCompletionRequest& req,
                                const chat::ToolSet& tools) {
  return chat::buildPrompt(conversationFromChat(req, tools), kChatPlainForm);
}

}  // namespace quorvane::openai
