// The conversation of one chat request, whatever API it came in: each API
// folder reads its wire request into one, and chat::buildPrompt
// (chat/prompt.h) writes it as the agent's prompt.
//
// It holds what the client sent, not prompt text: caller text as sent (the
// builder runs the sanitiser when it writes it), each message's role by what
// it means and as the client wrote it, every earlier call and result with its
// id, and the tools. What a form does not write (earlier calls in the chat
// form without tools, the model's own reasoning in every form) is still
// here, and the builder leaves it out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chat/toolcalls.h"

namespace quorvane::chat {

// What a message is to the agent.
enum class Role {
  System,     // instructions: joins the system section
  User,       // anything the client says that is not one of the others
  Assistant,  // an earlier answer, with its calls
  Tool,       // results of earlier calls, sent as messages of their own
};

enum class PartKind {
  Text,      // caller text (Text), sanitised when written
  Verbatim,  // text written as it came, past the sanitiser (Text): a result that is no text
  Image,     // attachments, written as placeholders: "[Image]"
  Document,  // "[Document: NAME]" (Text: the title; "Document" when there is none)
  File,      // "[File: NAME]" (Text: the file name; "File" when there is none)
  Call,      // a call of one of the caller's tools (ID, Name, Arguments)
  Result,    // the result of a call (ID: the call's; IsError; Body)
  // The model's own reasoning that a client sends back with an earlier
  // answer: kept so that the conversation is whole, written by no form.
  Reasoning,
};

struct Part {
  PartKind Kind = PartKind::Text;
  std::string Text;
  std::string ID;
  std::string Name;
  // Call: the arguments as sent, JSON text (empty when there were none, and
  // possibly not JSON at all); the forms write them again as they need.
  std::string Arguments;
  bool IsError = false;
  // Result: its content, made of Text, Verbatim and attachment parts.
  std::vector<Part> Body;
};

Part textPart(std::string text);
Part verbatimPart(std::string text);
// Image, Document or File, with its name (which may be empty).
Part attachmentPart(PartKind kind, std::string name);
Part callPart(std::string id, std::string name, std::string arguments);
Part resultPart(std::string callID, bool isError, std::vector<Part> body);

struct Message {
  chat::Role Role = chat::Role::User;
  // The role as the client wrote it, for the form that writes it so.
  std::string SentRole;
  std::vector<Part> Parts;
};

// How the text and attachment parts of one message (or of one result's body)
// make its text; the client's API decides, since the sanitiser may read a
// name across the border of two parts.
enum class ContentLayout {
  // Each part is a piece of its own: text parts are sanitised one by one,
  // empty ones left out, and the pieces joined with line feeds.
  Pieces,
  // Text parts run together and each attachment stands on a line of its
  // own; the whole is one caller text, sanitised as one.
  Runs,
};

struct Conversation {
  // System text the request holds apart from its messages, in order.
  std::vector<std::string> System;
  std::vector<Message> Messages;
  ContentLayout Content = ContentLayout::Pieces;
  // The tools the agent is offered to call; none offered when it is empty.
  ToolSet Tools;
  // Tools the request declares, described in the system section when the
  // agent is offered no calls (it is told to describe its calls instead).
  std::vector<ToolDeclaration> ListedTools;
  // The instruction for JSON output (response_format), written last.
  std::optional<std::string> JSONOutput;

  bool OffersCalls() const { return !Tools.Tools.empty(); }
};

}  // namespace quorvane::chat
