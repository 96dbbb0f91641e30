// The last checks of a chat request, the same on every endpoint and in one
// order, once the endpoint has decoded and validated the request and read
// it into its conversation: the model, then where the turn goes (which
// session, and so what of the conversation the prompt holds), then the
// prompt, then the session key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/continuation.h"
#include "chat/conversation.h"
#include "chat/prompt.h"
#include "chat/service.h"
#include "http/http.h"

namespace quorvane::chat {

struct Admitted {
  std::string displayModel;  // the request's model, or the default
  std::string cursorModel;   // the agent's name for it
  std::string sessionKey;    // set on the answer
  std::string prompt;        // what the agent is sent
  // The session's claim for this turn (none when the transport keeps no
  // sessions, or nothing chose this one): the handler tells it the reply
  // once the turn has succeeded.
  std::shared_ptr<ConversationIndex::Claim> claim;

  // The reply as the client will send it back, once the turn succeeded.
  void succeeded(const Message& reply) const {
    if (claim) claim->Done(reply);
  }
  void succeeded(const std::vector<Message>& reply) const {
    if (claim) claim->Done(reply);
  }
  // No agent ever had the turn (it waited too long for one): the session
  // stays as it was.
  void neverRan() const {
    if (claim) claim->Abandon();
  }
};

// The request's model (or the configured default) mapped to the agent's,
// refused (400) when it would read as an option of the agent's command line;
// the session (on a transport that keeps sessions, the one whose
// conversation the request continues, and then only the messages after it
// are sent); the prompt refused (413 or 400) when the transport cannot take
// it, before any stream opens so that a stream gets the status too; then
// the session key, set on the answer. Nothing, with the answer written, when
// a check fails. `form` names the API's prompt form in the conversation's
// fingerprint.
std::optional<Admitted> admit(const Service& s, http::ResponseWriter& w, const http::Request& r,
                              std::string_view model, const Conversation& c, PlainForm plain,
                              std::string_view form);

}  // namespace quorvane::chat
