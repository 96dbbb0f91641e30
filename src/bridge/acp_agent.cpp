#include "bridge/acp_agent.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/line_reader.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/version.h"

namespace quorvane::bridge {

namespace json = base::json;
using base::Error;

namespace {

constexpr std::size_t kInitialLineBuffer = 65536;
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

// Whether an initialize result says that the agent closes sessions
// ("session/close"): agentCapabilities.sessionCapabilities.close present and
// neither false nor null, whatever else it holds.
bool advertisesSessionClose(const std::string& result) {
  auto doc = json::ParseWhole(result);
  if (!doc || doc->root().kind() != json::Kind::Object) return false;
  const json::Node* caps = doc->root().Find("agentCapabilities");
  if (!caps || caps->kind() != json::Kind::Object) return false;
  const json::Node* session = caps->Find("sessionCapabilities");
  if (!session || session->kind() != json::Kind::Object) return false;
  const json::Node* close = session->Find("close");
  if (!close || close->is_null()) return false;
  return close->kind() != json::Kind::Bool || close->boolean();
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

}  // namespace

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

acpAgent::acpAgent(std::string cursorPath, bool chatOnly, base::Duration timeout)
    : cursorPath_(std::move(cursorPath)), chatOnly_(chatOnly), timeout_(timeout) {}

acpAgent::~acpAgent() {
  // A reader holds its process and client itself and ends with the process.
  if (reader_.joinable()) reader_.detach();
  if (cmd_) cmd_->Kill();
  if (!workspace_.empty()) workspace::RemoveAll(workspace_);
}

void acpAgent::readLoop(base::Fd stdoutPipe, const std::shared_ptr<base::Process>& proc,
                        const std::shared_ptr<acpClient>& client) {
  base::LineReader reader(stdoutPipe.get(), kInitialLineBuffer, kMaxACPLine);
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
      const Error& e = next.error();
      stopErr = e.SameAs(base::LineTooLongError())
                    ? Error::Wrapf("read acp output: ", e,
                                   " (the limit is " + std::to_string(kMaxACPLine + 1) +
                                       " bytes with the line feed)")
                    : Error::Wrap("read acp output", e);
      break;
    }
    if (!*next) break;
    std::string_view line = base::TrimSpace(**next);
    if (line.empty()) continue;
    auto msg = lines.Parse(line);
    if (!msg) continue;
    const bool response = msg->ID && (!msg->Result.empty() || msg->Error);
    if (!response && msg->Method == "session/update") {
      // Text, thought and tool updates are the reader's own; other
      // notifications need nothing.
      AgentEvent::Kind kind = AgentEvent::Kind::Text;
      const std::string* text = &msg->UpdateText;
      if (!msg->UpdateThought.empty()) {
        kind = AgentEvent::Kind::Thinking;
        text = &msg->UpdateThought;
      } else if (!msg->UpdateActivity.empty()) {
        kind = AgentEvent::Kind::Activity;
        text = &msg->UpdateActivity;
      }
      if (text->empty()) continue;
      std::shared_ptr<acpTextSink> sink = client->activeSink();
      if (sink != unflushed) flush();
      if (sink) sink->Deliver(kind, *text, msg->UpdateEnds);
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

bool acpAgent::agentGoneLocked() {
  if (!cmd_) return false;
  if (client_->killed() || client_->readerDone().Raised()) return true;
  // The reader may not have seen the exit yet; the exit descriptor tells it
  // at once.
  return exitedNow(*cmd_);
}

Error acpAgent::readerErrLocked() const {
  return client_ ? client_->readerErr() : Error::New("acp process exited");
}

Error acpAgent::ensureStartedLocked(const base::Context& ctx, const std::string& model) {
  if (cmd_ && agentGoneLocked()) {
    // The reader's account of the end comes after the process's exit: it is
    // waited for (briefly: the process is gone), since it may name the cause.
    (void)client_->readerDone().WaitFor(kResetWait);
    const Error why = readerErrLocked();
    base::DefaultLogger()->Warn("acp: agent gone, restarting worker", {{"err", why}});
    resetLocked(why);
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
  sessionsMade_ = 0;
  heldSessions_.store(0);
  generation_.fetch_add(1);
  {
    base::MutexLock g(liveMu_);
    liveModel_ = model;
  }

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
  const acpResponse init = sendRequestLocked(ctx, "initialize", initializeParams());
  if (init.err) {
    Error e = Error::Wrap("initialize", init.err);
    resetLocked(e);
    return e;
  }
  closesSessions_.store(advertisesSessionClose(init.result));
  json::Value auth = json::Value::MakeObject();
  auth["methodId"] = "cursor_login";
  if (Error e = sendRequestLocked(ctx, "authenticate", auth).err) {
    Error wrapped = Error::Wrap("authenticate", e);
    resetLocked(wrapped);
    return wrapped;
  }
  return Error();
}

void acpAgent::resetLocked(const Error& why) {
  std::shared_ptr<base::Process> proc = std::move(cmd_);
  std::shared_ptr<acpClient> client = std::move(client_);
  cmd_.reset();
  client_.reset();
  const std::uint64_t ended = generation_.fetch_add(1);
  closesSessions_.store(false);
  heldSessions_.store(0);
  {
    base::MutexLock g(liveMu_);
    liveModel_.clear();
    if (proc) {
      endedGeneration_ = ended;
      endCause_ = why;
    }
  }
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

base::Result<acpPendingCall> acpAgent::beginRequestLocked(
    const base::Context& ctx, const std::string& method, const std::optional<json::Value>& params) {
  if (!client_) return base::Fail("acp stdin unavailable");
  return client_->beginRequest(ctx, method, params);
}

acpResponse acpAgent::sendRequestLocked(const base::Context& ctx, const std::string& method,
                                        const std::optional<json::Value>& params) {
  if (!client_) return {"", Error::New("acp stdin unavailable")};
  return client_->sendRequest(ctx, method, params);
}

Error acpAgent::writeOrKillLocked(const base::Signal& stop, bool& cut, std::string line) {
  cut = false;
  if (!client_) return Error::New("acp stdin unavailable");
  return client_->writeOrKill(stop, cut, std::move(line));
}

void acpAgent::setActiveSinkLocked(std::shared_ptr<acpTextSink> sink) {
  if (client_) client_->setActiveSink(std::move(sink));
}

std::string acpAgent::liveModel() const {
  base::MutexLock g(liveMu_);
  return liveModel_;
}

Error acpAgent::endOf(std::uint64_t generation) const {
  base::MutexLock g(liveMu_);
  // Every start and every reset moves the generation on by one.
  const bool same = generation == endedGeneration_ || generation == endedGeneration_ + 1;
  return endedGeneration_ != 0 && same ? endCause_ : Error();
}

bool acpAgent::takeAskModeWarningLocked() {
  if (askModeWarned_) return false;
  askModeWarned_ = true;
  return true;
}

}  // namespace quorvane::bridge
