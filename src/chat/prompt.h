// The one prompt builder: a conversation (chat/conversation.h) written as the
// plain text the agent takes per turn, in the form its API reads it in.
//
// A conversation that offers the agent calls is always written in the
// sectioned form: "System:" with the system text and the tool section, then
// a "User: " or "Assistant: " block per message with earlier calls and
// results as tagged blocks (chat/tool_prompt.h), then an open "Assistant:".
// Without calls, each API keeps the form its clients have always been
// answered in (PlainForm). The JSON output instruction, when there is one,
// comes last in every form. Caller text passes the sanitiser here, as each
// form has always sanitised it; ids, names and arguments are quoted or
// re-encoded instead.
#pragma once

#include <string>
#include <vector>

#include "chat/conversation.h"

namespace quorvane::chat {

// How a conversation that offers the agent no calls is written.
enum class PlainForm {
  // The sectioned form as well: the declared tools are listed for the agent
  // to describe its calls (Conversation::ListedTools), and earlier calls
  // keep their arguments as sent.
  Sectioned,
  // "ROLE: TEXT", one line per message, with the role as the client wrote it
  // (Message::SentRole); calls are left out, and a result is its body.
  RoleLines,
  // "ROLE: TEXT", one line per message, with the role by what it means
  // (developer is system); every earlier call and result on a labelled line
  // of its own, so that no turn is lost.
  LabelledLines,
};

// How much of a conversation a prompt holds: all of it, or, for an agent
// session that holds the rest already, the messages from fromMessage on,
// in the same form, with the system section (the system text and the
// tools) only when systemSection says so.
struct PromptScope {
  std::size_t fromMessage = 0;
  bool systemSection = true;
};

std::string buildPrompt(const Conversation& c, PlainForm plain, const PromptScope& scope = {});

// The text of content parts (text, attachments, verbatim text) in the given
// layout, sanitised as the layout says; other parts are left out. What every
// form writes for a result's body, and the line forms for a message.
std::string contentText(const std::vector<Part>& parts, ContentLayout layout);

}  // namespace quorvane::chat
