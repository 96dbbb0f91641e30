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

}  // namespace quorvane::chat
