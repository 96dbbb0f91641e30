#include "bridge/acp_worker.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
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

// ---- the process ----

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

acpWorker::~acpWorker() {
  // A reader holds its process and client itself and ends with the process.
  if (reader_.joinable()) reader_.detach();
  if (cmd_) cmd_->Kill();
  if (!workspace_.empty()) workspace::RemoveAll(workspace_);
}

void acpWorker::readLoop(base::Fd stdoutPipe, const std::shared_ptr<base::Process>& proc,
                         const std::shared_ptr<acpClient>& client) {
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
  std::shared_ptr<acpTextSink> unflushed;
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
      // Text updates are the reader's own; other notifications need nothing.
      if (msg->UpdateText.empty()) continue;
      std::shared_ptr<acpTextSink> sink = client->activeSink();
      if (sink != unflushed) flush();
      if (sink) sink->Deliver(msg->UpdateText, msg->UpdateEnds);
      unflushed = std::move(sink);
      continue;
    }
    flush();
    if (response) {
      client->deliverResponse(*msg->ID, *msg);
    } else {
      client->answerAgentRequest(*msg);
    }
  }
  flush();
  // Without its output (lost to a failed read or closed) the agent can no
  // longer be spoken to: it goes, so that the next turn starts afresh.
  proc->Kill();
  (void)proc->Wait();  // killed: its status says nothing
  client->readerEnded(stopErr);
  stdoutPipe.Close();
}

bool acpWorker::agentGoneLocked() {
  if (!cmd_) return false;
  if (client_->killed() || client_->readerDone().Raised()) return true;
  // The reader may not have seen the exit yet; the exit descriptor tells it
  // at once.
  return exitedNow(*cmd_);
}

Error acpWorker::readerErrLocked() const {
  return client_ ? client_->readerErr() : Error::New("acp process exited");
}

Error acpWorker::ensureStartedLocked(const base::Context& ctx, const std::string& model) {
  if (cmd_ && agentGoneLocked()) {
    base::DefaultLogger()->Warn("acp: agent gone, restarting worker", {{"err", readerErrLocked()}});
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
  base::Fd in(proc->stdin_pipe().release());
  // Non-blocking, so that a write the agent does not take can give up when
  // its caller goes (the pipe's other end, the agent's, is not affected).
  if (::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK) != 0) {
    const int e = errno;
    proc->Kill();
    // Never started for the worker: how it ends says nothing.
    (void)proc->Wait();
    return Error::New("acp stdin: " + base::ErrnoText(e));
  }

  cmd_ = proc;
  client_ = std::make_shared<acpClient>(proc, std::move(in), timeout_);
  askModeWarned_ = false;
  generation_.fetch_add(1);

  // A reset has joined or let go of the last reader; never assign over one.
  if (reader_.joinable()) reader_.detach();
  try {
    reader_ = std::thread([out = std::move(out), proc, client = client_]() mutable {
      readLoop(std::move(out), proc, client);
    });
  } catch (const std::system_error& e) {
    // Nobody would read the process's output or raise its done signal, so
    // the process is of no use: ended here, the reset does not wait for it.
    client_->readerEnded(Error());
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

void acpWorker::resetLocked() {
  std::shared_ptr<base::Process> proc = std::move(cmd_);
  std::shared_ptr<acpClient> client = std::move(client_);
  cmd_.reset();
  client_.reset();
  generation_.fetch_add(1);
  // Killed before the client closes the input under its write lock: a reader
  // answering an agent that has stopped reading blocks in its write while
  // holding that lock, and only the end of the process (its whole group)
  // makes that write fail.
  if (proc) proc->Kill();
  if (client) client->close();
  // A reader that has finished is joined, so that none outlives the reset;
  // one still held up past the wait is left to end on its own.
  if (client && client->readerDone().WaitFor(kResetWait) && reader_.joinable()) {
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

// ---- requests ----

base::Result<acpPendingCall> acpWorker::beginRequestLocked(
    const base::Context& ctx, const std::string& method, const std::optional<json::Value>& params) {
  if (!client_) return base::Fail("acp stdin unavailable");
  return client_->beginRequest(ctx, method, params);
}

acpResponse acpWorker::sendRequestLocked(const base::Context& ctx, const std::string& method,
                                         const std::optional<json::Value>& params) {
  if (!client_) return {"", Error::New("acp stdin unavailable")};
  return client_->sendRequest(ctx, method, params);
}

Error acpWorker::writeOrKillLocked(const base::Signal& stop, bool& cut, std::string line) {
  cut = false;
  if (!client_) return Error::New("acp stdin unavailable");
  return client_->writeOrKill(stop, cut, std::move(line));
}

void acpWorker::setActiveSinkLocked(std::shared_ptr<acpSinkHandle> sink) {
  if (client_) client_->setActiveSink(std::move(sink));
}

// ---- the turn ----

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

base::Result<std::string> acpWorker::run(const base::Context& ctx, const std::string& prompt,
                                         const std::string& model, std::string sessionID,
                                         acpSink sink, std::uint64_t* generation) {
  if (Error e = reqMu_.Lock(ctx)) return base::Fail(e);
  acpRequestHeld held(reqMu_);
  return runLocked(ctx, prompt, model, std::move(sessionID), std::move(sink), generation);
}

base::Result<std::string> acpWorker::createSessionLocked(const base::Context& ctx) {
  json::Value params = json::Value::MakeObject();
  params["cwd"] = workspaceLocked();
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

bool acpWorker::cancelTurnLocked(const std::string& sessionID, const acpPendingCall& call) {
  auto log = base::DefaultLogger();
  const base::Duration grace = cancelGrace();
  base::Timer graceTimer(grace);
  json::Value params = json::Value::MakeObject();
  params["sessionId"] = sessionID;
  bool cut = false;
  const Error writeErr =
      writeOrKillLocked(graceTimer.Fired(), cut, marshalACPNotification("session/cancel", params));
  enum : std::size_t { kReply, kReader, kGraceOver };
  std::size_t which = kReader;
  if (!writeErr && !cut) which = base::WaitFirst({call.slot.get(), &call.done, &graceTimer});
  graceTimer.Stop();
  acpResponse r;
  if (which == kReply && call.slot->TryRecv(r) == base::RecvStatus::Item && r.replied) {
    log->Debug("acp: turn cancelled", {{"stopReason", stopReasonOf(r.result)}});
    return true;
  }
  call.client->removePending(call.id);
  if (writeErr || cut) {
    log->Warn("acp: session/cancel not delivered, resetting worker",
              {{"err", cut ? Error::New("write did not finish within the grace") : writeErr}});
  } else {
    log->Warn("acp: cancelled turn not answered, resetting worker", {{"grace", grace}});
  }
  return false;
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
    return base::Fail(std::move(err));
  };
  auto call = beginRequestLocked(ctx, "session/prompt", params);
  if (!call) return fail(call.error());

  base::Timer timer(timeout_);
  enum : std::size_t { kReply, kCaller, kReader, kTimeLimit };
  const std::size_t which = base::WaitFirst({call->slot.get(), &ctx, &call->done, &timer});
  timer.Stop();
  if (which == kCaller || which == kTimeLimit) {
    // The caller has gone or the time is up: the turn is cancelled, and the
    // worker stays for its other sessions if the agent answers in time.
    const Error why =
        which == kCaller
            ? ctx.Err()
            : Error::New("acp session/prompt timed out after " + base::FormatDuration(timeout_));
    handle->Close();
    // While the service stops nothing is worth keeping: no wait for the
    if (why.Is(base::ErrorKind::ShuttingDown) || !cancelTurnLocked(sessionID, *call)) {
      resetLocked();
    }
    setActiveSinkLocked(nullptr);
    return base::Fail(why);
  }
  acpResponse r;
  if (which != kReply || call->slot->TryRecv(r) != base::RecvStatus::Item) {
    r.err = call->client->readerErr();
  }
  if (r.err) return fail(r.err);
  log->Debug("acp: prompt complete", {{"elapsed", elapsed()}});
  setActiveSinkLocked(nullptr);
  handle->Finish();
  handle->Close();
  if (generation) *generation = Generation();
  return sessionID;
}

}  // namespace quorvane::bridge
