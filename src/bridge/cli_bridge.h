// The default transport: one run of the agent CLI per call ("--print"),
// bounded by a fixed number of concurrency slots, each run under a time limit
// and, in chat-only mode, in a temporary workspace of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "bridge/bridge.h"
#include "workspace/workspace.h"

namespace quorvane::bridge {

// A held concurrency slot is one token in the slot queue.
struct SlotToken {};

// What one agent call runs in: the directory (empty: the service's own, and no
// "--workspace"), the environment overrides and the action that removes what
// was made for the call.
struct PreparedWorkspace {
  std::string dir;
  workspace::EnvOverrides env;
  std::function<void()> cleanup;
};

class CLIBridge : public Bridge {
 public:
  CLIBridge(std::string cursorPath, std::size_t slots, base::Duration timeout, bool chatOnly);

  base::Error CheckHealth(const base::Context& ctx) override;
  ExecuteStreams Execute(const base::Context& ctx, const std::string& prompt,
                         const std::string& model, const std::string& sessionKey) override;
  base::Result<std::string> ExecuteSync(const base::Context& ctx, const std::string& prompt,
                                        const std::string& model,
                                        const std::string& sessionKey) override;
  base::Result<std::vector<std::string>> ListModels(const base::Context& ctx) override;
  ItemKind itemKind() const override { return ItemKind::StreamJsonLines; }

  // The pool size, and how many slots calls hold right now.
  std::size_t slots() const { return state_->semaphore->Capacity(); }
  std::size_t busySlots() const { return state_->semaphore->Size(); }

  // The directory, overrides and clean-up of one agent call: a chat-only
  // workspace when that mode is on and it can be made, else the service's
  // working directory.
  PreparedWorkspace prepareWorkspace() const;

  // Immutable after construction; shared with the producer tasks, which may
  // outlive a call's caller.
  struct State {
    std::string cursorPath;
    std::shared_ptr<base::Queue<SlotToken>> semaphore;
    base::Duration timeout;
    bool chatOnly;
  };

 private:
  std::shared_ptr<const State> state_;
};

std::shared_ptr<CLIBridge> NewCLIBridge(const std::string& cursorPath, std::size_t slots,
                                        base::Duration timeout, bool chatOnly);

// The agent's arguments after the executable, in their fixed order.
std::vector<std::string> buildCLICommandArgs(const std::string& prompt, const std::string& model,
                                             const std::string& workspaceDir, bool stream,
                                             bool chatOnly);

// The model identifiers in the output of the agent's "models" command.
std::vector<std::string> parseModelsOutput(std::string_view output);

}  // namespace quorvane::bridge
