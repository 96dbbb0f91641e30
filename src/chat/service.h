// What a chat endpoint needs of the service that serves it: its
// configuration and the bridge to the agent. The server makes one and hands
// it to every API's handler, which knows nothing else of the server.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "bridge/bridge.h"
#include "config/config.h"

namespace quorvane::chat {

class Service {
 public:
  Service(std::shared_ptr<const config::Config> cfg, std::shared_ptr<bridge::Bridge> br)
      : cfg_(std::move(cfg)), br_(std::move(br)) {}

  const config::Config& cfg() const { return *cfg_; }
  bridge::Bridge& br() const { return *br_; }
  // How long one agent call may take (agentContext's limit).
  std::chrono::seconds timeout() const { return std::chrono::seconds(cfg_->Timeout); }

 private:
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<bridge::Bridge> br_;
};

}  // namespace quorvane::chat
