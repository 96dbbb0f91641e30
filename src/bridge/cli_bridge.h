// The default transport: one run of the agent CLI per call ("--print"),
// bounded by a fixed number of concurrency slots that calls get first come,
// first served (a call waits at most the queue timeout for one), each run
// under a time limit from the moment it has its slot and, in chat-only mode,
// in a temporary workspace of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fifo_slots.h"
#include "base/process.h"
#include "bridge/bridge.h"
#include "workspace/workspace.h"

namespace quorvane::bridge {

// What one agent call runs in: the directory (empty: the service's own, and no
// "--workspace"), the environment overrides and the action that removes what
// was made for the call.
struct PreparedWorkspace {
  std::string dir;
  workspace::EnvOverrides env;
  std::function<void()> cleanup;
};

// The longest stream-json line, without its line feed: the "user" line
// echoes the whole prompt, and an assistant line may hold the whole answer.
inline constexpr std::size_t kMaxStreamJSONLine = kMaxAgentLine;

class CLIBridge : public Bridge {
 public:
  // `graces` bound the waits once the agent has exited or closed its output
  // (tests shorten them); `queueTimeout` the wait of a call for a slot.
  CLIBridge(std::string cursorPath, std::size_t slots, base::Duration timeout, bool chatOnly,
            base::OutputGraces graces = {}, base::Duration queueTimeout = kDefaultQueueTimeout);

  base::Error CheckHealth(const base::Context& ctx) override;
  ExecuteStreams Execute(const base::Context& ctx, const std::string& prompt,
                         const std::string& model, const std::string& sessionKey) override;
  // The prompt is the last argument of the agent's command line: refused
  // when it holds a NUL byte (InvalidPrompt) or is over what one argument,
  // or the whole command line with the environment, may hold
  // (PromptTooLarge). Execute refuses such a prompt the same way, before any
  // agent starts.
  base::Error CheckPrompt(const std::string& prompt) const override;
  base::Result<std::vector<std::string>> ListModels(const base::Context& ctx) override;

  // The pool size, how many slots calls hold right now, and how many calls
  // wait for one.
  std::size_t slots() const { return state_->slots->Capacity(); }
  std::size_t busySlots() const { return state_->slots->InUse(); }
  std::size_t waitingCalls() const { return state_->slots->Waiting(); }
  // Waits until no call holds a slot, so every agent started so far has been
  // reaped and its workspace removed (a call's task may outlast its caller);
  // the context's error when it ends first. Calls that come meanwhile wait
  // (behind the calls that came before it).
  base::Error WaitIdle(const base::Context& ctx) const;
  // Waits (a few seconds at most) for the calls still cleaning up: their
  // contexts have ended, and each kills and reaps its agent and removes its
  // workspace before it gives up its slot. Then workspaces whose removal
  // failed are tried once more, and those still left are logged.
  void Shutdown() override;

  // The directory, overrides and clean-up of one agent call: with chat-only
  // on a workspace of its own, or the error that it cannot be made (then no
  // agent may run: never in the service's directory instead); else the
  // service's working directory.
  base::Result<PreparedWorkspace> prepareWorkspace() const;

  // Immutable after construction; shared with the producer tasks, which may
  // outlive a call's caller.
  struct State {
    std::string cursorPath;
    std::shared_ptr<base::FifoSlots> slots;
    base::Duration timeout;
    bool chatOnly;
    base::OutputGraces graces;
    base::Duration queueTimeout;
  };

 private:
  std::shared_ptr<const State> state_;
};

std::shared_ptr<CLIBridge> NewCLIBridge(const std::string& cursorPath, std::size_t slots,
                                        base::Duration timeout, bool chatOnly,
                                        base::OutputGraces graces = {},
                                        base::Duration queueTimeout = kDefaultQueueTimeout);

// The agent's arguments after the executable, in their fixed order.
std::vector<std::string> buildCLICommandArgs(const std::string& prompt, const std::string& model,
                                             const std::string& workspaceDir, bool chatOnly);

// The model identifiers in the output of the agent's "models" command.
std::vector<std::string> parseModelsOutput(std::string_view output);

}  // namespace quorvane::bridge
