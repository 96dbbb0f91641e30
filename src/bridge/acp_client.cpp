#include "bridge/acp_client.h"

#include <utility>

#include "base/timer.h"

namespace quorvane::bridge {

using base::Error;

acpClient::acpClient(std::shared_ptr<base::Process> proc, base::Fd stdinPipe,
                     base::Duration timeout)
    : proc_(std::move(proc)), timeout_(timeout), stdin_(std::move(stdinPipe)) {}

Error acpClient::writeOrKill(const base::Signal& stop, bool& cut, std::string line) {
  // Only the wait for writeMu is cut by killing; the write itself watches
  // stop, so that a line written whole stays written even when the agent's
  // answer to it ends the caller before this task runs again.
  enum : int { kWaiting, kWriting, kKilled };
  auto state = std::make_shared<std::atomic<int>>(kWaiting);
  base::Registration guard = stop.OnRaise([proc = proc_, state] {
    int expected = kWaiting;
    if (state->compare_exchange_strong(expected, kKilled)) proc->Kill();
  });
  Error err;
  bool stopped = false;
  {
    base::MutexLock g(writeMu_);
    int expected = kWaiting;
    if (!state->compare_exchange_strong(expected, kWriting)) {
      stopped = true;
    } else if (!stdin_.valid()) {
      err = Error::New("acp stdin unavailable");
    } else {
      err = writeACPLineUntil(stdin_.get(), std::move(line), stop, stopped);
    }
  }
  guard.Reset();
  if (stopped) {
    proc_->Kill();
    killed_.store(true);
  }
  cut = stopped;
  return err;
}

base::Result<acpPendingCall> acpClient::beginRequest(
    const base::Context& ctx, const std::string& method,
    const std::optional<base::json::Value>& params) {
  if (!open()) return base::Fail("acp stdin unavailable");
  // A caller already gone gets nothing written: the write below may block.
  if (Error e = ctx.Err()) return base::Fail(e);
  acpPendingCall call;
  call.slot = std::make_shared<base::Queue<acpResponse>>(1);
  call.done = readerDone_;
  call.client = shared_from_this();
  {
    base::MutexLock g(stateMu_);
    call.id = nextID_++;
    pending_[call.id] = call.slot;
  }
  // The write has no time limit of its own, but it must not outlast its caller.
  bool cut = false;
  Error writeErr = writeOrKill(ctx.Done(), cut, marshalACPRequest(call.id, method, params));
  if (cut) {
    // The process is gone whether or not the write got through.
    removePending(call.id);
    return base::Fail(ctx.Err());
  }
  if (writeErr) {
    removePending(call.id);
    return base::Fail(writeErr);
  }
  return call;
}

acpResponse acpClient::sendRequest(const base::Context& ctx, const std::string& method,
                                   const std::optional<base::json::Value>& params) {
  auto call = beginRequest(ctx, method, params);
  if (!call) return {"", call.error()};
  base::Timer timer(timeout_);
  enum : std::size_t { kReply, kCaller, kReader, kTimeLimit };
  const std::size_t which = base::WaitFirst({call->slot.get(), &ctx, &call->done, &timer});
  timer.Stop();
  switch (which) {
    case kReply: {
      acpResponse r;
      if (call->slot->TryRecv(r) == base::RecvStatus::Item) return r;
      return {"", readerErr()};
    }
    case kCaller: removePending(call->id); return {"", ctx.Err()};
    case kReader: return {"", readerErr()};
    default:
      removePending(call->id);
      return {"",
              Error::New("acp " + method + " timed out after " + base::FormatDuration(timeout_))};
  }
}

void acpClient::removePending(std::int64_t id) {
  base::MutexLock g(stateMu_);
  pending_.erase(id);
}

void acpClient::setActiveSink(std::shared_ptr<acpTextSink> sink) {
  base::MutexLock g(stateMu_);
  activeSink_ = std::move(sink);
}

std::shared_ptr<acpTextSink> acpClient::activeSink() const {
  base::MutexLock g(stateMu_);
  return activeSink_;
}

void acpClient::close() {
  open_.store(false);
  {
    // Under writeMu, so that a reader answering the agent never writes to a
    // closed (or reused) descriptor.
    base::MutexLock g(writeMu_);
    stdin_.Close();
  }
  setActiveSink(nullptr);
}

Error acpClient::readerErr() const {
  base::MutexLock g(stateMu_);
  if (readerErr_) return readerErr_;
  return Error::New("acp process exited");
}

void acpClient::deliverResponse(std::int64_t id, const acpMessage& msg) {
  replySlot slot;
  {
    base::MutexLock g(stateMu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  acpResponse r{msg.Result, Error(), true};
  if (msg.Error) r.err = Error::New(msg.Error->Message);
  slot->TrySend(std::move(r));
  slot->Close();
}

void acpClient::answerAgentRequest(const acpMessage& msg) {
  // Other notifications need nothing, and only requests of the agent an answer.
  if (!msg.ID) return;
  auto result = agentRequestReply(msg.Method, msg.Params);
  if (!result) return;
  base::MutexLock g(writeMu_);
  // A reset closes the pipe under writeMu; a closed pipe means the reply is
  // dropped, and so does a failed write: an agent that takes no more input
  // would not read it.
  if (stdin_.valid()) (void)respondACP(stdin_.get(), *msg.ID, *result);
}

void acpClient::readerEnded(const Error& stopErr) {
  std::map<std::int64_t, replySlot> taken;
  {
    base::MutexLock g(stateMu_);
    readerErr_ = stopErr;
    taken.swap(pending_);
  }
  const Error failure = stopErr ? stopErr : Error::New("acp process exited");
  for (auto& [id, slot] : taken) {
    slot->TrySend(acpResponse{"", failure});
    slot->Close();
  }
  readerDone_.Raise();
}

}  // namespace quorvane::bridge
