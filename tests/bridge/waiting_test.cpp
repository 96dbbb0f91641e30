// How calls wait for an agent, on both transports, with the stand-in agent:
// a burst is served in arrival order, a new ACP session takes the first
// worker that becomes free while a continued one waits for its own, the time
// limit runs from the agent's start, and a call that waits longer than the
// queue timeout fails as overloaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acp_test_support.h"
#include "base/log.h"
#include "base/signal.h"
#include "bridge/acp_bridge.h"
#include "bridge/acp_worker.h"
#include "bridge/cli_bridge.h"

namespace quorvane::bridge {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

enum class Transport { CLI, ACP };

const char* NameOf(Transport t) { return t == Transport::CLI ? "cli" : "acp"; }

// What one call delivered, read to its end.
struct Outcome {
  std::string text;
  base::Error err;
};

Outcome Drain(const ExecuteStreams& s) {
  Outcome o;
  while (auto ev = s.output.Recv()) {
    if (ev->kind == AgentEvent::Kind::Text) o.text += ev->text;
  }
  base::Error e;
  if (s.errors.TryRecv(e) == base::RecvStatus::Item) o.err = e;
  return o;
}

// The calls in the order the agent started on them, as each call's started
// signal is raised; and when it was.
class StartLog {
 public:
  void Watch(int call, const base::Signal& started) {
    regs_.push_back(started.OnRaise([this, call] {
      std::lock_guard g(mu_);
      order_.push_back(call);
      at_.emplace_back(call, base::Clock::now());
    }));
  }
  std::vector<int> Order() {
    std::lock_guard g(mu_);
    return order_;
  }
  base::Clock::time_point At(int call) {
    std::lock_guard g(mu_);
    for (const auto& [c, t] : at_) {
      if (c == call) return t;
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<int> order_;
  std::vector<std::pair<int, base::Clock::time_point>> at_;
  std::vector<base::Registration> regs_;
};

class WaitingTest : public acptest::AgentFixture {
 protected:
  std::shared_ptr<Bridge> Make(Transport t, std::size_t agents, base::Duration timeout,
                               base::Duration queueTimeout = kDefaultQueueTimeout) {
    if (t == Transport::CLI) {
      auto b = NewCLIBridge(Agent(), agents, timeout, true, {}, queueTimeout);
      clis_.push_back(b);
      return b;
    }
    auto b = newACPBridgeWithClock(Agent(), base::DefaultLogger(), timeout, false, agents, nullptr,
                                   queueTimeout);
    b->setCancelGrace(300ms);
    acps_.push_back(b);
    return b;
  }

  void ReleaseAgents() override {
    for (const auto& b : acps_) {
      for (const auto& w : b->workers()) {
        w->lockRequest();
        w->resetLocked();
        w->unlockRequest();
      }
    }
    acps_.clear();
    for (const auto& b : clis_) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
      base::ScopedCancel release(cancel);
      EXPECT_FALSE(b->WaitIdle(ctx)) << "a CLI call still holds its slot";
    }
    clis_.clear();
  }

  // A quick answer of `text`.
  static std::string Quick(Transport t, const std::string& text) {
    return t == Transport::CLI ? "[[fake: reply=" + text + "]]" : "[[fake: chunk=" + text + "]]";
  }
  // An answer of "busy" after about `ms` of work.
  static std::string Busy(Transport t, int ms) {
    // The stand-in's default output is four lines, each after the delay.
    return t == Transport::CLI ? "[[fake: reply=busy; delay=" + std::to_string(ms / 4) + "]]"
                               : "[[fake: sleep=" + std::to_string(ms) + "; chunk=busy]]";
  }
  // "started", then no end until the call's context ends.
  static std::string Endless(Transport t) {
    return t == Transport::CLI ? "[[fake: reply=started; hang]]"
                               : "[[fake: chunk=started; until_cancel]]";
  }

  std::vector<std::shared_ptr<CLIBridge>> clis_;
  std::vector<std::shared_ptr<ACPBridge>> acps_;
};

// 64 calls at once on 4 agents: each is served after every call that came
// before it, never before one.
TEST_F(WaitingTest, ABurstIsServedInArrivalOrder) {
  for (Transport t : {Transport::CLI, Transport::ACP}) {
    SCOPED_TRACE(NameOf(t));
    TearDown();
    SetUp();
    auto b = Make(t, 4, 60s);
    constexpr int kCalls = 64;
    StartLog log;
    std::vector<ExecuteStreams> calls;
    for (int i = 0; i < kCalls; ++i) {
      const std::string n = std::to_string(i);
      calls.push_back(b->Execute(base::Context::Background(), Quick(t, "r" + n), "auto", "k" + n));
      log.Watch(i, calls.back().started);
    }
    std::vector<Outcome> outcomes(kCalls);
    std::vector<std::thread> readers;
    for (int i = 0; i < kCalls; ++i) {
      readers.emplace_back([&, i] {
        outcomes[static_cast<std::size_t>(i)] = Drain(calls[static_cast<std::size_t>(i)]);
      });
    }
    for (auto& r : readers) r.join();
    for (int i = 0; i < kCalls; ++i) {
      const Outcome& o = outcomes[static_cast<std::size_t>(i)];
      EXPECT_FALSE(o.err) << i << ": " << o.err.message();
      EXPECT_EQ(o.text, "r" + std::to_string(i));
    }
    std::vector<int> arrival;
    for (int i = 0; i < kCalls; ++i) arrival.push_back(i);
    EXPECT_THAT(log.Order(), ElementsAreArray(arrival));
  }
}

// One agent: the second call waits behind the first for longer than the
// time limit, and still has the whole limit once the agent starts on it;
// a call that runs past its limit is stopped there.
TEST_F(WaitingTest, TheTimeLimitRunsFromTheAgentsStart) {
  constexpr auto kLimit = 1500ms;
  for (Transport t : {Transport::CLI, Transport::ACP}) {
    SCOPED_TRACE(NameOf(t));
    TearDown();
    SetUp();
    auto b = Make(t, 1, kLimit);
    StartLog log;
    const auto t0 = base::Clock::now();
    ExecuteStreams first = b->Execute(base::Context::Background(), Busy(t, 1000), "auto", "a");
    ExecuteStreams second = b->Execute(base::Context::Background(), Busy(t, 1000), "auto", "b");
    log.Watch(2, second.started);
    const Outcome a = Drain(first);
    const Outcome o = Drain(second);
    const auto took = base::Clock::now() - t0;
    EXPECT_FALSE(a.err) << a.err.message();
    EXPECT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(o.text, "busy");
    EXPECT_GT(took, kLimit) << "the second call, waiting included, took longer than the limit";
    EXPECT_GE(log.At(2) - t0, 800ms) << "it waited for the first";

    ExecuteStreams endless = b->Execute(base::Context::Background(), Endless(t), "auto", "c");
    const Outcome e = Drain(endless);
    EXPECT_EQ(e.text, "started");
    EXPECT_EQ(e.err.message(), "agent stopped at the time limit: context deadline exceeded");
  }
}

// An ACP turn at its time limit ends for its caller there and then, with
// the time-limit error, while the worker goes on cancelling it on the agent:
// the next call waits for the worker until the agent has answered the cancel
// (its session and agent kept), or until the grace is over and the agent is
// reset.
TEST_F(WaitingTest, AnAcpTurnEndsAtItsTimeLimitWhileTheWorkerSettlesWithTheAgent) {
  constexpr auto kLimit = 1s;
  constexpr auto kCancelGrace = 2s;
  struct Case {
    const char* name;
    std::string prompt;
    bool agentAnswersTheCancel;
  };
  const Case cases[] = {
      {"cancel answered", "[[fake: chunk=started; until_cancel]]", true},
      {"cancel ignored", "[[fake: chunk=started; stall]]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto base = Make(Transport::ACP, 1, kLimit);
    auto* b = dynamic_cast<ACPBridge*>(base.get());
    b->setCancelGrace(kCancelGrace);
    const auto t0 = base::Clock::now();
    ExecuteStreams limited = b->Execute(base::Context::Background(), c.prompt, "auto", "a");
    const Outcome o = Drain(limited);
    const auto ended = base::Clock::now() - t0;
    EXPECT_EQ(o.text, "started");
    EXPECT_EQ(o.err.message(), "agent stopped at the time limit: context deadline exceeded");
    EXPECT_GE(ended, kLimit);
    EXPECT_LT(ended, kLimit + 500ms) << "the caller waited for the cancel";

    StartLog log;
    ExecuteStreams next =
        b->Execute(base::Context::Background(), Quick(Transport::ACP, "next"), "auto", "b");
    log.Watch(0, next.started);
    const Outcome n = Drain(next);
    EXPECT_FALSE(n.err) << n.err.message();
    EXPECT_EQ(n.text, "next");
    EXPECT_EQ(Count("session/cancel"), 1);
    const auto starts = Starts();
    if (c.agentAnswersTheCancel) {
      EXPECT_LT(log.At(0) - t0, kLimit + 500ms);
      EXPECT_EQ(starts.size(), 1u) << "the agent was kept";
    } else {
      EXPECT_GE(log.At(0) - t0, kLimit + kCancelGrace) << "the worker was busy with the cancel";
      EXPECT_LT(log.At(0) - t0, kLimit + kCancelGrace + 1s);
      EXPECT_EQ(starts.size(), 2u) << "reset after the grace";
    }
  }
}

// One agent held by an endless call: the next call gives up after the queue
// timeout, as overloaded, with its start signalled before its queues close;
// the endless call goes on, and the agent serves the next call once free.
TEST_F(WaitingTest, AWaitLongerThanTheQueueTimeoutIsOverloaded) {
  for (Transport t : {Transport::CLI, Transport::ACP}) {
    SCOPED_TRACE(NameOf(t));
    TearDown();
    SetUp();
    auto b = Make(t, 1, 60s, 300ms);
    auto [holdCtx, release] = base::WithCancel(base::Context::Background());
    ExecuteStreams held = b->Execute(holdCtx, Endless(t), "auto", "held");
    auto first = held.output.Recv();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->text, "started");

    const auto t0 = base::Clock::now();
    ExecuteStreams waiting = b->Execute(base::Context::Background(), Quick(t, "late"), "auto", "w");
    // The error is in place once the call says it has started (or failed).
    waiting.started.Wait();
    base::Error err;
    ASSERT_TRUE(waiting.errors.Peek(err));
    const Outcome o = Drain(waiting);
    const auto waited = base::Clock::now() - t0;
    EXPECT_TRUE(o.err.Is(base::ErrorKind::Overloaded)) << o.err.message();
    EXPECT_EQ(o.err.message(), "overloaded: waited 300ms for an agent");
    EXPECT_EQ(o.text, "");
    EXPECT_GE(waited, 280ms);
    EXPECT_LT(waited, 3s);

    EXPECT_FALSE(held.errors.AsWaitable().Ready()) << "the call that holds the agent goes on";
    release();
    Drain(held);
    const Outcome next =
        Drain(b->Execute(base::Context::Background(), Quick(t, "next"), "auto", "n"));
    EXPECT_FALSE(next.err) << next.err.message();
    EXPECT_EQ(next.text, "next");
  }
}

// Two workers busy, one for long: a new conversation is served by the one
// that frees first, instead of being bound on arrival to one of them.
TEST_F(WaitingTest, ANewSessionTakesTheFirstWorkerToBeFree) {
  auto base = Make(Transport::ACP, 2, 60s);
  auto* b = dynamic_cast<ACPBridge*>(base.get());
  ExecuteStreams longTurn = b->Execute(
      base::Context::Background(), "[[fake: chunk=started; sleep=2500; chunk=done]]", "auto", "a");
  ExecuteStreams shortTurn = b->Execute(
      base::Context::Background(), "[[fake: chunk=started; sleep=300; chunk=done]]", "auto", "b");
  for (auto* s : {&longTurn, &shortTurn}) {
    auto item = s->output.Recv();
    ASSERT_TRUE(item);
    ASSERT_EQ(item->text, "started");
  }
  const auto t0 = base::Clock::now();
  auto r =
      acptest::WholeTurn(*b, base::Context::Background(), "[[fake: chunk=third]]", "auto", "c");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "third");
  EXPECT_LT(base::Clock::now() - t0, 1500ms) << "it waited for the long turn";
  Drain(longTurn);
  Drain(shortTurn);
  auto hb = b->sessionHandle("b");
  auto hc = b->sessionHandle("c");
  ASSERT_TRUE(hb && hc);
  EXPECT_EQ(hc->WorkerIndex, hb->WorkerIndex) << "served where the short turn ran";
}

// A conversation whose worker is busy: its next calls wait for that worker,
// in the order they came, and continue its session there, while new
// conversations that come between them are served by the other worker.
TEST_F(WaitingTest, AContinuedSessionWaitsForItsOwnWorkerInArrivalOrder) {
  auto base = Make(Transport::ACP, 2, 60s);
  auto* b = dynamic_cast<ACPBridge*>(base.get());
  ASSERT_TRUE(
      acptest::WholeTurn(*b, base::Context::Background(), "[[fake: chunk=hi]]", "auto", "conv"));
  const auto conv = b->sessionHandle("conv");
  ASSERT_TRUE(conv);
  ExecuteStreams busy =
      b->Execute(base::Context::Background(), "[[fake: chunk=started; sleep=1500; chunk=done]]",
                 "auto", "conv");
  auto item = busy.output.Recv();
  ASSERT_TRUE(item);

  StartLog log;
  std::vector<ExecuteStreams> continued;
  std::vector<ExecuteStreams> others;
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    continued.push_back(
        b->Execute(base::Context::Background(), "[[fake: chunk=c" + n + "]]", "auto", "conv"));
    log.Watch(i, continued.back().started);
    others.push_back(
        b->Execute(base::Context::Background(), "[[fake: chunk=o" + n + "]]", "auto", "o" + n));
  }
  for (std::size_t i = 0; i < others.size(); ++i) {
    const Outcome o = Drain(others[i]);
    EXPECT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(b->sessionHandle("o" + std::to_string(i))->WorkerIndex, 1 - conv->WorkerIndex);
  }
  EXPECT_TRUE(log.Order().empty()) << "none ran before the conversation's busy turn ended";
  Drain(busy);
  for (std::size_t i = 0; i < continued.size(); ++i) {
    const Outcome o = Drain(continued[i]);
    EXPECT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(o.text, "c" + std::to_string(i));
  }
  EXPECT_THAT(log.Order(), ElementsAreArray({0, 1, 2, 3, 4}));
  auto after = b->sessionHandle("conv");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->SessionID, conv->SessionID);
  EXPECT_EQ(Count("session/new"), 1 + static_cast<int>(others.size()));
}

}  // namespace
}  // namespace quorvane::bridge
