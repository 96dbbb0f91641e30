// The JSON-RPC client of one ACP agent process: it numbers and writes the
// requests, keeps a reply slot for each until the process's reader delivers
// the reply, answers the agent's own requests, and holds the sink that the
// answer text of the turn in progress goes to. One is made at every start of
// a process and dropped at its reset, so nothing of one process (an id, a
// late reply, an error) ever reaches another.
//
// Thread-safe. Locks: stateMu guards the reply slots, the ids, the reader's
// error and the sink; writeMu serialises writes to the agent's input and
// guards the pipe itself. They are never held together, and a holder of
// either calls nothing that takes a lock of the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/surrogates.h"
#include "base/thread_annotations.h"
#include "bridge/acp_channel.h"
#include "bridge/bridge.h"

namespace quorvane::bridge {

class acpClient;

// Where the process's reader hands what the agent says in the turn in
// progress: its answer text, its reasoning and its own tools' activity.
class acpTextSink {
 public:
  virtual ~acpTextSink() = default;
  // One piece of text of the kind (Text, Thinking or Activity), with the
  // lone surrogates at the ends of its literals.
  virtual void Deliver(AgentEvent::Kind kind, const std::string& text,
                       base::LoneSurrogates ends) = 0;
  // The reader has handed on every piece it had read.
  virtual void Flush() = 0;
};

// A request written and waiting for its reply.
struct acpPendingCall {
  std::int64_t id = 0;
  // Holds the reply once it comes, or the failure of the reader.
  std::shared_ptr<base::Queue<acpResponse>> slot;
  // Raised once the reader that would deliver the reply has ended.
  base::Signal done;
  // The client that keeps the slot.
  std::shared_ptr<acpClient> client;
};

class acpClient : public std::enable_shared_from_this<acpClient> {
 public:
  // proc is the process whose input stdinPipe (non-blocking) is, killed when
  // a write is cut short; `timeout` bounds the wait of sendRequest. Owned
  // by a shared_ptr (its calls hold it).
  acpClient(std::shared_ptr<base::Process> proc, base::Fd stdinPipe, base::Duration timeout);
  acpClient(const acpClient&) = delete;
  acpClient& operator=(const acpClient&) = delete;

  // ---- The requests of the worker (of one turn at a time) ----
  // Writes a request and keeps a slot for its reply. A caller already gone
  // gets nothing written. The write has no time limit, but if ctx ends
  // before it is done the process is killed (nothing else ends a write the
  // agent does not read) and the context's error is returned.
  base::Result<acpPendingCall> beginRequest(const base::Context& ctx, const std::string& method,
                                            const std::optional<base::json::Value>& params)
      QV_EXCLUDES(stateMu_, writeMu_);
  // One request and its reply (result and error both, as the agent sent
  // them), waited for at most the timeout; see beginRequest for ctx.
  acpResponse sendRequest(const base::Context& ctx, const std::string& method,
                          const std::optional<base::json::Value>& params)
      QV_EXCLUDES(stateMu_, writeMu_);
  // Writes line under writeMu. When stop is raised before the line is
  // written whole, the process is killed, which `cut` reports: while waiting
  // for writeMu (held by the reader's reply to an agent that reads nothing)
  // that is the one thing that ends the wait, and a line cut short leaves
  // the agent's input unusable.
  base::Error writeOrKill(const base::Signal& stop, bool& cut, std::string line)
      QV_EXCLUDES(writeMu_);
  // Forgets the slot of a call whose reply nobody waits for any more.
  void removePending(std::int64_t id) QV_EXCLUDES(stateMu_);
  void setActiveSink(std::shared_ptr<acpTextSink> sink) QV_EXCLUDES(stateMu_);
  // Closes the agent's input and forgets the sink: the process is being
  // reset (and was killed first, so that a reader blocked in a write to it,
  // holding writeMu, lets go).
  void close() QV_EXCLUDES(stateMu_, writeMu_);

  // Whether the input is in place, told without waiting for writeMu.
  bool open() const { return open_.load(); }
  // Whether a write cut short has killed the process.
  bool killed() const { return killed_.load(); }
  // Raised once the reader has ended.
  const base::Signal& readerDone() const { return readerDone_; }
  // Why the reader ended ("acp process exited" when it saw the output end).
  base::Error readerErr() const QV_EXCLUDES(stateMu_);

  // ---- For the process's reader ----
  // Hands a reply to the slot of its request; a reply nobody waits for is dropped.
  void deliverResponse(std::int64_t id, const acpMessage& msg) QV_EXCLUDES(stateMu_);
  // Writes the fixed answer to a request of the agent, if it gets one.
  void answerAgentRequest(const acpMessage& msg) QV_EXCLUDES(writeMu_);
  std::shared_ptr<acpTextSink> activeSink() const QV_EXCLUDES(stateMu_);
  // The reader has ended (stopErr says why; empty when the output ended):
  // every waiting request fails and readerDone is raised.
  void readerEnded(const base::Error& stopErr) QV_EXCLUDES(stateMu_);

 private:
  using replySlot = std::shared_ptr<base::Queue<acpResponse>>;

  const std::shared_ptr<base::Process> proc_;
  const base::Duration timeout_;
  const base::Signal readerDone_;
  std::atomic<bool> open_{true};
  std::atomic<bool> killed_{false};

  base::Mutex writeMu_;
  base::Fd stdin_ QV_GUARDED_BY(writeMu_);

  mutable base::Mutex stateMu_;
  std::int64_t nextID_ QV_GUARDED_BY(stateMu_) = 1;
  std::map<std::int64_t, replySlot> pending_ QV_GUARDED_BY(stateMu_);
  base::Error readerErr_ QV_GUARDED_BY(stateMu_);
  std::shared_ptr<acpTextSink> activeSink_ QV_GUARDED_BY(stateMu_);
};

}  // namespace quorvane::bridge
