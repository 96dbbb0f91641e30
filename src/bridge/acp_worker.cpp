#include "bridge/acp_worker.h"

#include <fcntl.h>

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/line_reader.h"
#include "base/strings.h"
#include "base/timer.h"
#include "base/version.h"
#include "bridge/bridge.h"

namespace quorvane::bridge {

namespace json = base::json;
using base::Error;

namespace {

constexpr std::size_t kInitialLineBuffer = 65536;
constexpr std::size_t kMaxLine = 1048575;
constexpr auto kResetWait = std::chrono::seconds(2);
// Once the agent has exited, only what it left in the pipe is read, without
// waiting: a helper it started may hold the pipe open, and what such a
// helper writes is not the agent's.
constexpr base::Duration kReadAfterExit{0};

// A new empty directory "cursor-acp-worker-*" in the system's temporary
// directory, accessible to the user only.
base::Result<std::string> makeTempWorkspace() {
  std::string pattern = workspace::internal::TempRoot();
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += "cursor-acp-worker-XXXXXX";
  auto dir = workspace::MakeTempDir(pattern);
  if (!dir) return base::Fail("mkdtemp " + dir.error().message());
  return dir;
}

json::Value initializeParams() {
  json::Value p = json::Value::MakeObject();
  p["protocolVersion"] = 1;
  json::Value caps = json::Value::MakeObject();
  caps["fs"]["readTextFile"] = false;
  caps["fs"]["writeTextFile"] = false;
  caps["promptCapabilities"]["text"] = true;
  caps["terminal"] = false;
  p["clientCapabilities"] = std::move(caps);
  p["clientInfo"]["name"] = "quorvane";
  p["clientInfo"]["version"] = base::kVersion;
  return p;
}

// Whether the process has exited (reaped or not), without waiting.
bool exitedNow(const base::Process& proc) {
  if (proc.exit_fd() < 0) return false;
  pollfd p{proc.exit_fd(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// The mode in which a session cannot change files, as "--mode ask" is for
// "--print".
constexpr std::string_view kAskMode = "ask";

// What the "modes" of a "session/new" result say about its mode "ask".
struct sessionModes {
  bool inAsk = false;      // already its current mode
  bool offersAsk = false;  // among the modes it can be set to
  std::string offered;     // the ids offered, comma-separated
};

sessionModes modesOf(const json::Node& result) {
  sessionModes m;
  const json::Node* modes = result.Find("modes");
  if (!modes || modes->kind() != json::Kind::Object) return m;
  if (const json::Node* cur = modes->Find("currentModeId");
      cur && cur->kind() == json::Kind::String) {
    m.inAsk = cur->str() == kAskMode;
  }
  const json::Node* list = modes->Find("availableModes");
  if (!list || list->kind() != json::Kind::Array) return m;
  for (const json::Node& mode : list->items()) {
    if (mode.kind() != json::Kind::Object) continue;
    const json::Node* id = mode.Find("id");
    if (!id || id->kind() != json::Kind::String) continue;
    if (!m.offered.empty()) m.offered += ',';
    m.offered += id->str();
    m.offersAsk = m.offersAsk || id->str() == kAskMode;
  }
  return m;
}

std::string stopReasonOf(const std::string& result) {
  auto doc = json::ParseWhole(result);
  if (!doc || doc->root().kind() != json::Kind::Object) return {};
  const json::Node* v = doc->root().Find("stopReason");
  return v && v->kind() == json::Kind::String ? v->str() : std::string();
}

}  // namespace

// ---- acpSinkHandle ----

acpSinkHandle::acpSinkHandle(const base::Context& ctx, acpSink fn)
    : turn_(base::WithCancel(ctx)), fn_(std::move(fn)) {}

void acpSinkHandle::Deliver(const std::string& text, base::LoneSurrogates ends) {
  base::MutexLock g(mu_);
  if (!open_ || !fn_.text) return;
  if (!ends.any() && !joiner_.holding()) {
    fn_.text(turn_.ctx, text);
    return;
  }
  std::string joined = text;
  joiner_.Join(joined, ends);
  if (!joined.empty()) fn_.text(turn_.ctx, joined);
}

void acpSinkHandle::Finish() {
  base::MutexLock g(mu_);
  if (!open_) return;
  std::string rest;
  joiner_.Release(rest);
  if (!rest.empty() && fn_.text) fn_.text(turn_.ctx, rest);
  if (fn_.flush) fn_.flush(turn_.ctx);
}

void acpSinkHandle::Flush() {
  base::MutexLock g(mu_);
  if (open_ && fn_.flush) fn_.flush(turn_.ctx);
}

void acpSinkHandle::Close() {
  // Ending the turn's context first lets a call that waits for its consumer
  // give up, so the lock below is not held up by it.
  turn_.cancel();
  base::MutexLock g(mu_);
  open_ = false;
  fn_ = {};
}

// ---- acpRequestLock ----

Error acpRequestLock::Lock(const base::Context& ctx) { return token_.Send(ctx, 0); }

// The lock is a token in a queue of one, which the analysis cannot follow.
void acpRequestLock::Lock() QV_NO_THREAD_SAFETY_ANALYSIS { token_.Send(0); }

bool acpRequestLock::TryLock() QV_NO_THREAD_SAFETY_ANALYSIS { return token_.TrySend(0); }

void acpRequestLock::Unlock() QV_NO_THREAD_SAFETY_ANALYSIS {
  int v;
  token_.TryRecv(v);
}

acpRequestHeld::acpRequestHeld(acpRequestLock& l) QV_NO_THREAD_SAFETY_ANALYSIS : l_(l) {}

acpRequestHeld::~acpRequestHeld() QV_NO_THREAD_SAFETY_ANALYSIS { l_.Unlock(); }

// ---- construction ----

std::vector<std::string> buildACPCommandArgs(const std::string& workspace,
                                             const std::string& model) {
  std::vector<std::string> args{"--workspace", workspace};
  if (!model.empty() && model != "auto" && model != "default") {
    args.push_back("--model");
    args.push_back(model);
  }
  args.push_back("acp");
  return args;
}

acpWorker::acpWorker(std::string cursorPath, std::shared_ptr<base::Logger> logger, bool chatOnly,
                     base::Duration timeout)
    : cursorPath_(std::move(cursorPath)),
      logger_(std::move(logger)),
      timeout_(timeout),
      chatOnly_(chatOnly) {}

std::shared_ptr<acpWorker> acpWorker::newACPWorker(std::string cursorPath,
                                                   std::shared_ptr<base::Logger> logger,
                                                   bool chatOnly, base::Duration timeout) {
  return std::shared_ptr<acpWorker>(
      new acpWorker(std::move(cursorPath), std::move(logger), chatOnly, timeout));
}

acpWorker::~acpWorker() {
  // Every reader task keeps its worker alive, so none runs here but the one
  // that may be dropping the last reference; what may be left is an exited
  // process and its workspace.
  if (reader_.joinable()) reader_.detach();
  if (cmd_) cmd_->Kill();
  if (!workspace_.empty()) workspace::RemoveAll(workspace_);
}

// ---- channel ----

Error acpWorker::writeJSONRPCLocked(std::int64_t id, const std::string& method,
                                    const std::optional<json::Value>& params) {
  base::MutexLock g(writeMu_);
  if (!stdin_ || !stdin_->valid()) return Error::New("acp stdin unavailable");
  return sendACP(stdin_->get(), id, method, params);
}

Error acpWorker::writeOrKillLocked(const base::Signal& stop, bool& cut, std::string line) {
  // Only the wait for writeMu is cut by killing; the write itself watches
  // stop, so that a line written whole stays written even when the agent's
  // answer to it ends the caller before this task runs again.
  enum : int { kWaiting, kWriting, kKilled };
  auto state = std::make_shared<std::atomic<int>>(kWaiting);
  base::Registration guard;
  if (cmd_) {
    guard = stop.OnRaise([proc = cmd_, state] {
      int expected = kWaiting;
      if (state->compare_exchange_strong(expected, kKilled)) proc->Kill();
    });
  }
  Error err;
  bool stopped = false;
  {
    base::MutexLock g(writeMu_);
    int expected = kWaiting;
    if (!state->compare_exchange_strong(expected, kWriting)) {
      stopped = true;
    } else if (!stdin_ || !stdin_->valid()) {
      err = Error::New("acp stdin unavailable");
    } else {
      err = writeACPLineUntil(stdin_->get(), std::move(line), stop, stopped);
    }
  }
  guard.Reset();
  if (stopped && cmd_) cmd_->Kill();
  cut = stopped;
  if (cut) killed_ = true;
  return err;
}

bool acpWorker::stdinOpenLocked() const QV_NO_THREAD_SAFETY_ANALYSIS {
  // Read without writeMu, which a reader blocked in a reply may hold: only
  // the holder of reqMu changes stdin_.
  return stdin_ && stdin_->valid();
}

base::Result<acpWorker::pendingCall> acpWorker::beginRequestLocked(
    const base::Context& ctx, const std::string& method, const std::optional<json::Value>& params) {
  if (!stdinOpenLocked()) return base::Fail("acp stdin unavailable");
  // A caller already gone gets nothing written: the write below may block.
  if (Error e = ctx.Err()) return base::Fail(e);
  pendingCall call;
  call.id = nextID_++;
  call.slot = std::make_shared<base::Queue<acpResponse>>(1);
  {
    base::MutexLock g(stateMu_);
    pending_[call.id] = call.slot;
    call.done = readerDone_;
  }
  // The write has no time limit of its own, but it must not outlast its caller.
  bool cut = false;
  Error writeErr = writeOrKillLocked(ctx.Done(), cut, marshalACPRequest(call.id, method, params));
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

acpResponse acpWorker::sendRequestLocked(const base::Context& ctx, const std::string& method,
                                         const std::optional<json::Value>& params) {
  auto call = beginRequestLocked(ctx, method, params);
  if (!call) return {"", call.error()};
  base::Timer timer(timeout_);
  const std::size_t which =
      base::WaitFirst({call->slot.get(), &ctx, call->done ? &*call->done : nullptr, &timer});
  timer.Stop();
  switch (which) {
    case 0: {
      acpResponse r;
      if (call->slot->TryRecv(r) == base::RecvStatus::Item) return r;
      return {"", getReaderErr()};
    }
    case 1: removePending(call->id); return {"", ctx.Err()};
    case 2: return {"", getReaderErr()};
    default:
      removePending(call->id);
      return {"",
              Error::New("acp " + method + " timed out after " + base::FormatDuration(timeout_))};
  }
}

bool acpWorker::cancelTurnLocked(const std::string& sessionID, const pendingCall& call) {
  auto log = base::DefaultLogger();
  const base::Duration grace = cancelGrace();
  base::Timer graceTimer(grace);
  json::Value params = json::Value::MakeObject();
  params["sessionId"] = sessionID;
  bool cut = false;
  const Error writeErr =
      writeOrKillLocked(graceTimer.Fired(), cut, marshalACPNotification("session/cancel", params));
  std::size_t which = 1;
  if (!writeErr && !cut) {
    which = base::WaitFirst({call.slot.get(), call.done ? &*call.done : nullptr, &graceTimer});
  }
  graceTimer.Stop();
  acpResponse r;
  if (which == 0 && call.slot->TryRecv(r) == base::RecvStatus::Item && r.replied) {
    log->Debug("acp: turn cancelled", {{"stopReason", stopReasonOf(r.result)}});
    return true;
  }
  removePending(call.id);
  if (writeErr || cut) {
    log->Warn("acp: session/cancel not delivered, resetting worker",
              {{"err", cut ? Error::New("write did not finish within the grace") : writeErr}});
  } else {
    log->Warn("acp: cancelled turn not answered, resetting worker", {{"grace", grace}});
  }
  return false;
}

void acpWorker::removePending(std::int64_t id) {
  base::MutexLock g(stateMu_);
  pending_.erase(id);
}

Error acpWorker::getReaderErr() {
  base::MutexLock g(stateMu_);
  if (readerErr_) return readerErr_;
  return Error::New("acp process exited");
}

void acpWorker::deliverResponse(std::int64_t id, const acpMessage& msg) {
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

void acpWorker::readLoop(base::Fd stdoutPipe, const std::shared_ptr<base::Process>& proc,
                         const base::Signal& done, const std::shared_ptr<base::Fd>& stdinPipe) {
  base::LineReader reader(stdoutPipe.get(), kInitialLineBuffer, kMaxLine);
  // Bound by the process's exit: a helper it started may keep the output
  // open, and must not keep the reader (and the turn) waiting.
  reader.EndAfterExit(proc->exit_fd(), kReadAfterExit);
  acpLineReader lines;
  Error stopErr;
  // The sink that the last pieces of text went to: it is flushed before the
  // reader waits, and before anything but more text for it is handled, so
  // the pieces of one read go on together and always before the answer
  // that ends their turn.
  std::shared_ptr<acpSinkHandle> unflushed;
  auto flush = [&unflushed] {
    if (unflushed) unflushed->Flush();
    unflushed.reset();
  };
  for (;;) {
    if (!reader.Buffered()) flush();
    auto next = reader.NextView();
    if (!next) {
      stopErr = Error::Wrap("read acp output", next.error());
      break;
    }
    if (!*next) break;
    std::string_view line = base::TrimSpace(**next);
    if (line.empty()) continue;
    auto msg = lines.Parse(line);
    if (!msg) continue;
    const bool response = msg->ID && (!msg->Result.empty() || msg->Error);
    if (!response && msg->Method == "session/update") {
      if (msg->UpdateText.empty()) continue;
      std::shared_ptr<acpSinkHandle> sink;
      {
        base::MutexLock g(stateMu_);
        sink = activeSink_;
      }
      if (sink != unflushed) flush();
      if (sink) sink->Deliver(msg->UpdateText, msg->UpdateEnds);
      unflushed = std::move(sink);
      continue;
    }
    flush();
    if (response) {
      deliverResponse(*msg->ID, *msg);
    } else {
      handleACPNotification(*msg, stdinPipe);
    }
  }
  flush();
  // Without its output (lost to a failed read or closed) the agent can no
  // longer be spoken to: it goes, so that the next turn starts afresh.
  proc->Kill();
  (void)proc->Wait();  // killed: its status says nothing

  std::map<std::int64_t, replySlot> taken;
  {
    base::MutexLock g(stateMu_);
    // A reset since this reader started owns the fields now.
    if (readerDone_ && readerDone_->SameAs(done)) {
      readerErr_ = stopErr;
      taken.swap(pending_);
    }
  }
  const Error failure = stopErr ? stopErr : Error::New("acp process exited");
  for (auto& [id, slot] : taken) {
    slot->TrySend(acpResponse{"", failure});
    slot->Close();
  }
  done.Raise();
  stdoutPipe.Close();
}

// ---- agent messages ----

void acpWorker::handleACPNotification(const acpMessage& msg,
                                      const std::shared_ptr<base::Fd>& stdinPipe) {
  // Text updates are the reader's own (readLoop); other notifications need
  // nothing, and only requests of the agent an answer.
  if (!msg.ID) return;
  auto result = agentRequestReply(msg.Method, msg.Params);
  if (!result) return;
  base::MutexLock g(writeMu_);
  // A reset closes the pipe under writeMu; a closed pipe means the reply is dropped.
  if (stdinPipe && stdinPipe->valid()) (void)respondACP(stdinPipe->get(), *msg.ID, *result);
}

void acpWorker::setActiveSinkLocked(std::shared_ptr<acpSinkHandle> sink) {
  base::MutexLock g(stateMu_);
  activeSink_ = std::move(sink);
}

// ---- lifecycle ----

bool acpWorker::agentGoneLocked() {
  if (!cmd_) return false;
  if (killed_) return true;
  {
    base::MutexLock g(stateMu_);
    if (readerDone_ && readerDone_->Raised()) return true;
  }
  // The reader may not have seen the exit yet; the exit descriptor tells it
  // at once.
  return exitedNow(*cmd_);
}

Error acpWorker::ensureStartedLocked(const base::Context& ctx, const std::string& model) {
  if (cmd_ && agentGoneLocked()) {
    base::DefaultLogger()->Warn("acp: agent gone, restarting worker", {{"err", getReaderErr()}});
    resetLocked();
  }
  if (cmd_) return Error();
  if (workspace_.empty()) {
    if (chatOnly_) {
      auto ws = workspace::ChatOnly("");
      if (!ws) return Error::Wrap("chat-only workspace", ws.error());
      workspace_ = ws->dir;
      envOverrides_ = ws->env;
    } else {
      auto dir = makeTempWorkspace();
      if (!dir) return Error::Wrap("temp workspace", dir.error());
      workspace_ = *dir;
      envOverrides_.clear();
    }
  }
  currentModel_ = model;

  base::ProcessOptions opts;
  opts.program = cursorPath_;
  opts.args = buildACPCommandArgs(workspace_, model);
  opts.dir = workspace_;
  if (!envOverrides_.empty())
    opts.env = workspace::MergeEnv(base::CurrentEnvironment(), envOverrides_);
  opts.stdin_mode = base::StdinMode::Pipe;
  opts.stdout_mode = base::StdoutMode::Pipe;
  opts.stderr_mode = base::StderrMode::Null;
  // The pipes are made by the start itself, so their failures arrive here too.
  auto started = base::Process::Start(opts);
  if (!started) return Error::Wrap("start acp", started.error());
  std::shared_ptr<base::Process> proc(std::move(*started));
  base::Fd out(proc->stdout_pipe().release());
  auto in = std::make_shared<base::Fd>(proc->stdin_pipe().release());
  // Non-blocking, so that a write the agent does not take can give up when
  // its caller goes (the pipe's other end, the agent's, is not affected).
  if (::fcntl(in->get(), F_SETFL, ::fcntl(in->get(), F_GETFL) | O_NONBLOCK) != 0) {
    const int e = errno;
    proc->Kill();
    (void)proc->Wait();
    return Error::New("acp stdin: " + base::ErrnoText(e));
  }

  base::Signal done;
  {
    base::MutexLock g(stateMu_);
    cmd_ = proc;
    pending_.clear();
    nextID_ = 1;
    readerDone_ = done;
    readerErr_ = Error();
  }
  {
    base::MutexLock g(writeMu_);
    stdin_ = in;
  }
  killed_ = false;
  askModeWarned_ = false;
  generation_.fetch_add(1);

  // The reader keeps the worker alive, so a reset or the end of the bridge
  // never leaves it with dangling state.
  // A reset has joined or let go of the last reader; never assign over one.
  if (reader_.joinable()) reader_.detach();
  try {
    reader_ = std::thread([self = shared_from_this(), out = std::move(out), proc, done,
                           in]() mutable { self->readLoop(std::move(out), proc, done, in); });
  } catch (const std::system_error& e) {
    // Nobody would read the process's output or raise its done signal, so
    // the process is of no use: raised here, the reset does not wait for it.
    done.Raise();
    resetLocked();
    return Error::New(std::string("start task: ") + e.what());
  }

  // A handshake that fails, however (the caller gone included), leaves a
  // process that cannot be used: it goes, and the next turn starts afresh.
  if (Error e = sendRequestLocked(ctx, "initialize", initializeParams()).err) {
    resetLocked();
    return Error::Wrap("initialize", e);
  }
  json::Value auth = json::Value::MakeObject();
  auth["methodId"] = "cursor_login";
  if (Error e = sendRequestLocked(ctx, "authenticate", auth).err) {
    resetLocked();
    return Error::Wrap("authenticate", e);
  }
  return Error();
}

base::Result<std::string> acpWorker::createSessionLocked(const base::Context& ctx) {
  json::Value params = json::Value::MakeObject();
  params["cwd"] = workspace_;
  params["mcpServers"] = json::Value::MakeArray();
  acpResponse r = sendRequestLocked(ctx, "session/new", params);
  // A caller gone while the agent makes its session costs no other session
  // on the worker: the late reply is dropped.
  auto fail = [&](Error err) QV_REQUIRES(reqMu_) -> base::Result<std::string> {
    if (!ctx.Ended() || agentGoneLocked()) resetLocked();
    return base::Fail(std::move(err));
  };
  if (r.err) return fail(Error::Wrap("session/new", r.err));
  auto doc = json::ParseWhole(r.result);
  std::string id;
  if (doc && doc->root().kind() == json::Kind::Object) {
    if (const json::Node* v = doc->root().Find("sessionId"); v && v->kind() == json::Kind::String) {
      id = v->str();
    }
  }
  if (id.empty()) return fail(Error::New("session/new invalid response: " + r.result));

  // In its default mode the agent edits files without asking: a session
  // that can be made read-only is, before its first prompt, or is not used.
  const sessionModes modes = modesOf(doc->root());
  if (modes.inAsk) return id;
  if (!modes.offersAsk) {
    if (!askModeWarned_) {
      askModeWarned_ = true;
      base::DefaultLogger()->Warn("acp: agent offers no ask mode; sessions run in its default mode",
                                  {{"offered", modes.offered}});
    }
    return id;
  }
  json::Value mode = json::Value::MakeObject();
  mode["modeId"] = std::string(kAskMode);
  mode["sessionId"] = id;
  acpResponse set = sendRequestLocked(ctx, "session/set_mode", mode);
  if (set.err) {
    // An agent that refused has answered and is still in step with the
    // worker, whose other sessions stay; only the new session is dropped.
    if (agentGoneLocked() || !(set.replied || ctx.Ended())) resetLocked();
    return base::Fail(Error::Wrap("session/set_mode", set.err));
  }
  return id;
}

void acpWorker::resetLocked() {
  std::shared_ptr<base::Process> proc;
  std::optional<base::Signal> done;
  {
    base::MutexLock g(stateMu_);
    proc = std::move(cmd_);
    cmd_.reset();
    done = std::move(readerDone_);
    readerDone_.reset();
    pending_.clear();
    nextID_ = 1;
    readerErr_ = Error();
    activeSink_.reset();
  }
  killed_ = false;
  generation_.fetch_add(1);
  // Killed before writeMu is taken: a reader answering an agent that has
  // stopped reading blocks in its write while holding writeMu, and only the
  // end of the process (its whole group) makes that write fail.
  if (proc) proc->Kill();
  {
    // Under writeMu, so that a reader answering the agent never writes to a
    // closed (or reused) descriptor.
    base::MutexLock g(writeMu_);
    if (stdin_) stdin_->Close();
    stdin_.reset();
  }
  // A reader that has finished is joined, so that none outlives the reset;
  // one still held up past the wait is left to end on its own.
  if (done && done->WaitFor(kResetWait) && reader_.joinable()) {
    reader_.join();
  } else if (reader_.joinable()) {
    reader_.detach();
  }
  if (!workspace_.empty()) {
    workspace::RemoveAll(workspace_);
    workspace_.clear();
  }
  envOverrides_.clear();
}

// ---- the turn ----

base::Result<std::string> acpWorker::run(const base::Context& ctx, const std::string& prompt,
                                         const std::string& model, std::string sessionID,
                                         acpSink sink, std::uint64_t* generation) {
  if (Error e = reqMu_.Lock(ctx)) return base::Fail(e);
  acpRequestHeld held(reqMu_);
  return runLocked(ctx, prompt, model, std::move(sessionID), std::move(sink), generation);
}

base::Result<std::string> acpWorker::runLocked(const base::Context& ctx, const std::string& prompt,
                                               const std::string& model, std::string sessionID,
                                               acpSink sink, std::uint64_t* generation) {
  const auto start = base::Clock::now();
  auto elapsed = [&] { return base::Duration(base::Clock::now() - start); };
  auto log = base::DefaultLogger();
  const std::string wantModel = normalizeModel(model);
  // A session belongs to one process: a reset or start since the session was
  // made (while this call waited for the worker, say, or below) drops it.
  const std::uint64_t generationBefore =
      generation != nullptr && !sessionID.empty() ? *generation : Generation();

  if (cmd_ && currentModel_ != wantModel) {
    log->Debug("acp: model changed, restarting worker",
               {{"from", currentModel_}, {"to", wantModel}});
    resetLocked();
  }
  if (Error e = ensureStartedLocked(ctx, wantModel)) return base::Fail(e);
  if (Generation() != generationBefore) sessionID.clear();
  log->Debug("acp: ensureStarted", {{"model", wantModel}, {"elapsed", elapsed()}});

  bool newSession = false;
  if (sessionID.empty()) {
    auto created = createSessionLocked(ctx);
    if (!created) return base::Fail(created.error());
    sessionID = *created;
    newSession = true;
    log->Debug("acp: session created", {{"elapsed", elapsed()}});
  }

  auto handle = std::make_shared<acpSinkHandle>(ctx, std::move(sink));
  setActiveSinkLocked(handle);
  log->Debug("acp: sending prompt", {{"newSession", newSession}, {"elapsed", elapsed()}});

  json::Value part = json::Value::MakeObject();
  part["type"] = "text";
  part["text"] = prompt;
  json::Value params = json::Value::MakeObject();
  params["sessionId"] = sessionID;
  params["prompt"] = json::Value::Array{std::move(part)};
  // Closed before any reset: the reset may wait for the reader, which must
  // not be held up by a sink waiting for its consumer.
  auto fail = [&](Error err) QV_REQUIRES(reqMu_) -> base::Result<std::string> {
    handle->Close();
    resetLocked();
    setActiveSinkLocked(nullptr);
    return base::Fail(std::move(err));
  };
  auto call = beginRequestLocked(ctx, "session/prompt", params);
  if (!call) return fail(call.error());

  base::Timer timer(timeout_);
  const std::size_t which =
      base::WaitFirst({call->slot.get(), &ctx, call->done ? &*call->done : nullptr, &timer});
  timer.Stop();
  if (which == 1 || which == 3) {
    // The caller has gone or the time is up: the turn is cancelled, and the
    // worker stays for its other sessions if the agent answers in time.
    const Error why =
        which == 1
            ? ctx.Err()
            : Error::New("acp session/prompt timed out after " + base::FormatDuration(timeout_));
    handle->Close();
    // While the service stops nothing is worth keeping: no wait for the agent.
    if (why.Is(base::ErrorKind::ShuttingDown) || !cancelTurnLocked(sessionID, *call)) resetLocked();
    setActiveSinkLocked(nullptr);
    return base::Fail(why);
  }
  acpResponse r;
  if (which != 0 || call->slot->TryRecv(r) != base::RecvStatus::Item) r.err = getReaderErr();
  if (r.err) return fail(r.err);
  log->Debug("acp: prompt complete", {{"elapsed", elapsed()}});
  setActiveSinkLocked(nullptr);
  handle->Finish();
  handle->Close();
  if (generation) *generation = Generation();
  return sessionID;
}

}  // namespace quorvane::bridge
