#include "bridge/cli_bridge.h"

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "bridge/health.h"

extern char** environ;

namespace quorvane::bridge {

namespace {

using base::Error;
using State = CLIBridge::State;

// A stream-json line may hold 64 KiB with its line feed.
constexpr std::size_t kMaxLine = 64 * 1024 - 1;
constexpr std::size_t kInitialLineBuffer = 4 * 1024;

// Gives the slot back (takes one token out) when the call ends.
class SlotGuard {
 public:
  explicit SlotGuard(std::shared_ptr<base::Queue<SlotToken>> q) : q_(std::move(q)) {}
  ~SlotGuard() {
    SlotToken t;
    q_->TryRecv(t);
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::shared_ptr<base::Queue<SlotToken>> q_;
};

// Runs a clean-up action when the scope ends.
class Cleanup {
 public:
  explicit Cleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Cleanup() {
    if (fn_) fn_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  std::function<void()> fn_;
};

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string currentDirectory() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

PreparedWorkspace prepareWorkspaceFor(const State& st) {
  if (st.chatOnly) {
    auto ws = workspace::ChatOnly("");
    if (ws) {
      std::string dir = ws->dir;
      return {ws->dir, std::move(ws->env), [dir] { workspace::RemoveAll(dir); }};
    }
    base::DefaultLogger()->Warn("chat-only workspace setup failed, falling back to cwd",
                                {{"err", ws.error()}});
  }
  return {currentDirectory(), {}, [] {}};
}

base::ProcessOptions agentOptions(const State& st, const PreparedWorkspace& ws,
                                  const std::string& prompt, const std::string& model,
                                  bool stream) {
  base::ProcessOptions opts;
  opts.program = st.cursorPath;
  opts.args = buildCLICommandArgs(prompt, model, ws.dir, stream, st.chatOnly);
  opts.dir = ws.dir;
  opts.env = workspace::MergeEnv(currentEnvironment(), ws.env);
  opts.stdin_mode = base::StdinMode::Null;
  return opts;
}

// The producer task of one Execute call.
void produce(std::shared_ptr<const State> st, base::Context ctx, std::string prompt,
             std::string model, std::shared_ptr<base::Queue<std::string>> output,
             std::shared_ptr<base::Queue<Error>> errors) {
  // Destroyed last: the error queue is closed before the output queue, so a
  // consumer that sees the output closed finds the error already in place.
  Cleanup closeQueues([&] {
    errors->Close();
    output->Close();
  });

  if (Error e = st->semaphore->Send(ctx, SlotToken{})) {
    errors->TrySend(std::move(e));
    return;
  }
  SlotGuard slot(st->semaphore);

  auto [callCtx, cancel] = base::WithTimeout(ctx, st->timeout);
  base::ScopedCancel releaseLimit(cancel);

  PreparedWorkspace ws = prepareWorkspaceFor(*st);
  Cleanup removeWorkspace(std::move(ws.cleanup));

  base::ProcessOptions opts = agentOptions(*st, ws, prompt, model, /*stream=*/true);
  opts.stdout_mode = base::StdoutMode::Pipe;
  opts.stderr_mode = base::StderrMode::Null;

  auto started = base::Process::Start(opts);
  if (!started) {
    // The process layer makes the output pipe as part of the start and names
    // that failure "stdout pipe: ..." itself; everything else is a failed start.
    const Error& e = started.error();
    errors->TrySend(e.message().starts_with("stdout pipe: ") ? e : Error::Wrap("start command", e));
    return;
  }
  std::unique_ptr<base::Process> proc = std::move(*started);
  proc->BindContext(callCtx);

  bool sentError = false;
  base::LineReader reader(proc->stdout_pipe().get(), kInitialLineBuffer, kMaxLine);
  for (;;) {
    // Read with the call's context: a helper the agent started outside its
    // process group may hold the pipe open after the agent has been killed.
    auto next = reader.Next(callCtx);
    if (!next) {
      // The end of the call's context is not a reading fault: the agent has
      // been killed, and its exit error below tells the caller so.
      if (next.error().SameAs(callCtx.Err())) break;
      errors->TrySend(Error::Wrap("stdout scanner", next.error()));
      sentError = true;
      break;
    }
    if (!next->has_value()) break;
    std::string& raw = **next;
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    // A line with nothing to trim is sent as it was read, without a copy.
    std::string item = line.size() == raw.size() ? std::move(raw) : std::string(line);
    // Dropped when the caller has gone away; reading goes on with what the
    // killed process left in the pipe.
    (void)output->Send(ctx, std::move(item));
  }

  // After a reading error the agent is left to finish, or to be killed by the
  // call's time limit or the caller's cancellation.
  if (Error exitErr = proc->Wait(); exitErr && !sentError) errors->TrySend(std::move(exitErr));
  proc->stdout_pipe().Close();
}

}  // namespace

CLIBridge::CLIBridge(std::string cursorPath, std::size_t slots, base::Duration timeout,
                     bool chatOnly)
    : state_(std::make_shared<const State>(State{std::move(cursorPath),
                                                 base::Queue<SlotToken>::Make(slots), timeout,
                                                 chatOnly})) {}

std::shared_ptr<CLIBridge> NewCLIBridge(const std::string& cursorPath, std::size_t slots,
                                        base::Duration timeout, bool chatOnly) {
  return std::make_shared<CLIBridge>(cursorPath, slots, timeout, chatOnly);
}

PreparedWorkspace CLIBridge::prepareWorkspace() const { return prepareWorkspaceFor(*state_); }

base::Error CLIBridge::CheckHealth(const base::Context& ctx) {
  return checkAgentVersion(ctx, state_->cursorPath);
}

ExecuteStreams CLIBridge::Execute(const base::Context& ctx, const std::string& prompt,
                                  const std::string& model, const std::string& /*sessionKey*/) {
  auto output = base::Queue<std::string>::Make(kOutputQueueCapacity);
  auto errors = base::Queue<Error>::Make(kErrorQueueCapacity);
  try {
    std::thread(produce, state_, ctx, prompt, model, output, errors).detach();
  } catch (const std::system_error& e) {
    errors->TrySend(Error::New(std::string("start task: ") + e.what()));
    errors->Close();
    output->Close();
  }
  return {base::Receiver<std::string>(output), base::Receiver<Error>(errors)};
}

base::Result<std::string> CLIBridge::ExecuteSync(const base::Context& ctx,
                                                 const std::string& prompt,
                                                 const std::string& model,
                                                 const std::string& /*sessionKey*/) {
  const State& st = *state_;
  if (Error e = st.semaphore->Send(ctx, SlotToken{})) return base::Fail(std::move(e));
  SlotGuard slot(st.semaphore);

  auto [callCtx, cancel] = base::WithTimeout(ctx, st.timeout);
  base::ScopedCancel releaseLimit(cancel);

  PreparedWorkspace ws = prepareWorkspaceFor(st);
  Cleanup removeWorkspace(std::move(ws.cleanup));

  auto [out, err] =
      base::RunCollect(callCtx, agentOptions(st, ws, prompt, model, /*stream=*/false),
                       /*join_stderr=*/false);
  if (err) {
    return base::Fail(Error::Wrapf("run command: ", err,
                                   " (stderr: " + std::string(base::TrimSpace(out.err)) + ")"));
  }
  return std::string(base::TrimSpace(out.out));
}

base::Result<std::vector<std::string>> CLIBridge::ListModels(const base::Context& ctx) {
  const State& st = *state_;
  if (Error e = st.semaphore->Send(ctx, SlotToken{})) return base::Fail(std::move(e));
  SlotGuard slot(st.semaphore);
  return listAgentModels(ctx, st.cursorPath);
}

std::vector<std::string> buildCLICommandArgs(const std::string& prompt, const std::string& model,
                                             const std::string& workspaceDir, bool stream,
                                             bool chatOnly) {
  std::vector<std::string> args = {"--print", "--mode", "ask"};
  if (chatOnly) args.emplace_back("--trust");
  if (!workspaceDir.empty()) {
    args.emplace_back("--workspace");
    args.push_back(workspaceDir);
  }
  if (!model.empty()) {
    args.emplace_back("--model");
    args.push_back(model);
  }
  if (stream) {
    args.insert(args.end(), {"--stream-partial-output", "--output-format", "stream-json"});
  } else {
    args.insert(args.end(), {"--output-format", "text"});
  }
  args.push_back(prompt);
  return args;
}

std::vector<std::string> parseModelsOutput(std::string_view output) {
  std::string text(output);
  re2::RE2::GlobalReplace(&text, ansiEscapeRe(), "");

  std::vector<std::string> models;
  std::string_view rest = text;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) {
      bool noise = false;
      for (std::string_view marker : {"Loading", "Available", "Tip:", "Error"}) {
        if (line.find(marker) != std::string_view::npos) noise = true;
      }
      if (!noise) {
        // "id - description": the identifier is what stands before the dash.
        if (const std::size_t dash = line.find(" - "); dash != std::string_view::npos && dash > 0) {
          line = base::TrimSpace(line.substr(0, dash));
        }
        if (!line.empty()) models.emplace_back(line);
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return models;
}

}  // namespace quorvane::bridge
