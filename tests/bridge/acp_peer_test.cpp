// The ACP transport against an agent built on the official ACP SDK
// (tests/e2e/acp_peer_agent.mjs): the SDK validates every message the
// service sends, and the service's replies to the agent's requests.
// Skipped when node or the e2e packages are not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "acp_test_support.h"
#include "bridge/acp_bridge.h"
#include "bridge/acp_worker.h"

namespace quorvane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using acptest::WholeTurn;
using ::testing::ElementsAre;

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class ACPPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Enter().empty());
    const fs::path e2e = fs::path(__FILE__).parent_path().parent_path() / "e2e";
    script_ = (e2e / "acp_peer_agent.mjs").string();
    if (!fs::exists(e2e / "node_modules" / "@agentclientprotocol" / "sdk")) {
      GTEST_SKIP() << "the e2e packages are not installed";
    }
    if (!onPath("node")) GTEST_SKIP() << "node is not on PATH";
    ASSERT_EQ(::access(script_.c_str(), X_OK), 0) << script_ << " must be executable";
  }

  // Every worker is reset first: a producer task may still hold its pool
  // for a moment after its queues have closed.
  void TearDown() override {
    for (const auto& b : pools_) {
      for (const auto& w : b->workers()) {
        w->lockRequest();
        w->resetLocked();
        w->unlockRequest();
      }
    }
    pools_.clear();
    EXPECT_EQ(tmp_.LeftWorkspaces(), std::vector<std::string>{}) << "workspaces left behind";
    tmp_.Leave();
  }

  std::shared_ptr<ACPBridge> NewPool() {
    auto b = newACPBridgeWithClock(script_, base::DefaultLogger(), 30s, true, 1, nullptr);
    b->setCancelGrace(kGrace);
    pools_.push_back(b);
    return b;
  }

  // Long enough for node to answer a cancel; a turn kept waiting this long
  // would show as a reset.
  static constexpr base::Duration kGrace = 3s;

  acptest::ScratchTmpdir tmp_;
  std::string script_;
  std::vector<std::shared_ptr<ACPBridge>> pools_;
};

TEST_F(ACPPeerTest, SessionIsCreatedOnceAndTheAnswerStreams) {
  auto b = NewPool();
  auto whole = WholeTurn(*b, base::Context::Background(), "hi", "auto", "conv");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, "Hello from the SDK");
  ExecuteStreams s = b->Execute(base::Context::Background(), "again", "default", "conv");
  std::vector<std::string> items;
  while (auto ev = s.output.Recv()) {
    if (ev->kind == AgentEvent::Kind::Text) items.push_back(ev->text);
  }
  base::Error err;
  EXPECT_EQ(s.errors.TryRecv(err), base::RecvStatus::Closed) << err.message();
  EXPECT_THAT(items, ElementsAre("Hello", " from", " the SDK"));
  auto h = b->sessionHandle("conv");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->SessionID, "peer-1") << "the second call continued the first session";
}

// The SDK's agent answers "session/cancel" by ending the turn as
// cancelled: the worker, its process and the first conversation's session
// stay.
TEST_F(ACPPeerTest, CallerGoneDuringThePromptCancelsOnlyThatTurn) {
  auto b = NewPool();
  auto first = WholeTurn(*b, base::Context::Background(), "hi", "auto", "A");
  ASSERT_TRUE(first) << first.error().message();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ExecuteStreams s = b->Execute(ctx, "wait for cancel", "auto", "B");
  // The agent thinks aloud first; its reasoning comes as such, not as text.
  auto item = s.output.Recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, AgentEvent::Kind::Thinking);
  EXPECT_EQ(item->text, "private thought");
  item = s.output.Recv();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, AgentEvent::Kind::Text);
  EXPECT_EQ(item->text, "waiting");
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  while (s.output.Recv()) {
  }
  base::Error err;
  ASSERT_EQ(s.errors.TryRecv(err), base::RecvStatus::Item);
  EXPECT_TRUE(err.Is(base::ErrorKind::Canceled)) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kGrace) << "the agent's answer ended the turn";
  EXPECT_EQ(b->workers()[0]->Generation(), 1u) << "no reset";

  auto again = WholeTurn(*b, base::Context::Background(), "again", "auto", "A");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "Hello from the SDK");
  auto h = b->sessionHandle("A");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->SessionID, "peer-1") << "the first conversation went on";
  EXPECT_EQ(h->Generation, 1u);
}

TEST_F(ACPPeerTest, AgentRequestsGetTheFixedReplies) {
  auto b = NewPool();
  auto r = WholeTurn(*b, base::Context::Background(), "permission, plan and question", "auto", "k");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"(permission:selected:reject-once)"
                R"(plan:{"approved":true})"
                R"(question:{"selectedId":"first"})");
}

}  // namespace
}  // namespace quorvane::bridge
