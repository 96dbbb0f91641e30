#include "chat/relay.h"

#include <utility>
#include <vector>

#include "base/log.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/timer.h"

namespace quorvane::chat {

RelayOutcome relayReply(const bridge::ExecuteStreams& streams,
                        const std::function<bool(const std::string& piece)>& onPiece,
                        const std::function<void()>& flush) {
  RelayHandlers h;
  h.onPiece = onPiece;
  h.flush = flush;
  return relayReply(streams, h);
}

RelayOutcome relayReply(const bridge::ExecuteStreams& streams, const RelayHandlers& h) {
  // Pieces handed on since the last flush; flushed on every way out.
  std::size_t unflushed = 0;
  auto flushPending = [&] {
    if (unflushed > 0 && h.flush) h.flush();
    unflushed = 0;
  };
  struct FlushOnReturn {
    decltype(flushPending)& fn;
    ~FlushOnReturn() { fn(); }
  } flushOnReturn{flushPending};
  auto deliver = [&](const std::function<bool(const std::string&)>& to, const std::string& piece) {
    if (unflushed >= kMaxPiecesPerFlush) flushPending();
    ++unflushed;
    return to(piece);
  };
  // One timer for the keep-alives, made again only when it has fired, so
  // that the many short waits of a stream share it.
  std::optional<base::Timer> keepAliveTimer;
  if (h.keepAlive) keepAliveTimer.emplace(h.keepAliveAfter);
  // Waits for the next events; 0 once the output has ended.
  auto waitForEvents = [&](std::vector<bridge::AgentEvent>& into) -> std::size_t {
    if (!keepAliveTimer) return streams.output.RecvAll(into);
    for (;;) {
      enum : std::size_t { kEvents, kKeepAlive };
      if (base::WaitFirst({&streams.output.AsWaitable(), &*keepAliveTimer}) == kEvents) {
        return streams.output.RecvAll(into);
      }
      const base::Duration next = h.keepAlive();
      keepAliveTimer.emplace(next > base::Duration::zero() ? next : kKeepAliveInterval);
    }
  };
  ReasoningText reasoning;

  // Events taken from the queue at once, arrived[0, arrivedCount), all of
  // them already there. It grows only as far as the agent is ahead of the
  // relay; the next take gives the storage of the events used back to the
  // queue for the producer to reuse.
  std::vector<bridge::AgentEvent> arrived;
  std::size_t arrivedCount = 0;
  std::size_t nextArrived = 0;
  for (;;) {
    // Events that are already waiting join the pieces not yet flushed;
    // before waiting for one that has not come, those go out.
    if (nextArrived == arrivedCount) {
      nextArrived = 0;
      arrivedCount = streams.output.TryRecvAll(arrived);
      if (arrivedCount == 0) {
        flushPending();
        arrivedCount = waitForEvents(arrived);
        if (arrivedCount == 0) break;
      }
    }
    const bridge::AgentEvent& ev = arrived[nextArrived++];
    switch (ev.kind) {
      case bridge::AgentEvent::Kind::Text:
        if (!deliver(h.onPiece, ev.text)) return {RelayEnd::Stopped, {}, {}, {}};
        break;
      case bridge::AgentEvent::Kind::Thinking:
      case bridge::AgentEvent::Kind::Activity:
        if (h.onReasoning && !deliver(h.onReasoning, reasoning.Add(ev))) {
          return {RelayEnd::Stopped, {}, {}, {}};
        }
        break;
      case bridge::AgentEvent::Kind::TurnDone: return {RelayEnd::TurnDone, {}, ev.usage, ev.stop};
      case bridge::AgentEvent::Kind::Failure: return {RelayEnd::AgentError, ev.text, {}, {}};
    }
  }
  return {RelayEnd::QueueClosed, {}, {}, {}};
}

const std::string& ReasoningText::Add(const bridge::AgentEvent& ev) {
  if (ev.kind == bridge::AgentEvent::Kind::Activity) {
    piece_.clear();
    if (!all_.empty() && all_.back() != '\n') piece_ += '\n';
    piece_ += ev.text;
    piece_ += '\n';
  } else {
    piece_ = ev.text;
  }
  all_ += piece_;
  return piece_;
}

std::function<base::Duration()> keepAliveBy(const http::EventStream& sse,
                                            std::function<void()> write, base::Duration interval) {
  return [&sse, write = std::move(write), interval] {
    const base::Duration silent = sse.SilentFor();
    if (silent < interval) return interval - silent;
    write();
    return interval;
  };
}

ReplySplitter::ReplySplitter(const chat::ToolSet& tools, OnText onText, OnCall onCall)
    : onText_(std::move(onText)), onCall_(std::move(onCall)) {
  if (!tools.Tools.empty()) splitter_.emplace(tools);
}

bool ReplySplitter::Piece(const std::string& piece) {
  if (!splitter_) return onText_(piece);
  splitter_->Feed(piece, events_);
  return deliver();
}

bool ReplySplitter::Finish() {
  if (!splitter_) return true;
  splitter_->Finish(events_);
  return deliver();
}

bool ReplySplitter::deliver() {
  bool go = true;
  for (const chat::ReplyEvent& e : events_) {
    if (e.IsCall) ++calls_;
    go = e.IsCall ? onCall_(e.Call) : onText_(e.Text);
    if (!go) break;
  }
  events_.clear();
  return go;
}

base::Result<CollectedReply> collectWholeReply(const bridge::ExecuteStreams& streams) {
  CollectedReply reply;
  RelayHandlers h;
  // A whole reply is held in memory: past the bound the relay stops, which
  // ends the agent once the caller lets go of its context.
  auto fits = [&] { return reply.text.size() + reply.reasoning.size() <= kMaxWholeReplyBytes; };
  h.onPiece = [&](const std::string& piece) {
    reply.text += piece;
    return fits();
  };
  h.onReasoning = [&](const std::string& piece) {
    reply.reasoning += piece;
    return fits();
  };
  const RelayOutcome outcome = relayReply(streams, h);
  if (!fits()) {
    return base::Fail(base::Error::New("the agent's reply exceeds the " +
                                       std::to_string(kMaxWholeReplyBytes >> 20) +
                                       " MiB limit of a whole reply"));
  }
  if (base::Error e = replyFailure(outcome, streams)) return base::Fail(std::move(e));
  reply.text = std::string(base::TrimSpace(reply.text));
  reply.usage = outcome.usage;
  reply.stop = outcome.stop;
  return reply;
}

base::Result<std::string> collectReply(const bridge::ExecuteStreams& streams) {
  auto reply = collectWholeReply(streams);
  if (!reply) return base::Fail(reply.error());
  return std::move(reply->text);
}

base::Error replyFailure(const RelayOutcome& outcome, const bridge::ExecuteStreams& streams) {
  switch (outcome.end) {
    case RelayEnd::AgentError: return base::Error::New(outcome.error);
    case RelayEnd::QueueClosed: return takeBridgeError(streams);
    case RelayEnd::TurnDone:
      if (outcome.stop == bridge::StopReason::Cancelled) {
        return base::Error::New("the agent cancelled the turn");
      }
      break;
    case RelayEnd::Stopped: break;
  }
  return base::Error();
}

base::Error takeBridgeError(const bridge::ExecuteStreams& streams) {
  base::Error err;
  if (streams.errors.TryRecv(err) != base::RecvStatus::Item || !err) return base::Error();
  base::DefaultLogger()->Error("stream bridge error", {{"err", err}});
  return err;
}

}  // namespace quorvane::chat
