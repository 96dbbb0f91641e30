#include "chat/admission.h"

#include <utility>

#include "bridge/bridge.h"
#include "chat/modelmap.h"
#include "chat/reply.h"
#include "chat/session.h"

namespace quorvane::chat {

std::optional<Admitted> admit(const Service& s, http::ResponseWriter& w, const http::Request& r,
                              std::string_view model, const Conversation& c, PlainForm plain,
                              std::string_view form) {
  Admitted a;
  a.displayModel = model.empty() ? s.cfg().DefaultModel : std::string(model);
  a.cursorModel = ResolveToCursorModel(a.displayModel, s.cfg().ModelAliases);
  // The model is an argument of the agent's command line: client text must
  // never read there as an option.
  if (base::Error e = bridge::checkModelArgument(a.cursorModel)) {
    writeError(w, 400, e.message(), "invalid_request_error");
    return std::nullopt;
  }
  const std::string header = requestSessionKey(r);
  PromptScope scope;
  // Only the ACP transport keeps sessions; with content matching off, the
  // key alone chooses one and it is sent the whole conversation, as ever.
  if (s.cfg().UseACP && s.cfg().ContinueConversations) {
    a.claim =
        s.conversations().Plan(historyDigests(c.Messages), contextDigest(c, form),
                               bridge::normalizeModel(a.cursorModel), header, true, newSessionKey);
    const TurnPlan& plan = a.claim->plan();
    a.sessionKey = plan.sessionKey;
    scope.fromMessage = plan.fromMessage;
    scope.systemSection = plan.systemSection;
  } else {
    a.sessionKey = header.empty() ? newSessionKey() : header;
  }
  a.prompt = buildPrompt(c, plain, scope);
  if (base::Error e = s.br().CheckPrompt(a.prompt)) {
    if (a.claim) a.claim->Abandon();
    writeAgentError(w, e, "invalid_request_error");
    return std::nullopt;
  }
  if (a.claim && a.claim->plan().endFirst) s.br().EndSession(a.sessionKey);
  setSessionHeader(w, a.sessionKey);
  return a;
}

}  // namespace quorvane::chat
