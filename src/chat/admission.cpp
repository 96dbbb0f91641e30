#include "chat/admission.h"

#include "bridge/bridge.h"
#include "chat/modelmap.h"
#include "chat/reply.h"
#include "chat/session.h"

namespace quorvane::chat {

std::optional<Admitted> admit(const Service& s, http::ResponseWriter& w, const http::Request& r,
                              std::string_view model, const std::string& prompt) {
  Admitted a;
  a.displayModel = model.empty() ? s.cfg().DefaultModel : std::string(model);
  a.cursorModel = ResolveToCursorModel(a.displayModel, s.cfg().ModelAliases);
  // The model is an argument of the agent's command line: client text must
  // never read there as an option.
  if (base::Error e = bridge::checkModelArgument(a.cursorModel)) {
    writeError(w, 400, e.message(), "invalid_request_error");
    return std::nullopt;
  }
  if (base::Error e = s.br().CheckPrompt(prompt)) {
    writeAgentError(w, e, "invalid_request_error");
    return std::nullopt;
  }
  a.sessionKey = ensureSessionHeader(w, r);
  return a;
}

}  // namespace quorvane::chat
