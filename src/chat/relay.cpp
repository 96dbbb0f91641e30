#include "chat/relay.h"

#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"

namespace quorvane::chat {

RelayOutcome relayReply(const bridge::ExecuteStreams& streams,
                        const std::function<bool(const std::string& piece)>& onPiece,
                        const std::function<void()>& flush) {
  // Pieces handed on since the last flush; flushed on every way out.
  std::size_t unflushed = 0;
  auto flushPending = [&] {
    if (unflushed > 0 && flush) flush();
    unflushed = 0;
  };
  struct FlushOnReturn {
    decltype(flushPending)& fn;
    ~FlushOnReturn() { fn(); }
  } flushOnReturn{flushPending};
  auto deliver = [&](const std::string& piece) {
    if (unflushed >= kMaxPiecesPerFlush) flushPending();
    ++unflushed;
    return onPiece(piece);
  };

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
        arrivedCount = streams.output.RecvAll(arrived);
        if (arrivedCount == 0) break;
      }
    }
    const bridge::AgentEvent& ev = arrived[nextArrived++];
    switch (ev.kind) {
      case bridge::AgentEvent::Kind::Text:
        if (!deliver(ev.text)) return {RelayEnd::Stopped, {}, {}, {}};
        break;
      case bridge::AgentEvent::Kind::Thinking:
      case bridge::AgentEvent::Kind::Activity: break;
      case bridge::AgentEvent::Kind::TurnDone: return {RelayEnd::TurnDone, {}, ev.usage, ev.stop};
      case bridge::AgentEvent::Kind::Failure: return {RelayEnd::AgentError, ev.text, {}, {}};
    }
  }
  return {RelayEnd::QueueClosed, {}, {}, {}};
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

base::Result<std::string> collectReply(const bridge::ExecuteStreams& streams) {
  std::string text;
  const RelayOutcome outcome = relayReply(streams, [&](const std::string& piece) {
    text += piece;
    return true;
  });
  if (base::Error e = replyFailure(outcome, streams)) return base::Fail(std::move(e));
  return std::string(base::TrimSpace(text));
}

base::Error replyFailure(const RelayOutcome& outcome, const bridge::ExecuteStreams& streams) {
  switch (outcome.end) {
    case RelayEnd::AgentError: return base::Error::New(outcome.error);
    case RelayEnd::QueueClosed: return takeBridgeError(streams);
    case RelayEnd::TurnDone:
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
