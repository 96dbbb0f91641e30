// The part every chat endpoint shares: reading the transport's events into
// pieces of reply text, the one rule of how a reply ends, and the whole
// reply made of the same stream.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "bridge/bridge.h"
#include "chat/toolcalls.h"
#include "http/event_stream.h"

namespace quorvane::chat {

enum class RelayEnd {
  QueueClosed,  // the transport finished: its error, if any, is waiting
  TurnDone,     // the agent reported the successful end of its turn
  AgentError,   // the agent reported a failure; `error` holds its text
  Stopped,      // onPiece asked to stop
};

struct RelayOutcome {
  RelayEnd end = RelayEnd::QueueClosed;
  std::string error;
  // With TurnDone: the agent's own token counts, when it gave them, and why
  // it stopped.
  std::optional<bridge::AgentUsage> usage;
  bridge::StopReason stop = bridge::StopReason::EndTurn;
};

// At most this many pieces are handed on between two calls of flush.
inline constexpr std::size_t kMaxPiecesPerFlush = 256;

// A stream that has sent nothing for this long sends a keep-alive, so that
// clients and proxies that give up on a silent stream keep it while the
// agent works.
inline constexpr base::Duration kKeepAliveInterval = std::chrono::seconds(15);

// What a relay hands on, and to whom.
struct RelayHandlers {
  // New answer text, as it came; false stops the relay.
  std::function<bool(const std::string& piece)> onPiece;
  // New reasoning text (see ReasoningText); none: reasoning is passed over.
  // False stops the relay.
  std::function<bool(const std::string& piece)> onReasoning;
  // See relayReply.
  std::function<void()> flush;
  // Asked while the relay waits for the agent, keepAliveAfter after it
  // starts and then whenever the time it returns has passed: it writes a
  // keep-alive when the stream has been silent for the interval
  // (keepAliveBy), and returns how long until it should be asked again.
  std::function<base::Duration()> keepAlive;
  base::Duration keepAliveAfter = kKeepAliveInterval;
};

// The agent's reasoning as the client reads it: its thoughts as they come,
// and one line for each tool of its own that it begins, on a line of its
// own.
class ReasoningText {
 public:
  // The text this event adds: a Thinking event's text; an Activity event's
  // line, after a line feed unless the reasoning so far ends one, and with
  // its own.
  const std::string& Add(const bridge::AgentEvent& ev);
  // All of it so far.
  const std::string& Text() const { return all_; }

 private:
  std::string all_;
  std::string piece_;
};

// Hands every new piece of reply text to onPiece (which returns false to
// stop) until the reply ends: the agent's end of the turn, its failure, or
// the end of the output. The text events are passed on as they are.
//
// With a flush callback, onPiece may hold its output back until flush is
// called: that happens before the relay waits for an item that is not there
// yet, after kMaxPiecesPerFlush pieces in a row, and before it returns. So a
// piece waits only for items that had already arrived, never for later ones.
RelayOutcome relayReply(const bridge::ExecuteStreams& streams,
                        const std::function<bool(const std::string& piece)>& onPiece,
                        const std::function<void()>& flush = {});
// The same with reasoning and keep-alives.
RelayOutcome relayReply(const bridge::ExecuteStreams& streams, const RelayHandlers& handlers);

// RelayHandlers::keepAlive for an event stream: `write` (which writes one
// keep-alive frame) once the stream has been silent for `interval`.
std::function<base::Duration()> keepAliveBy(const http::EventStream& sse,
                                            std::function<void()> write,
                                            base::Duration interval = kKeepAliveInterval);

// Pieces of reply text on their way to the client. With tools to offer they
// go through the call-block splitter, which hands on text and the calls it
// finds; without, every piece is text as it came. A handler returns false
// to stop.
class ReplySplitter {
 public:
  using OnText = std::function<bool(const std::string& text)>;
  using OnCall = std::function<bool(const chat::AgentToolCall& call)>;

  // tools must outlive the splitter.
  ReplySplitter(const chat::ToolSet& tools, OnText onText, OnCall onCall);

  bool Piece(const std::string& piece);
  // The end of the reply, however it ended: what was held back goes out.
  bool Finish();
  std::size_t Calls() const { return calls_; }

 private:
  bool deliver();

  std::optional<chat::ToolCallSplitter> splitter_;
  std::vector<chat::ReplyEvent> events_;
  OnText onText_;
  OnCall onCall_;
  std::size_t calls_ = 0;
};

// The transport's error of a finished call, if one waits (logged as
// "stream bridge error"); never waits.
base::Error takeBridgeError(const bridge::ExecuteStreams& streams);

// The one rule of how a relayed reply ended, for every endpoint: the
// agent's reported failure; else, when the output ended without the agent's
// end of the turn, the transport's error, if any. A turn the agent reported
// done has succeeded, whatever the ending process leaves after it, unless
// the agent says it cancelled the turn itself ("the agent cancelled the
// turn"), and a relay that was stopped has nothing to report.
base::Error replyFailure(const RelayOutcome& outcome, const bridge::ExecuteStreams& streams);

// The whole reply of one agent call, read as a stream of it is: the text of
// every piece relayReply hands on, trimmed, the reasoning, the agent's
// usage and why it stopped; or the error that such a stream ends with (see
// replyFailure), or the bound's error past kMaxWholeReplyBytes.
// A whole reply (its text and reasoning) longer than this fails.
inline constexpr std::size_t kMaxWholeReplyBytes = std::size_t{32} << 20;
struct CollectedReply {
  std::string text;
  std::string reasoning;
  std::optional<bridge::AgentUsage> usage;
  bridge::StopReason stop = bridge::StopReason::EndTurn;
};
base::Result<CollectedReply> collectWholeReply(const bridge::ExecuteStreams& streams);
// Its text alone.
base::Result<std::string> collectReply(const bridge::ExecuteStreams& streams);

}  // namespace quorvane::chat
