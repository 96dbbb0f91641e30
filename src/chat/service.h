// What a chat endpoint needs of the service that serves it: its
// configuration, the bridge to the agent and the memory of which session
// holds which conversation. The server makes one and hands
// it to every API's handler, which knows nothing else of the server.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "bridge/bridge.h"
#include "chat/continuation.h"
#include "config/config.h"

namespace quorvane::chat {

class Service {
 public:
  Service(std::shared_ptr<const config::Config> cfg, std::shared_ptr<bridge::Bridge> br)
      : cfg_(std::move(cfg)),
        br_(std::move(br)),
        conversations_(std::make_shared<ConversationIndex>(
            [b = br_](const std::string& key) { b->EndSession(key); })) {}

  const config::Config& cfg() const { return *cfg_; }
  bridge::Bridge& br() const { return *br_; }
  // Which agent session each conversation continues (a transport that keeps
  // sessions only).
  ConversationIndex& conversations() const { return *conversations_; }

 private:
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<bridge::Bridge> br_;
  std::shared_ptr<ConversationIndex> conversations_;
};

}  // namespace quorvane::chat
