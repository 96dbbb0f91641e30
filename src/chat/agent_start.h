// Before a stream's first byte: the wait for the agent to start on a call,
// so that a call that never got one (it waited longer than the queue
// timeout for a slot or worker) is answered 503 rather than opening a stream
// that can only end in an error.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "bridge/bridge.h"
#include "chat/admission.h"
#include "chat/relay.h"
#include "chat/service.h"
#include "http/http.h"

namespace quorvane::chat {

// Call right after Execute, before anything of the reply is written. Waits
// until the agent has started on the call (streams.started), its output or
// its error has come, or ctx ends. A call that failed because no agent
// became free for it in time (ErrorKind::Overloaded) is answered as
// writeAgentError answers it, 503 overloaded_error with Retry-After, and the
// result is false: the handler writes nothing more. Otherwise the result is
// true, nothing is written and nothing is taken from the streams: the relay
// goes on as ever and reports any other failure in the stream's own way.
bool awaitAgentStart(http::ResponseWriter& w, const base::Context& ctx,
                     const bridge::ExecuteStreams& streams);

// An admitted turn run on the agent, as a stream: Execute, then
// awaitAgentStart. None when the call got no agent in time: the 503 is
// written, and the turn's session stays as it was, since no agent ran it.
std::optional<bridge::ExecuteStreams> startTurn(const Service& s, http::ResponseWriter& w,
                                                const base::Context& ctx, const Admitted& turn);
// The same turn's whole reply (wholeReply); a call that got no agent in
// time leaves the session as it was too.
base::Result<CollectedReply> wholeTurn(const Service& s, const base::Context& ctx,
                                       const Admitted& turn);

}  // namespace quorvane::chat
