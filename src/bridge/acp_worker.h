// One ACP worker: at most one long-lived agent process started with "acp",
// the JSON-RPC channel to it, its start, session creation, reset and the
// prompt turn.
//
// Locks: reqMu is held by the task running a turn (every *Locked operation
// needs it); stateMu guards the channel table and the fields a start records
// and a reset clears; writeMu serialises writes to the agent's input and
// guards the input pipe itself. reqMu comes before stateMu or writeMu;
// stateMu and writeMu are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/queue.h"
#include "base/signal.h"
#include "bridge/acp_channel.h"
#include "workspace/workspace.h"

namespace quorvane::bridge {

// Receives the agent's answer text, one non-empty piece at a time, on the
// worker's reader task. `turn` ends when the caller's context ends or the
// turn is over; a sink that waits (for room in a queue, say) must give up
// when it ends.
using acpSink = std::function<void(const base::Context& turn, const std::string& text)>;

// The sink of one turn as the reader sees it. Close ends the turn's context,
// waits for a call in progress and makes every later call a no-op, so a sink
// is never called once its turn has ended.
class acpSinkHandle {
 public:
  acpSinkHandle(const base::Context& ctx, acpSink fn);
  void Deliver(const std::string& text);
  void Close();

 private:
  base::ContextAndCancel turn_;
  std::mutex mu_;
  bool open_ = true;
  acpSink fn_;
};

// The request lock. A lock whose wait can be abandoned: a caller whose
// context ends while another turn holds it gives up without touching the
// worker.
class acpRequestLock {
 public:
  // Empty once held; the context's error when it ended first.
  base::Error Lock(const base::Context& ctx);
  void Lock();
  void Unlock();

 private:
  base::Queue<int> token_{1};
};

// The argument list of the agent process: "--workspace" dir, then "--model"
// model unless it is empty, "auto" or "default", then "acp".
std::vector<std::string> buildACPCommandArgs(const std::string& workspace,
                                             const std::string& model);

class acpWorker : public std::enable_shared_from_this<acpWorker> {
 public:
  static std::shared_ptr<acpWorker> newACPWorker(std::string cursorPath,
                                                 std::shared_ptr<base::Logger> logger,
                                                 bool chatOnly, base::Duration timeout);
  ~acpWorker();
  acpWorker(const acpWorker&) = delete;
  acpWorker& operator=(const acpWorker&) = delete;

  // Moves at every process start and every reset.
  std::uint64_t Generation() const { return generation_.load(); }

  // One prompt turn: takes reqMu (giving up with the context's error if ctx
  // ends first), restarts the process for another model, starts it when
  // needed, makes a session when sessionID is empty, sends "session/prompt"
  // and returns the session id used. The answer text goes to sink.
  base::Result<std::string> run(const base::Context& ctx, const std::string& prompt,
                                const std::string& model, std::string sessionID, acpSink sink);

  // The request lock, for callers that run *Locked operations themselves.
  base::Error lockRequest(const base::Context& ctx) { return reqMu_.Lock(ctx); }
  void lockRequest() { reqMu_.Lock(); }
  void unlockRequest() { reqMu_.Unlock(); }

  // ---- With reqMu held ----
  base::Error ensureStartedLocked(const base::Context& ctx, const std::string& model);
  base::Result<std::string> createSessionLocked(const base::Context& ctx);
  void resetLocked();
  // One request and its reply (result and error both, as the agent sent them).
  // The write has no time limit, but if ctx ends before it is done the
  // process is killed (nothing else ends a write the agent does not read)
  // and the context's error is returned.
  acpResponse sendRequestLocked(const base::Context& ctx, const std::string& method,
                                const std::optional<base::json::Value>& params);
  base::Error writeJSONRPCLocked(std::int64_t id, const std::string& method,
                                 const std::optional<base::json::Value>& params);
  void setActiveSinkLocked(std::shared_ptr<acpSinkHandle> sink);
  // Directory of the current workspace; empty when none.
  const std::string& workspaceLocked() const { return workspace_; }
  bool runningLocked() const { return cmd_ != nullptr; }

 private:
  acpWorker(std::string cursorPath, std::shared_ptr<base::Logger> logger, bool chatOnly,
            base::Duration timeout);

  // The reader task of one process.
  void readLoop(base::Fd stdoutPipe, std::shared_ptr<base::Process> proc, base::Signal done,
                std::shared_ptr<base::Fd> stdinPipe);
  void deliverResponse(std::int64_t id, const acpMessage& msg);
  void removePending(std::int64_t id);
  base::Error getReaderErr();
  // Every message that is not a reply; stdinPipe is the input of the process
  // that sent it, so replies never reach another process.
  void handleACPNotification(const acpMessage& msg, const std::shared_ptr<base::Fd>& stdinPipe);

  using replySlot = std::shared_ptr<base::Queue<acpResponse>>;

  // Settings.
  const std::string cursorPath_;
  const std::shared_ptr<base::Logger> logger_;
  const base::Duration timeout_;
  const bool chatOnly_;

  acpRequestLock reqMu_;
  std::mutex writeMu_;
  std::mutex stateMu_;

  // Owned by the holder of reqMu.
  std::string workspace_;
  workspace::EnvOverrides envOverrides_;
  std::string currentModel_;
  std::int64_t nextID_ = 0;

  // Recorded under stateMu (written only by the holder of reqMu).
  std::shared_ptr<base::Process> cmd_;
  // Guarded by stateMu.
  std::map<std::int64_t, replySlot> pending_;
  base::Error readerErr_;
  std::optional<base::Signal> readerDone_;
  std::shared_ptr<acpSinkHandle> activeSink_;

  // The input of the current process, absent while none runs. Set and
  // cleared (and the pipe closed) only by the holder of reqMu, under writeMu;
  // every other use is under writeMu.
  std::shared_ptr<base::Fd> stdin_;

  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace quorvane::bridge
