#include "chat/agent_start.h"

#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "chat/reply.h"

namespace quorvane::chat {

bool awaitAgentStart(http::ResponseWriter& w, const base::Context& ctx,
                     const bridge::ExecuteStreams& streams) {
  if (!streams.started.Ready()) base::DefaultLogger()->Debug("waiting for an agent");
  // Output or an error without the start is a transport that says nothing
  // of its start: either shows the call under way or over.
  (void)base::WaitFirst(
      {&streams.started, &streams.errors.AsWaitable(), &streams.output.AsWaitable(), &ctx});
  // A call that fails before its start has its error in place by then.
  base::Error err;
  if (!streams.errors.Peek(err) || !err.Is(base::ErrorKind::Overloaded)) return true;
  writeAgentError(w, err, "overloaded_error");
  return false;
}

std::optional<bridge::ExecuteStreams> startTurn(const Service& s, http::ResponseWriter& w,
                                                const base::Context& ctx, const Admitted& turn) {
  bridge::ExecuteStreams streams =
      s.br().Execute(ctx, turn.prompt, turn.cursorModel, turn.sessionKey);
  if (awaitAgentStart(w, ctx, streams)) return streams;
  turn.neverRan();
  return std::nullopt;
}

base::Result<CollectedReply> wholeTurn(const Service& s, const base::Context& ctx,
                                       const Admitted& turn) {
  auto reply = wholeReply(s.br(), ctx, turn.prompt, turn.cursorModel, turn.sessionKey);
  if (!reply && reply.error().Is(base::ErrorKind::Overloaded)) turn.neverRan();
  return reply;
}

}  // namespace quorvane::chat
