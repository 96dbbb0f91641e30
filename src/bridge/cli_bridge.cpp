#include "bridge/cli_bridge.h"

#include <climits>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "base/output_tail.h"
#include "base/process.h"
#include "base/strings.h"
#include "bridge/health.h"
#include "bridge/stream_json_events.h"

namespace quorvane::bridge {

namespace {

using base::Error;
using State = CLIBridge::State;

// Enough for the lines of a slow stream; the reader reads more at a time
// while the agent is fast, and goes back to this once it is not.
constexpr std::size_t kInitialLineBuffer = 2 * 1024;

// Room for what the estimate of CheckPrompt cannot know yet: the path of
// the workspace (in arguments and environment) and its overrides.
constexpr std::size_t kWorkspaceRoom = 8 * 1024;

// How much of the agent's standard error a call keeps: enough for the last
// lines, where it says why it failed.
constexpr std::size_t kStderrTail = 2 * 1024;

constexpr const char* kLargerPromptsHint = "; the ACP transport (--use-acp) takes larger prompts";

// Leaves the call's place in line, or gives its slot to the next, when the
// call ends.
class SlotGuard {
 public:
  SlotGuard(std::shared_ptr<base::FifoSlots> slots, base::FifoSlots::PlaceRef place)
      : slots_(std::move(slots)), place_(std::move(place)) {}
  ~SlotGuard() { slots_->Leave(place_); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::shared_ptr<base::FifoSlots> slots_;
  base::FifoSlots::PlaceRef place_;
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

std::string currentDirectory() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

base::Result<PreparedWorkspace> prepareWorkspaceFor(const State& st) {
  if (st.chatOnly) {
    // Workspaces an earlier call could not remove are tried again first.
    (void)workspace::RetryRemovals();
    auto ws = workspace::ChatOnly("");
    if (!ws) {
      // Isolation was asked for: without a workspace no agent runs.
      base::DefaultLogger()->Warn("chat-only workspace setup failed, request refused",
                                  {{"err", ws.error()}});
      return base::Fail(Error::Wrap("chat-only workspace", ws.error()));
    }
    std::string dir = ws->dir;
    return PreparedWorkspace{ws->dir, std::move(ws->env), [dir] { workspace::RemoveAll(dir); }};
  }
  return PreparedWorkspace{currentDirectory(), {}, [] {}};
}

base::ProcessOptions agentOptions(const State& st, const PreparedWorkspace& ws,
                                  const std::string& prompt, const std::string& model) {
  base::ProcessOptions opts;
  opts.program = st.cursorPath;
  opts.args = buildCLICommandArgs(prompt, model, ws.dir, st.chatOnly);
  opts.dir = ws.dir;
  opts.env = workspace::MergeEnv(base::CurrentEnvironment(), ws.env);
  opts.stdin_mode = base::StdinMode::Null;
  return opts;
}

// Whether the prompt can be the last argument of the command line `opts`
// (which holds it), given `room` more bytes to come: PromptTooLarge or
// InvalidPrompt when not.
Error promptArgumentError(const std::string& prompt, const base::ProcessOptions& opts,
                          std::size_t room) {
  if (prompt.find('\0') != std::string::npos) {
    return Error::New(
        "prompt holds a NUL byte, which a command-line argument of the agent cannot carry; the "
        "ACP transport (--use-acp) takes such prompts",
        base::ErrorKind::InvalidPrompt);
  }
  if (prompt.size() > base::kMaxArgBytes) {
    return Error::New("prompt of " + std::to_string(prompt.size()) +
                          " bytes is over the CLI transport's limit of " +
                          std::to_string(base::kMaxArgBytes) +
                          " bytes (128 KiB, one command-line argument)" + kLargerPromptsHint,
                      base::ErrorKind::PromptTooLarge);
  }
  // A bare program name is looked up in PATH: the path passed is longer.
  const std::size_t lookup = opts.program.find('/') == std::string::npos ? PATH_MAX : 0;
  const std::size_t space = base::ExecSpace(opts.program, opts.program, opts.args,
                                            opts.env.value_or(base::CurrentEnvironment())) +
                            lookup + room;
  if (const std::size_t limit = base::ExecSpaceLimit(); space > limit) {
    return Error::New("prompt of " + std::to_string(prompt.size()) +
                          " bytes does not fit the agent's command line: with its other arguments "
                          "and the environment it takes " +
                          std::to_string(space) + " bytes, over the system's limit of " +
                          std::to_string(limit) + " bytes" + kLargerPromptsHint,
                      base::ErrorKind::PromptTooLarge);
  }
  return Error();
}

// The refusal of a prompt that cannot be handed to the agent, judged before
// the call's workspace exists.
Error promptEstimateError(const State& st, const std::string& prompt, const std::string& model) {
  const PreparedWorkspace placeholder{st.chatOnly ? std::string() : currentDirectory(), {}, {}};
  return promptArgumentError(prompt, agentOptions(st, placeholder, prompt, model),
                             st.chatOnly ? kWorkspaceRoom : 0);
}

// The refusal of a model or prompt that cannot be handed to the agent.
Error requestError(const State& st, const std::string& prompt, const std::string& model) {
  if (Error e = checkModelArgument(model)) return e;
  return promptEstimateError(st, prompt, model);
}

// The error of a call whose context ended before the agent had finished:
// never a success, whatever the agent's exit status.
Error callEndedError(const base::Context& callCtx) {
  const Error e = callCtx.Err();
  return Error::Wrap(
      e.Is(base::ErrorKind::DeadlineExceeded) ? "agent stopped at the time limit" : "agent stopped",
      e);
}

// The producer task of one Execute call, whose place in the line of the
// slots is `place`; `started` is raised with its slot.
void produce(const std::shared_ptr<const State>& st, const base::Context& ctx, std::string prompt,
             const std::string& model, const base::FifoSlots::PlaceRef& place,
             const base::Signal& started, std::shared_ptr<base::Queue<AgentEvent>> output,
             std::shared_ptr<base::Queue<Error>> errors) {
  // Destroyed last: the error queue is closed before the output queue, so a
  // consumer that sees the output closed finds the error already in place;
  // a call that never got its slot has its error there before `started`.
  Cleanup closeQueues([&] {
    started.Raise();
    errors->Close();
    output->Close();
  });
  SlotGuard slot(st->slots, place);

  if (Error e = requestError(*st, prompt, model)) {
    errors->TrySend(std::move(e));
    return;
  }
  switch (st->slots->Await(place, ctx, st->queueTimeout)) {
    case base::FifoSlots::Wait::Held: break;
    case base::FifoSlots::Wait::Ended: errors->TrySend(ctx.Err()); return;
    case base::FifoSlots::Wait::TimedOut:
      errors->TrySend(overloadedError(st->queueTimeout));
      return;
  }

  // From the agent's start: the wait for the slot is not the agent's time.
  auto [callCtx, cancel] = base::WithTimeout(ctx, st->timeout);
  base::ScopedCancel releaseLimit(cancel);

  auto ws = prepareWorkspaceFor(*st);
  if (!ws) {
    errors->TrySend(ws.error());
    return;
  }
  Cleanup removeWorkspace(std::move(ws->cleanup));

  base::ProcessOptions opts = agentOptions(*st, *ws, prompt, model);
  opts.stdout_mode = base::StdoutMode::Pipe;
  // Kept only for its last line, which says why an agent failed.
  opts.stderr_mode = base::StderrMode::Pipe;
  if (Error e = promptArgumentError(prompt, opts, 0)) {
    errors->TrySend(std::move(e));
    return;
  }

  auto spawned = base::Process::Start(opts);
  if (!spawned) {
    // The process layer makes the output pipe as part of the start and names
    // that failure "stdout pipe: ..." itself; everything else is a failed start.
    const Error& e = spawned.error();
    errors->TrySend(e.message().starts_with("stdout pipe: ") ? e : Error::Wrap("start command", e));
    return;
  }
  std::unique_ptr<base::Process> proc = std::move(*spawned);
  proc->BindContext(callCtx);
  // The command line and environment are the child's now: not kept for the
  // length of the stream.
  opts = {};
  std::string().swap(prompt);

  // How the reading ended: at the end of the output, with the call's
  // context, or with a fault of the output itself.
  enum class End { Output, Context, Fault } end = End::Output;
  base::LineReader reader(proc->stdout_pipe().get(), kInitialLineBuffer, kMaxStreamJSONLine);
  // Once the agent has exited, what it wrote is in the pipe: a helper it
  // started may hold the pipe open, but has nothing of the agent's to say.
  reader.EndAfterExit(proc->exit_fd(), st->graces.after_exit);
  base::OutputTail stderrTail(proc->stderr_pipe().get(), kStderrTail);
  reader.DrainAlongside(&stderrTail);
  // The events of lines read but not yet handed on: those of all the lines
  // the reader already holds go to the queue together, with one wake-up of
  // the relay for the lot, each written into the storage of an event the
  // relay has used.
  base::Batch<AgentEvent> batch;
  StreamJSONEvents events;
  auto nextEvent = [&batch]() -> AgentEvent& { return batch.Next(); };
  for (;;) {
    // Read with the call's context: a helper the agent started outside its
    // process group may hold the pipe open after the agent has been killed.
    auto next = reader.NextView(callCtx);
    if (!next) {
      if (next.error().SameAs(callCtx.Err())) {
        end = End::Context;
      } else {
        // The agent is killed at once: one blocked on writing the rest of an
        // over-long line would otherwise wait for the time limit.
        proc->Kill();
        // The lines before the fault are handed on before it is.
        (void)batch.SendTo(*output, callCtx);
        const Error& e = next.error();
        errors->TrySend(e.SameAs(base::LineTooLongError())
                            ? Error::Wrapf("stdout scanner: ", e,
                                           " (the limit is " +
                                               std::to_string(kMaxStreamJSONLine + 1) +
                                               " bytes with the line feed)")
                            : Error::Wrap("stdout scanner", e));
        end = End::Fault;
      }
      break;
    }
    if (!next->has_value()) {
      events.Finish(nextEvent);
      break;
    }
    const std::string_view line = base::TrimSpace(**next);
    if (!line.empty()) events.Line(line, nextEvent);
    // Dropped once the call has ended (the caller gone, or the time limit);
    // reading goes on with what the killed process left in the pipe. A batch
    // never needs to be longer than the queue, which takes no more at once.
    if (!batch.empty() && (batch.size() >= output->Capacity() || !reader.Buffered())) {
      (void)batch.SendTo(*output, callCtx);
    }
  }
  (void)batch.SendTo(*output, callCtx);
  if (reader.cut()) {
    base::DefaultLogger()->Warn("agent exited while a process it started held its output open",
                                {{"pid", static_cast<std::int64_t>(proc->pid())}});
  }

  bool ranOn = false;
  if (end == End::Output && !proc->AwaitExit(callCtx, st->graces.after_close)) {
    // Its output has ended, yet it runs on: nothing more can come of it.
    if (callCtx.Ended()) {
      end = End::Context;
    } else {
      ranOn = true;
    }
  }
  // After a cut, the kill also ends what the agent left in its group.
  if (end != End::Output || ranOn || reader.cut()) proc->Kill();
  const Error exitErr = proc->Wait();
  proc->stdout_pipe().Close();
  // The agent has exited: what it wrote to standard error is in the pipe.
  stderrTail.Drain();
  proc->stderr_pipe().Close();
  if (end == End::Fault) return;
  if (end == End::Context || (exitErr && callCtx.Ended())) {
    errors->TrySend(callEndedError(callCtx));
  } else if (ranOn) {
    errors->TrySend(Error::New("agent closed its output but kept running: killed after " +
                               base::FormatDuration(st->graces.after_close)));
  } else if (exitErr) {
    const std::string why = stderrTail.LastLine();
    errors->TrySend(why.empty() ? exitErr : Error::Wrapf("", exitErr, ": " + why));
  }
}

}  // namespace

CLIBridge::CLIBridge(std::string cursorPath, std::size_t slots, base::Duration timeout,
                     bool chatOnly, base::OutputGraces graces, base::Duration queueTimeout)
    : state_(std::make_shared<const State>(State{std::move(cursorPath),
                                                 std::make_shared<base::FifoSlots>(slots), timeout,
                                                 chatOnly, graces, queueTimeout})) {}

std::shared_ptr<CLIBridge> NewCLIBridge(const std::string& cursorPath, std::size_t slots,
                                        base::Duration timeout, bool chatOnly,
                                        base::OutputGraces graces, base::Duration queueTimeout) {
  return std::make_shared<CLIBridge>(cursorPath, slots, timeout, chatOnly, graces, queueTimeout);
}

base::Result<PreparedWorkspace> CLIBridge::prepareWorkspace() const {
  return prepareWorkspaceFor(*state_);
}

base::Error CLIBridge::WaitIdle(const base::Context& ctx) const {
  // Holding every slot at once means that no call holds one.
  std::vector<base::FifoSlots::PlaceRef> held;
  Error err;
  while (held.size() < slots()) {
    auto p = state_->slots->Acquire(ctx);
    if (!p) {
      err = p.error();
      break;
    }
    held.push_back(std::move(*p));
  }
  for (const auto& p : held) state_->slots->Leave(p);
  return err;
}

void CLIBridge::Shutdown() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  base::ScopedCancel release(cancel);
  if (Error e = WaitIdle(ctx)) {
    base::DefaultLogger()->Warn("agent calls still running at shutdown", {{"error", e.message()}});
  }
  workspace::RemoveLeftovers();
}

base::Error CLIBridge::CheckHealth(const base::Context& ctx) {
  return checkAgentVersion(ctx, state_->cursorPath);
}

base::Error CLIBridge::CheckPrompt(const std::string& prompt) const {
  return promptEstimateError(*state_, prompt, "");
}

ExecuteStreams CLIBridge::Execute(const base::Context& ctx, const std::string& prompt,
                                  const std::string& model, const std::string& /*sessionKey*/) {
  auto output = base::Queue<AgentEvent>::Make(kOutputQueueCapacity);
  auto errors = base::Queue<Error>::Make(kErrorQueueCapacity);
  base::Signal started;
  // The call's place in line is taken here, on arrival, not when its task
  // first runs.
  base::FifoSlots::PlaceRef place = state_->slots->Join(started);
  try {
    std::thread(produce, state_, ctx, prompt, model, place, started, output, errors).detach();
  } catch (const std::system_error& e) {
    state_->slots->Leave(place);
    errors->TrySend(Error::New(std::string("start task: ") + e.what()));
    started.Raise();
    errors->Close();
    output->Close();
  }
  return {base::Receiver<AgentEvent>(output), base::Receiver<Error>(errors), started};
}

// Beside the slots, as for the ACP transport: a listing is no chat, and one
// that hangs must not hold up the calls.
base::Result<std::vector<std::string>> CLIBridge::ListModels(const base::Context& ctx) {
  return listAgentModels(ctx, state_->cursorPath);
}

std::vector<std::string> buildCLICommandArgs(const std::string& prompt, const std::string& model,
                                             const std::string& workspaceDir, bool chatOnly) {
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
  // Whole replies too: only the stream holds the text the agent wrote before
  // its own tool calls (its text output keeps the last part alone).
  args.insert(args.end(), {"--stream-partial-output", "--output-format", "stream-json"});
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
