// The ACP transport over real stand-in agent processes: worker choice,
// session reuse and expiry, the two queues of Execute, the whole text of
// whole turns, and the operations that run beside the pool.
#include "bridge/acp_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "acp_test_support.h"
#include "bridge/acp_worker.h"
#include "support/captured_log.h"
#include "workspace/without_file_capabilities.h"
#include "workspace/workspace.h"

namespace quorvane::bridge {
namespace {

using namespace std::chrono_literals;
using acptest::FakeBlock;
using acptest::WholeTurn;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The wait for the answer to a cancelled prompt, shortened for the tests.
constexpr base::Duration kGrace = 300ms;

// A wall clock that tests move by hand.
struct FakeClock {
  const std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  std::atomic<std::int64_t> offsetSeconds{0};
  void Advance(std::chrono::seconds d) { offsetSeconds.fetch_add(d.count()); }
};

struct Drained {
  std::vector<std::string> items;  // the text events' texts
  bool turnDone = false;           // the output ended with the end of the turn
  base::Error err;
  // What the error queue said right after the output queue closed, before
  // its item (if any) was taken, and after it.
  base::RecvStatus first = base::RecvStatus::Empty;
  base::RecvStatus after = base::RecvStatus::Empty;
};

Drained Drain(const ExecuteStreams& s) {
  Drained d;
  while (auto ev = s.output.Recv()) {
    d.turnDone = ev->kind == AgentEvent::Kind::TurnDone;
    if (ev->kind == AgentEvent::Kind::Text) d.items.push_back(ev->text);
  }
  d.first = s.errors.TryRecv(d.err);
  base::Error again;
  d.after = d.first == base::RecvStatus::Item ? s.errors.TryRecv(again) : d.first;
  return d;
}

class ACPBridgeTest : public acptest::AgentFixture {
 protected:
  std::shared_ptr<ACPBridge> NewPool(std::size_t workers, const std::string& agent = "") {
    auto clock = clock_;
    auto b = newACPBridgeWithClock(
        agent.empty() ? Agent() : agent, base::DefaultLogger(), 10s, false, workers,
        [clock] { return clock->start + std::chrono::seconds(clock->offsetSeconds.load()); });
    b->setCancelGrace(kGrace);
    pools_.push_back(b);
    return b;
  }

  // A producer task may still hold its pool for a moment after its queues
  // have closed, so the pool's own end cannot be relied on here: every
  // worker is reset (after the turn it may still run).
  void ReleaseAgents() override {
    for (const auto& b : pools_) {
      for (const auto& w : b->workers()) {
        w->lockRequest();
        w->resetLocked();
        w->unlockRequest();
      }
    }
    pools_.clear();
  }

  static std::string Sync(ACPBridge& b, const std::string& key, const std::string& model = "auto",
                          const std::string& prompt = "[[fake: chunk=ok]]") {
    auto r = WholeTurn(b, base::Context::Background(), prompt, model, key);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or("");
  }

  // The session ids of the requests of the method received, in order.
  std::vector<std::string> SessionsOf(const std::string& method) const {
    std::vector<std::string> out;
    for (auto& e : Received()) {
      if (e.method != method) continue;
      auto doc = base::json::ParseWhole(e.msg);
      const auto* params = acptest::Member(doc->root(), "params");
      out.push_back(acptest::Member(*params, "sessionId")->str());
    }
    return out;
  }
  std::vector<std::string> PromptSessions() const { return SessionsOf("session/prompt"); }
  std::vector<std::string> ClosedSessions() const { return SessionsOf("session/close"); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::vector<std::shared_ptr<ACPBridge>> pools_;
};

TEST_F(ACPBridgeTest, NewKeysGoRoundRobinAcrossTheWorkers) {
  auto b = NewPool(3);
  const std::vector<std::string> keys{"k0", "k1", "k2", "k3"};
  for (const auto& k : keys) Sync(*b, k);
  std::vector<int> workers;
  std::vector<std::string> sessions;
  for (const auto& k : keys) {
    auto h = b->sessionHandle(k);
    ASSERT_TRUE(h) << k;
    workers.push_back(h->WorkerIndex);
    sessions.push_back(h->SessionID);
  }
  EXPECT_THAT(workers, ElementsAre(0, 1, 2, 0));
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_THAT(sessions, ElementsAre(SessionOf(starts[0].pid, 1), SessionOf(starts[1].pid, 1),
                                    SessionOf(starts[2].pid, 1), SessionOf(starts[0].pid, 2)));

  // A call without a key takes the next worker and is not remembered.
  Sync(*b, "");
  EXPECT_FALSE(b->sessionHandle(""));
  EXPECT_EQ(b->workers()[1]->Generation(), 1u);
  EXPECT_EQ(Count("session/new"), 5);
}

TEST_F(ACPBridgeTest, SameKeyAndModelContinueOneSession) {
  struct Case {
    const char* name;
    std::vector<std::string> models;
    std::string storedModel;
  };
  const Case cases[] = {
      {"same model twice", {"auto", "auto"}, "auto"},
      {"every spelling of auto", {"default", "", "auto", "  default "}, "auto"},
      {"a named model with blanks", {"gpt-5", " gpt-5\t"}, "gpt-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto b = NewPool(2);
    for (const auto& m : c.models) Sync(*b, "conv", m);
    EXPECT_EQ(Count("session/new"), 1);
    auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    const std::string sess = SessionOf(starts[0].pid, 1);
    EXPECT_THAT(PromptSessions(),
                ElementsAreArray(std::vector<std::string>(c.models.size(), sess)));
    auto h = b->sessionHandle("conv");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->SessionID, sess);
    EXPECT_EQ(h->WorkerIndex, 0);
    EXPECT_EQ(h->Model, c.storedModel);
    EXPECT_EQ(h->Generation, 1u);
  }
}

// The key "conv" comes back with "gpt-5" after a first call with "auto": its
// session is over (and closed on its agent), and the new one goes where
// "gpt-5" runs, or to an agent not started yet; only a pool with nothing
// else restarts the worker that holds the key's old chat.
TEST_F(ACPBridgeTest, SameKeyWithAnotherModelGetsANewSessionWhereItsModelRuns) {
  struct Call {
    std::string key, model;
  };
  struct Case {
    const char* name;
    std::size_t workers;
    std::vector<Call> calls;  // the last one is "conv" with "gpt-5"
    int wantWorker;
    std::vector<std::uint64_t> wantGenerations;  // of each worker afterwards
    std::size_t wantStart;                       // the new session's process: the n-th start
    int wantSessionOfProcess;                    // the new session is the n-th of that process
  };
  const Case cases[] = {
      {"a worker not started yet takes it",
       3,
       {{"conv", "auto"}, {"conv", "gpt-5"}},
       1,
       {1, 1, 0},
       1,
       1},
      {"the worker already on the model takes it",
       2,
       {{"conv", "auto"}, {"other", "gpt-5"}, {"conv", "gpt-5"}},
       1,
       {1, 1},
       1,
       2},
      {"the only worker restarts for it", 1, {{"conv", "auto"}, {"conv", "gpt-5"}}, 0, {3}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto b = NewPool(c.workers);
    std::string before;
    for (const Call& call : c.calls) {
      if (call.key == "conv" && b->sessionHandle("conv"))
        before = b->sessionHandle("conv")->SessionID;
      Sync(*b, call.key, call.model);
    }
    ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
    auto h = b->sessionHandle("conv");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->WorkerIndex, c.wantWorker);
    EXPECT_EQ(h->Model, "gpt-5");
    std::vector<std::uint64_t> generations;
    for (const auto& w : b->workers()) generations.push_back(w->Generation());
    EXPECT_EQ(generations, c.wantGenerations);
    auto starts = Starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_THAT(starts[c.wantStart].args, Contains("gpt-5"));
    EXPECT_EQ(h->SessionID, SessionOf(starts[c.wantStart].pid, c.wantSessionOfProcess));
    EXPECT_EQ(h->Generation, b->workers()[static_cast<std::size_t>(c.wantWorker)]->Generation());
    EXPECT_NE(h->SessionID, before);
    EXPECT_EQ(Count("session/new"), static_cast<int>(c.calls.size()));
    EXPECT_THAT(ClosedSessions(), ElementsAre(before)) << "the old session is closed";
  }
}

// A new conversation goes to a free worker already on its model, not to the
// next one in turn: no agent restarts while one on the model is free.
TEST_F(ACPBridgeTest, ANewSessionPrefersAFreeWorkerAlreadyOnItsModel) {
  auto b = NewPool(2);
  Sync(*b, "a", "auto");
  Sync(*b, "b", "gpt-5");
  for (const char* key : {"c", "d", "e"}) Sync(*b, key, "gpt-5");
  Sync(*b, "f", "auto");
  std::vector<int> workers;
  for (const char* key : {"a", "b", "c", "d", "e", "f"}) {
    auto h = b->sessionHandle(key);
    ASSERT_TRUE(h) << key;
    workers.push_back(h->WorkerIndex);
  }
  EXPECT_THAT(workers, ElementsAre(0, 1, 1, 1, 1, 0));
  EXPECT_EQ(Starts().size(), 2u);
  EXPECT_EQ(b->workers()[0]->Generation(), 1u);
  EXPECT_EQ(b->workers()[1]->Generation(), 1u);
}

// Every agent runs another model: the one that restarts for a new
// conversation is the one holding the fewest chats, not the next in turn.
TEST_F(ACPBridgeTest, AModelChangeRestartsTheWorkerHoldingTheFewestChats) {
  auto b = NewPool(2);
  b->Warm("auto");
  ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
  Sync(*b, "k1");  // worker 0
  Sync(*b, "k2");  // worker 1
  Sync(*b, "k3");  // worker 0
  b->EndSession("k2");
  ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
  Sync(*b, "");  // worker 1, its session closed after its turn; worker 0 is next in turn
  ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
  ASSERT_EQ(b->workers()[0]->heldSessions(), 2u);
  ASSERT_EQ(b->workers()[1]->heldSessions(), 0u);
  const auto k1 = b->sessionHandle("k1");
  ASSERT_TRUE(k1);

  Sync(*b, "k5", "gpt-5");
  auto h = b->sessionHandle("k5");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->WorkerIndex, 1);
  EXPECT_EQ(b->workers()[0]->Generation(), 1u) << "the agent holding chats was kept";
  Sync(*b, "k1");
  EXPECT_EQ(b->sessionHandle("k1")->SessionID, k1->SessionID);
  EXPECT_EQ(Starts().size(), 3u);
}

// The workers' agents start in the background: a turn finds its agent up,
// one that comes during the start waits for it rather than starting
// another, and a failed start is only logged.
TEST_F(ACPBridgeTest, WarmStartsTheAgentsBeforeTheFirstTurn) {
  {
    SCOPED_TRACE("the first turn finds the agents started");
    auto b = NewPool(2);
    b->Warm("gpt-5");
    for (const auto& w : b->workers()) {
      w->lockRequest();  // waits for the start under way
      EXPECT_TRUE(w->runningLocked());
      EXPECT_FALSE(w->agentGoneLocked());
      w->unlockRequest();
      EXPECT_EQ(w->Generation(), 1u);
    }
    auto starts = Starts();
    ASSERT_EQ(starts.size(), 2u);
    for (const auto& s : starts) {
      EXPECT_THAT(s.args, Contains("gpt-5"));
      EXPECT_THAT(Methods(s.pid), ElementsAre("initialize", "authenticate"));
    }
    EXPECT_EQ(Sync(*b, "k", "gpt-5"), "ok");
    EXPECT_EQ(Starts().size(), 2u) << "no agent started for the turn";
    EXPECT_EQ(Count("initialize"), 2);
  }
  {
    SCOPED_TRACE("a turn during the start waits for it");
    TearDown();
    SetUp();
    Script(R"({"initialize":{"sleep":400}})");
    auto b = NewPool(1);
    b->Warm("auto");
    EXPECT_EQ(Sync(*b, "k"), "ok");
    EXPECT_EQ(Starts().size(), 1u);
    EXPECT_EQ(Count("initialize"), 1);
  }
  {
    SCOPED_TRACE("a failed start is logged, and the turn starts the agent");
    TearDown();
    SetUp();
    testing::CapturedLog log;
    Script(R"({"initialize":{"error":"no init"}})");
    auto b = NewPool(1);
    b->Warm("auto");
    const auto& w = b->workers()[0];
    w->lockRequest();
    EXPECT_FALSE(w->runningLocked());
    w->unlockRequest();
    EXPECT_THAT(log.text(), HasSubstr("acp: warm start failed"));
    EXPECT_THAT(log.text(), HasSubstr("initialize: no init"));
    NoScript();
    EXPECT_EQ(Sync(*b, "k"), "ok");
    EXPECT_EQ(Starts().size(), 2u);
  }
}

// Every way a session leaves the map closes it on its agent (which says it
// closes sessions), and a closed session is never continued.
TEST_F(ACPBridgeTest, ASessionThatLeavesTheMapIsClosedOnItsAgent) {
  struct Case {
    const char* name;
    // Makes the session of "conv" (on the one worker) leave the map.
    std::function<void(ACPBridge&)> leave;
  };
  const Case cases[] = {
      {"unused for thirty minutes",
       [this](ACPBridge& b) {
         clock_->Advance(31min);
         Sync(b, "other");
       }},
      {"beyond the bound of remembered sessions",
       [](ACPBridge& b) {
         const auto& w = b.workers()[0];
         for (std::size_t i = 0; i < kACPMaxSessions; ++i) {
           b.storeSession("k" + std::to_string(i), "auto", w, "s-" + std::to_string(i),
                          w->Generation());
         }
       }},
      {"its key's model changed", [](ACPBridge& b) { Sync(b, "conv", "gpt-5"); }},
      {"ended by its key", [](ACPBridge& b) { b.EndSession("conv"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    clock_ = std::make_shared<FakeClock>();
    auto b = NewPool(1);
    Sync(*b, "conv");
    const auto conv = b->sessionHandle("conv");
    ASSERT_TRUE(conv);
    c.leave(*b);
    ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
    EXPECT_THAT(ClosedSessions(), ElementsAre(conv->SessionID));
    auto h = b->sessionHandle("conv");
    EXPECT_TRUE(!h || h->SessionID != conv->SessionID);
  }
  {
    SCOPED_TRACE("a call without a key: nobody can continue its session");
    TearDown();
    SetUp();
    auto b = NewPool(1);
    Sync(*b, "");
    ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
    EXPECT_THAT(ClosedSessions(), ElementsAreArray(PromptSessions()));
  }
}

// The key's session is ended while its turn runs: the turn ends as it
// would, the session is not remembered again, and it is closed after the
// turn, not during it; the key's next call makes a new one.
TEST_F(ACPBridgeTest, ASessionEndedDuringItsTurnIsClosedAfterIt) {
  auto b = NewPool(1);
  Sync(*b, "conv");
  const auto conv = b->sessionHandle("conv");
  ASSERT_TRUE(conv);
  ExecuteStreams running =
      b->Execute(base::Context::Background(), "[[fake: chunk=started; sleep=300; chunk=done]]",
                 "auto", "conv");
  auto first = running.output.Recv();
  ASSERT_TRUE(first);
  b->EndSession("conv");
  Drained d = Drain(running);
  EXPECT_TRUE(d.turnDone);
  EXPECT_THAT(d.items, ElementsAre("done"));
  EXPECT_FALSE(b->sessionHandle("conv")) << "not remembered again by its turn";
  ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
  EXPECT_THAT(Methods(),
              ElementsAre("initialize", "authenticate", "session/new", "session/set_mode",
                          "session/prompt", "session/prompt", "session/close"));
  EXPECT_THAT(ClosedSessions(), ElementsAre(conv->SessionID));
  Sync(*b, "conv");
  EXPECT_NE(b->sessionHandle("conv")->SessionID, conv->SessionID);
  EXPECT_EQ(Count("session/new"), 2);
}

// A close the agent refuses costs nothing: the agent and its other sessions
// stay.
TEST_F(ACPBridgeTest, ACloseThatFailsIsLoggedAndIgnored) {
  Script(R"({"session/close":{"error":"cannot close"}})");
  testing::CapturedLog log;
  auto b = NewPool(1);
  Sync(*b, "conv");
  Sync(*b, "other");
  b->EndSession("conv");
  ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
  EXPECT_EQ(Count("session/close"), 1);
  EXPECT_THAT(log.text(), HasSubstr("acp: session not closed"));
  EXPECT_THAT(log.text(), HasSubstr("session/close: cannot close"));
  const auto other = b->sessionHandle("other");
  Sync(*b, "other");
  EXPECT_EQ(b->sessionHandle("other")->SessionID, other->SessionID);
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(b->workers()[0]->Generation(), 1u);
}

// An agent that does not close sessions keeps every one it made: once it has
// made more than the limit, its worker restarts between turns (and nothing
// is sent to close). One that closes them is kept.
TEST_F(ACPBridgeTest, AnAgentThatKeepsTooManySessionsIsRestartedWhenIdle) {
  struct Case {
    const char* name;
    bool closes;
    std::size_t wantStarts;
  };
  for (const Case c :
       {Case{"does not close sessions", false, 2}, Case{"closes sessions", true, 1}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (!c.closes) env_.Set("FAKE_AGENT_ACP_NO_CLOSE", "1");
    auto b = NewPool(1);
    b->setAgentSessionLimit(3);
    for (const char* key : {"k1", "k2", "k3"}) Sync(*b, key);
    ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
    EXPECT_EQ(Starts().size(), 1u) << "three sessions are within the limit";
    Sync(*b, "k4");
    ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
    EXPECT_EQ(Starts().size(), c.wantStarts);
    EXPECT_EQ(Count("session/close"), 0);
    if (!c.closes) {
      // k4's session went with the restart, which its next turn is told.
      auto lost = WholeTurn(*b, base::Context::Background(), "[[fake: chunk=ok]]", "auto", "k4");
      ASSERT_FALSE(lost);
      EXPECT_EQ(lost.error().message(),
                "agent session lost: its agent was restarted (it had made 4 sessions)");
      EXPECT_FALSE(b->sessionHandle("k4"));
    }
    // The restarted agent is up for the next turn, which makes a new session.
    EXPECT_EQ(Sync(*b, "k4"), "ok");
    EXPECT_EQ(Starts().size(), c.wantStarts);
    EXPECT_EQ(Count("session/new"), c.closes ? 4 : 5);
  }
}

TEST_F(ACPBridgeTest, SessionsUnusedForThirtyMinutesAreSwept) {
  struct Case {
    const char* name;
    std::vector<int> minutesBetweenCalls;  // before the 2nd, 3rd, ... call
    int wantWorker;                        // of the last call
    int wantSessionNews;
  };
  const Case cases[] = {
      {"29 minutes: reused", {29}, 0, 1},
      {"31 minutes: swept, next worker in turn", {31}, 1, 2},
      {"each use refreshes the age", {20, 20, 20}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    clock_ = std::make_shared<FakeClock>();
    auto b = NewPool(2);
    Sync(*b, "conv");
    for (int m : c.minutesBetweenCalls) {
      clock_->Advance(std::chrono::minutes(m));
      Sync(*b, "conv");
    }
    auto h = b->sessionHandle("conv");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->WorkerIndex, c.wantWorker);
    EXPECT_EQ(Count("session/new"), c.wantSessionNews);
    EXPECT_EQ(h->LastUsedAt, clock_->start + std::chrono::seconds(clock_->offsetSeconds.load()));
  }
}

TEST_F(ACPBridgeTest, SweepRunsWhenAnyKeyIsStoredOrLookedUp) {
  auto b = NewPool(1);
  Sync(*b, "old");
  clock_->Advance(31min);
  Sync(*b, "new");
  EXPECT_FALSE(b->sessionHandle("old"));
  EXPECT_TRUE(b->sessionHandle("new"));
}

// The key's session went with its worker's reset: the next call is told so,
// without any agent being asked anything, and the key is forgotten; the call
// after makes a new session. Nothing of the old one is continued or closed.
TEST_F(ACPBridgeTest, WorkerResetBetweenCallsIsToldToTheKeysNextCall) {
  auto b = NewPool(2);
  Sync(*b, "conv");
  const auto before = b->sessionHandle("conv");
  ASSERT_TRUE(before);
  {
    auto& w = b->workers()[0];
    w->lockRequest();
    w->resetLocked(base::Error::New("for the test"));
    w->unlockRequest();
  }
  const int requestsBefore = static_cast<int>(Methods().size());
  ExecuteStreams lost =
      b->Execute(base::Context::Background(), "[[fake: chunk=ok]]", "auto", "conv");
  EXPECT_TRUE(lost.started.Raised()) << "answered at once";
  Drained d = Drain(lost);
  EXPECT_TRUE(d.items.empty());
  EXPECT_FALSE(d.turnDone);
  ASSERT_EQ(d.first, base::RecvStatus::Item);
  EXPECT_TRUE(isSessionLost(d.err));
  EXPECT_EQ(d.err.message(), "agent session lost: its agent was restarted (for the test)");
  EXPECT_EQ(static_cast<int>(Methods().size()), requestsBefore);
  EXPECT_FALSE(b->sessionHandle("conv"));

  Sync(*b, "conv");
  ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
  auto h = b->sessionHandle("conv");
  ASSERT_TRUE(h);
  EXPECT_NE(h->SessionID, before->SessionID);
  EXPECT_EQ(h->Generation, b->workers()[static_cast<std::size_t>(h->WorkerIndex)]->Generation());
  EXPECT_EQ(Count("session/new"), 2);
  EXPECT_THAT(PromptSessions(), ElementsAre(before->SessionID, h->SessionID));
  EXPECT_THAT(ClosedSessions(), ElementsAre()) << "its agent had gone";
}

// A line of the agent over the limit (32 MiB, as on the CLI transport)
// fails the turn that was reading it, naming the limit, and ends the agent;
// the other conversations on that agent are each told on their next call
// that their session was lost, and why, and go on in new sessions after it.
TEST_F(ACPBridgeTest, ALineOverTheLimitFailsItsTurnAndTheOtherSessionsAreToldTheyWereLost) {
  const std::string tooLong =
      "agent session lost: its agent was restarted (read acp output: line too long (the limit "
      "is 33554432 bytes with the line feed))";
  auto b = NewPool(1);
  Sync(*b, "A");
  Sync(*b, "B");
  const auto a = b->sessionHandle("A");
  ASSERT_TRUE(a);

  const auto t0 = std::chrono::steady_clock::now();
  auto failed = WholeTurn(
      *b, base::Context::Background(),
      "[[fake: chunk=before; long_line=" + std::to_string(kMaxACPLine + 1) + "; chunk=after]]",
      "auto", "C");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "read acp output: line too long (the limit is 33554432 bytes with the line feed)");
  EXPECT_FALSE(b->sessionHandle("C"));
  EXPECT_TRUE(acptest::WaitGone(Starts().at(0).pid, 5s)) << "the agent went with its output";

  for (const char* key : {"A", "B"}) {
    SCOPED_TRACE(key);
    auto lost = WholeTurn(*b, base::Context::Background(), "[[fake: chunk=again]]", "auto", key);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().message(), tooLong);
    EXPECT_FALSE(b->sessionHandle(key));
  }
  EXPECT_EQ(Count("session/prompt"), 3) << "nothing prompted for the lost sessions";
  EXPECT_EQ(Sync(*b, "A", "auto", "[[fake: chunk=again]]"), "again");
  auto h = b->sessionHandle("A");
  ASSERT_TRUE(h);
  EXPECT_NE(h->SessionID, a->SessionID);
  EXPECT_EQ(h->SessionID, SessionOf(Starts().at(1).pid, 1));
}

// A session that leaves the map while its call waits for the worker (ended
// by its key, here) is neither continued nor silently replaced: the call is
// told, once the worker is its.
TEST_F(ACPBridgeTest, ASessionEndedWhileItsCallWaitsIsToldToThatCall) {
  auto b = NewPool(1);
  Sync(*b, "A");
  auto [holdCtx, release] = base::WithCancel(base::Context::Background());
  ExecuteStreams held = b->Execute(holdCtx, "[[fake: chunk=busy; until_cancel]]", "auto", "X");
  ASSERT_TRUE(held.output.Recv());
  ExecuteStreams waiting =
      b->Execute(base::Context::Background(), "[[fake: chunk=never]]", "auto", "A");
  ASSERT_EQ(b->waitingCalls(), 1u);
  b->EndSession("A");
  release();
  Drain(held);
  Drained d = Drain(waiting);
  EXPECT_TRUE(d.items.empty());
  ASSERT_EQ(d.first, base::RecvStatus::Item);
  EXPECT_EQ(d.err.message(),
            "agent session lost: it was ended while the call waited for its agent");
  ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
  EXPECT_EQ(Count("session/prompt"), 2);
  EXPECT_EQ(ClosedSessions().size(), 1u) << "the ended session was closed";
}

// A worker's workspace that its reset cannot remove (its directory is not
// the service's to change, as for an ordinary user) is tried again by the
// next call, and at the stop, which logs the ones still left.
TEST_F(ACPBridgeTest, AWorkspaceNotRemovedAtAResetIsTriedAgainByTheNextCallAndAtTheStop) {
  const std::string tmpdir = ::getenv("TMPDIR");
  quorvane::testing::CapturedLog log;
  std::string first, second, logAtStop;
  ASSERT_TRUE(quorvane::testing::WithoutFileModeOverride([&] {
    auto b = NewPool(1);
    Sync(*b, "A");
    first = Starts().at(0).cwd;
    ASSERT_EQ(::chmod(tmpdir.c_str(), 0555), 0);
    {
      auto& w = b->workers()[0];
      w->lockRequest();
      w->resetLocked();
      w->unlockRequest();
    }
    EXPECT_TRUE(std::filesystem::exists(first));
    EXPECT_THAT(log.text(), HasSubstr("level=WARN msg=\"workspace not removed\" path=" + first));
    ASSERT_EQ(::chmod(tmpdir.c_str(), 0755), 0);
    Sync(*b, "B");
    EXPECT_FALSE(std::filesystem::exists(first)) << "tried again by the next call";

    second = Starts().at(1).cwd;
    ASSERT_EQ(::chmod(tmpdir.c_str(), 0555), 0);
    const std::size_t before = log.text().size();
    b->Shutdown();
    logAtStop = log.text().substr(before);
    ASSERT_EQ(::chmod(tmpdir.c_str(), 0755), 0);
  }));
  EXPECT_THAT(logAtStop,
              HasSubstr("level=WARN msg=\"workspaces left on disk\" paths=" + second + "\n"));
  EXPECT_TRUE(std::filesystem::exists(second));
  EXPECT_TRUE(workspace::RetryRemovals().empty());
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(ACPBridgeTest, FailedTurnStoresNothing) {
  const std::string failing = "[[fake: chunk=partial; error=boom]]";
  struct Case {
    const char* name;
    bool earlierSuccess;
  };
  for (const Case c :
       {Case{"no earlier session", false}, Case{"an earlier session stays stale", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto b = NewPool(1);
    std::optional<acpSessionHandle> before;
    if (c.earlierSuccess) {
      Sync(*b, "conv");
      before = b->sessionHandle("conv");
    }
    auto r = WholeTurn(*b, base::Context::Background(), failing, "auto", "conv");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "boom");
    auto h = b->sessionHandle("conv");
    ASSERT_EQ(h.has_value(), before.has_value());
    if (h) {
      EXPECT_EQ(h->SessionID, before->SessionID);
      EXPECT_EQ(h->Generation, before->Generation);
    }
    const int newsBefore = Count("session/new");
    if (c.earlierSuccess) {
      // The failure reset the agent, and the earlier session went with it.
      auto lost = WholeTurn(*b, base::Context::Background(), "[[fake: chunk=ok]]", "auto", "conv");
      ASSERT_FALSE(lost);
      EXPECT_EQ(lost.error().message(), "agent session lost: its agent was restarted (boom)");
    }
    Sync(*b, "conv");
    EXPECT_EQ(Count("session/new"), newsBefore + 1) << "the next call gets a new session";
  }
}

// A session whose mode the agent refused is not remembered for its key: the
// next turn of the conversation makes a new session, on the same agent, and
// the one after continues that.
TEST_F(ACPBridgeTest, SessionWhoseModeWasRefusedIsNotKeptForItsKey) {
  Script(R"({"session/set_mode":{"error":"mode refused","once":true}})");
  auto b = NewPool(1);
  auto r = WholeTurn(*b, base::Context::Background(), "[[fake: chunk=ok]]", "auto", "conv");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "session/set_mode: mode refused");
  EXPECT_FALSE(b->sessionHandle("conv"));

  EXPECT_EQ(Sync(*b, "conv"), "ok");
  EXPECT_EQ(Sync(*b, "conv"), "ok");
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  const std::string second = SessionOf(starts[0].pid, 2);
  auto h = b->sessionHandle("conv");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->SessionID, second);
  EXPECT_THAT(PromptSessions(), ElementsAre(second, second));
  EXPECT_EQ(Count("session/set_mode"), 2) << "one for each new session";
}

TEST_F(ACPBridgeTest, ExecuteDeliversFragmentsVerbatimAndSyncTrimsTheJoin) {
  const std::string emptyText = R"({"sessionUpdate":"agent_message_chunk","content":{"text":""}})";
  struct Case {
    const char* name;
    std::vector<std::string> fragments;
    std::string wantSync;
  };
  const Case cases[] = {
      {"pieces as streamed, repeats and json-looking text kept",
       {"Hello", " world", "\n\n", "null", "Hello"},
       "Hello world\n\nnullHello"},
      {"blanks at the ends of pieces", {" Hello", "world "}, "Helloworld"},
      {"only white space", {"  ", "\n"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> steps{{"thought", "private"},
                                                           {"update", emptyText}};
    for (const auto& f : c.fragments) {
      steps.push_back({"chunk", f});
      steps.push_back({"tool_call", "ls"});
    }
    const std::string prompt = FakeBlock(steps);
    auto b = NewPool(1);
    Drained d = Drain(b->Execute(base::Context::Background(), prompt, "auto", "stream"));
    EXPECT_EQ(d.items, c.fragments);
    EXPECT_EQ(d.first, base::RecvStatus::Closed) << "no error, and already closed";

    auto text = WholeTurn(*b, base::Context::Background(), prompt, "auto", "whole");
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.wantSync);
  }
}

// An agent that writes its text as UTF-16 may cut a character between its
// two halves; each update then holds one lone surrogate escape.
TEST_F(ACPBridgeTest, ACharacterSplitBetweenTwoUpdatesIsJoined) {
  struct Case {
    const char* name;
    std::vector<std::string> literals;  // the "text" of each update, as written
    std::string want;
  };
  const Case cases[] = {
      {"split pair", {R"("smile \ud83d")", R"("\ude00 ok")"}, "smile \xF0\x9F\x98\x80 ok"},
      {"split pair with a tool call between",
       {R"("a\ud83d")", "", R"("\ude00")"},
       "a\xF0\x9F\x98\x80"},
      {"high half at the end of the turn", {R"("end\ud83d")"}, "end\xEF\xBF\xBD"},
      {"high half before other text", {R"("x\ud83d")", R"("y")"}, "x\xEF\xBF\xBDy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> steps;
    for (const std::string& literal : c.literals) {
      if (literal.empty()) {
        steps.push_back({"tool_call", "ls"});
        continue;
      }
      steps.push_back(
          {"update", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":)" +
                         literal + "}}"});
    }
    const std::string prompt = FakeBlock(steps);
    auto b = NewPool(1);
    Drained d = Drain(b->Execute(base::Context::Background(), prompt, "auto", "stream"));
    std::string streamed;
    for (const std::string& item : d.items) streamed += item;
    EXPECT_EQ(streamed, c.want);
    auto whole = WholeTurn(*b, base::Context::Background(), prompt, "auto", "whole");
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, c.want);
  }
}

// What the agent does besides answering comes as its own kind and in its
// order: reasoning (a character split across two thoughts joined), one line
// per tool it begins (its title, else its kind and main argument), never a
// tool's output; the end of the turn carries the reason the agent gave.
TEST_F(ACPBridgeTest, ThoughtsToolsAndTheStopReasonComeAsTheirOwnKinds) {
  const std::string thought =
      R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":)";
  const std::string untitled =
      R"({"sessionUpdate":"tool_call","toolCallId":"t2","kind":"search","status":"pending",)"
      R"("rawInput":{"pattern":"TODO","path":"."}})";
  const std::string prompt = FakeBlock({{"update", thought + R"("Let me \ud83d"}})"},
                                        {"update", thought + R"("\ude00 look"}})"},
                                        {"chunk", "Reading."},
                                        {"tool_call_update", "1"},
                                        {"update", untitled},
                                        {"chunk", "Done."},
                                        {"stop_reason", "max_tokens"}});
  auto b = NewPool(1);
  ExecuteStreams s = b->Execute(base::Context::Background(), prompt, "auto", "k");
  std::vector<std::string> got;
  std::optional<StopReason> stop;
  while (auto ev = s.output.Recv()) {
    switch (ev->kind) {
      case AgentEvent::Kind::Text: got.push_back("text: " + ev->text); break;
      case AgentEvent::Kind::Thinking: got.push_back("thinking: " + ev->text); break;
      case AgentEvent::Kind::Activity: got.push_back("activity: " + ev->text); break;
      case AgentEvent::Kind::TurnDone: stop = ev->stop; break;
      case AgentEvent::Kind::Failure: got.push_back("failure: " + ev->text); break;
    }
  }
  base::Error err;
  EXPECT_EQ(s.errors.TryRecv(err), base::RecvStatus::Closed) << err.message();
  EXPECT_EQ(got, (std::vector<std::string>{"thinking: Let me ", "thinking: \xF0\x9F\x98\x80 look",
                                           "text: Reading.", "activity: Read README.md",
                                           R"(activity: search "TODO")", "text: Done."}));
  EXPECT_EQ(stop, StopReason::MaxTokens);
}

TEST(StopReasonFromACP, ReadsTheNamedReasons) {
  EXPECT_EQ(stopReasonFromACP("end_turn"), StopReason::EndTurn);
  EXPECT_EQ(stopReasonFromACP("max_tokens"), StopReason::MaxTokens);
  EXPECT_EQ(stopReasonFromACP("max_turn_requests"), StopReason::MaxTurnRequests);
  EXPECT_EQ(stopReasonFromACP("refusal"), StopReason::Refusal);
  EXPECT_EQ(stopReasonFromACP("cancelled"), StopReason::Cancelled);
  EXPECT_EQ(stopReasonFromACP("something_new"), StopReason::EndTurn);
  EXPECT_EQ(stopReasonFromACP(""), StopReason::EndTurn);
}

TEST_F(ACPBridgeTest, ExecuteSendsTheTurnErrorUnchangedBeforeClosingTheOutput) {
  auto b = NewPool(1);
  Drained d = Drain(b->Execute(base::Context::Background(),
                               "[[fake: chunk=partial; error=model overloaded]]", "auto", "conv"));
  EXPECT_THAT(d.items, ElementsAre("partial"));
  ASSERT_EQ(d.first, base::RecvStatus::Item);
  EXPECT_EQ(d.err.message(), "model overloaded");
  EXPECT_EQ(d.after, base::RecvStatus::Closed);
  EXPECT_FALSE(b->sessionHandle("conv"));
}

TEST_F(ACPBridgeTest, ExecuteWhoseTaskCannotStartReportsItOnTheErrorQueue) {
  auto b = NewPool(1);
  ExecuteStreams s;
  {
    acptest::ThreadStartFailure noThreads;
    if (!noThreads.Active()) GTEST_SKIP() << "thread starts cannot be made to fail here";
    s = b->Execute(base::Context::Background(), "[[fake: chunk=never]]", "auto", "conv");
  }
  Drained d = Drain(s);
  EXPECT_TRUE(d.items.empty());
  ASSERT_EQ(d.first, base::RecvStatus::Item);
  EXPECT_THAT(d.err.message(), ::testing::StartsWith("start task: "));
  EXPECT_EQ(d.after, base::RecvStatus::Closed);
  EXPECT_TRUE(Starts().empty());
  EXPECT_FALSE(b->sessionHandle("conv"));
  EXPECT_EQ(Sync(*b, "conv"), "ok") << "the pool is unharmed";
}

TEST_F(ACPBridgeTest, ConsumerThatStopsEarlyFreesItsWorker) {
  auto b = NewPool(1);
  // More pieces than the output queue holds.
  const std::size_t pieces = kOutputQueueCapacity + 200;
  std::vector<std::pair<std::string, std::string>> steps;
  for (std::size_t i = 0; i < pieces; ++i) steps.push_back({"chunk", "piece " + std::to_string(i)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ExecuteStreams s = b->Execute(ctx, FakeBlock(steps), "auto", "conv");
  for (int i = 0; i < 3; ++i) {
    auto item = s.output.Recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->text, "piece " + std::to_string(i));
  }
  // The producer is now held up by the full queue; the consumer goes away.
  cancel();
  Drained d = Drain(s);
  EXPECT_LT(d.items.size(), pieces - 3) << "the rest is dropped";
  // The pieces are dropped quickly, so the agent's reply may be read before
  // the turn notices the cancellation: either outcome is a finished producer.
  if (d.first == base::RecvStatus::Item) {
    EXPECT_TRUE(d.err.Is(base::ErrorKind::Canceled)) << d.err.message();
  } else {
    EXPECT_EQ(d.first, base::RecvStatus::Closed);
  }
  EXPECT_EQ(Sync(*b, "conv"), "ok");
}

// A consumer that stops reading and goes away: the producer, held up by the
// full output queue, must end without anybody taking the items.
TEST_F(ACPBridgeTest, ProducerEndsAfterCancellationWithoutTheQueueBeingDrained) {
  auto b = NewPool(1);
  const std::size_t flood = 3 * kOutputQueueCapacity;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ExecuteStreams s = b->Execute(
      ctx, "[[fake: reply=" + std::string(flood, 'f') + "; pieces=" + std::to_string(flood) + "]]",
      "auto", "conv");
  // The consumer takes nothing: give the reader the time to fill the queue.
  std::this_thread::sleep_for(300ms);
  cancel();

  auto [limit, stop] = base::WithTimeout(base::Context::Background(), 5s);
  base::ScopedCancel release(stop);
  base::Error err;
  for (;;) {
    auto e = s.errors.Recv(limit);
    if (!e) {
      ADD_FAILURE() << "the error queue did not close: the producer still runs";
      while (s.output.Recv()) {
      }  // lets it end, so that the worker can be reset
      return;
    }
    if (!*e) break;
    err = **e;
  }
  // The reply may be read before the turn notices the end of its context.
  EXPECT_TRUE(!err || err.Is(base::ErrorKind::Canceled)) << err.message();
  // The producer closes its output right after its errors, so this ends at once.
  std::size_t queued = 0;
  while (s.output.Recv()) ++queued;
  EXPECT_EQ(queued, kOutputQueueCapacity) << "a full queue, the rest dropped";
  EXPECT_EQ(Sync(*b, "conv"), "ok") << "the worker serves the next call";
}

// A caller that gives up while another turn holds its worker must not cost
// anyone a session: no reset, no new generation, nothing stored or dropped.
TEST_F(ACPBridgeTest, CallerGoneWhileWaitingForABusyWorkerTouchesNothing) {
  struct Case {
    const char* name;
    bool cancelBeforeCall;
  };
  for (const Case c : {Case{"cancelled while waiting", false}, Case{"already cancelled", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto b = NewPool(1);
    Sync(*b, "first");
    const auto handleBefore = b->sessionHandle("first");
    ASSERT_TRUE(handleBefore);
    const auto& w = b->workers()[0];
    ASSERT_EQ(w->Generation(), 1u);

    // The first key's conversation goes on and keeps the worker busy.
    ExecuteStreams busy =
        b->Execute(base::Context::Background(),
                   "[[fake: chunk=started; sleep=1500; chunk=finished]]", "auto", "first");
    auto started = busy.output.Recv();
    ASSERT_TRUE(started);
    ASSERT_EQ(started->text, "started");

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (c.cancelBeforeCall) cancel();
    const auto t0 = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [&, ctx = ctx] {
      return WholeTurn(*b, ctx, "[[fake: chunk=second]]", "auto", "second");
    });
    if (!c.cancelBeforeCall) {
      EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "it waits for the worker";
      cancel();
    }
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::Canceled)) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms)
        << "gave up before the busy turn ended";
    EXPECT_EQ(w->Generation(), 1u);

    Drained d = Drain(busy);
    EXPECT_THAT(d.items, ElementsAre("finished"));
    EXPECT_EQ(d.first, base::RecvStatus::Closed);
    auto h = b->sessionHandle("first");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->SessionID, handleBefore->SessionID);
    EXPECT_EQ(h->Generation, 1u);
    EXPECT_FALSE(b->sessionHandle("second"));
    EXPECT_EQ(w->Generation(), 1u);
    EXPECT_EQ(Count("session/new"), 1);
    EXPECT_THAT(PromptSessions(), ElementsAre(handleBefore->SessionID, handleBefore->SessionID));

    // The first key still continues its session.
    Sync(*b, "first");
    EXPECT_EQ(Count("session/new"), 1);
  }
}

// With one worker held by a turn that never ends, new conversations go to
// the idle workers in turn instead of queueing behind it; a conversation
// that goes on stays on its own worker, even while that one is busy.
TEST_F(ACPBridgeTest, NewSessionsGoToIdleWorkersAndContinuedOnesStayOnTheirOwn) {
  auto b = NewPool(3);
  auto [hungCtx, cancelHung] = base::WithCancel(base::Context::Background());
  ExecuteStreams hung = b->Execute(hungCtx, "[[fake: chunk=busy; stall]]", "auto", "hung");
  auto first = hung.output.Recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->text, "busy");

  const std::vector<std::string> keys{"k1", "k2", "k3", "k4"};
  for (const auto& k : keys) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Sync(*b, k), "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << k << " waited behind the hung turn";
  }
  std::vector<int> workers;
  for (const auto& k : keys) {
    auto h = b->sessionHandle(k);
    ASSERT_TRUE(h) << k;
    workers.push_back(h->WorkerIndex);
  }
  EXPECT_THAT(workers, ElementsAre(1, 2, 1, 2)) << "round robin among the idle workers";

  // k3 keeps worker 1 busy for a while; k1, whose session is on worker 1,
  // waits for it rather than moving to an idle worker.
  const auto before = b->sessionHandle("k1");
  ExecuteStreams busy =
      b->Execute(base::Context::Background(), "[[fake: chunk=started; sleep=400; chunk=finished]]",
                 "auto", "k3");
  auto started = busy.output.Recv();
  ASSERT_TRUE(started);
  EXPECT_EQ(Sync(*b, "k1"), "ok");
  Drained d = Drain(busy);
  EXPECT_THAT(d.items, ElementsAre("finished"));
  auto after = b->sessionHandle("k1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->WorkerIndex, 1);
  EXPECT_EQ(after->SessionID, before->SessionID);
  EXPECT_EQ(Count("session/new"), 5) << "one per key, none for the continued conversation";

  cancelHung();
  Drained h = Drain(hung);
  ASSERT_EQ(h.first, base::RecvStatus::Item);
  EXPECT_TRUE(h.err.Is(base::ErrorKind::Canceled)) << h.err.message();
  EXPECT_EQ(Starts().size(), 3u);
}

// One worker, two conversations: the caller of the second goes during its
// prompt. An agent that answers "session/cancel" keeps the first
// conversation's session; one that ignores it costs it (the worker is reset
// after the grace): the first conversation's next call is told so, and the
// one after goes on in a new session.
TEST_F(ACPBridgeTest, CallerGoneDuringThePromptKeepsTheOtherConversations) {
  struct Case {
    const char* name;
    std::string prompt;
    bool wantKept;
  };
  const Case cases[] = {
      {"cancel honoured", "[[fake: chunk=started; until_cancel]]", true},
      {"cancel ignored", "[[fake: chunk=started; stall]]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto b = NewPool(1);
    Sync(*b, "A");
    const auto a = b->sessionHandle("A");
    ASSERT_TRUE(a);

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ExecuteStreams s = b->Execute(ctx, c.prompt, "auto", "B");
    auto item = s.output.Recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->text, "started");
    cancel();
    Drained d = Drain(s);
    ASSERT_EQ(d.first, base::RecvStatus::Item);
    EXPECT_TRUE(d.err.Is(base::ErrorKind::Canceled)) << d.err.message();
    EXPECT_FALSE(b->sessionHandle("B"));

    if (!c.wantKept) {
      auto lost = WholeTurn(*b, base::Context::Background(), "[[fake: chunk=ok]]", "auto", "A");
      ASSERT_FALSE(lost);
      EXPECT_EQ(lost.error().message(),
                "agent session lost: its agent was restarted (a cancelled turn went unanswered)");
    }
    Sync(*b, "A");
    // Sent once the caller had its answer, before the worker was let go.
    EXPECT_EQ(Count("session/cancel"), 1);
    auto h = b->sessionHandle("A");
    ASSERT_TRUE(h);
    const auto starts = Starts();
    if (c.wantKept) {
      EXPECT_EQ(h->SessionID, a->SessionID);
      EXPECT_EQ(h->Generation, 1u);
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_THAT(PromptSessions(),
                  ElementsAre(a->SessionID, SessionOf(starts[0].pid, 2), a->SessionID));
    } else {
      ASSERT_EQ(starts.size(), 2u);
      EXPECT_EQ(h->SessionID, SessionOf(starts[1].pid, 1));
      EXPECT_EQ(h->Generation, 3u);
    }
  }
}

// The agent of a conversation dies between two of its calls: the next call
// restarts its worker (and no other) and is told that the session went with
// the agent, nothing being prompted; the one after answers in a new session.
TEST_F(ACPBridgeTest, AgentDeadBetweenCallsIsRestartedForTheNextCall) {
  auto b = NewPool(2);
  Sync(*b, "conv");
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  ::kill(static_cast<pid_t>(starts[0].pid), SIGKILL);
  ASSERT_TRUE(acptest::WaitGone(starts[0].pid, 5s));

  auto lost = WholeTurn(*b, base::Context::Background(), "[[fake: chunk=again]]", "auto", "conv");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(),
            "agent session lost: its agent was restarted (acp process exited)");
  EXPECT_FALSE(b->sessionHandle("conv"));
  EXPECT_EQ(Count("session/prompt"), 1);
  starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(b->workers()[0]->Generation(), 3u) << "reset and started again";
  EXPECT_EQ(b->workers()[1]->Generation(), 0u);

  EXPECT_EQ(Sync(*b, "conv", "auto", "[[fake: chunk=again]]"), "again");
  auto h = b->sessionHandle("conv");
  ASSERT_TRUE(h);
  starts = Starts();
  const auto& start = h->WorkerIndex == 0 ? starts.at(1) : starts.back();
  EXPECT_EQ(h->SessionID, SessionOf(start.pid, 1));
  EXPECT_EQ(h->Generation, b->workers()[static_cast<std::size_t>(h->WorkerIndex)]->Generation());
}

// At most kACPMaxSessions keys are remembered; the least recently used one
// (stored or looked up) is the one forgotten.
TEST_F(ACPBridgeTest, SessionMapKeepsTheMostRecentlyUsedKeys) {
  auto b = NewPool(1);
  const auto& w = b->workers()[0];
  for (std::size_t i = 0; i < kACPMaxSessions; ++i) {
    b->storeSession("k" + std::to_string(i), "auto", w, "s-" + std::to_string(i), w->Generation());
  }
  EXPECT_EQ(b->sessionCount(), kACPMaxSessions);
  // A lookup counts as a use.
  auto target = b->resolveSession("k0", "auto");
  EXPECT_EQ(target.sessionID, "s-0");
  EXPECT_EQ(target.worker, std::optional<std::size_t>(0));

  b->storeSession("extra", "auto", w, "s-extra", w->Generation());
  b->storeSession("k2", "auto", w, "s-2b", w->Generation());  // a store of a known key counts too
  b->storeSession("extra2", "auto", w, "s-extra2", w->Generation());
  EXPECT_EQ(b->sessionCount(), kACPMaxSessions);
  EXPECT_TRUE(b->sessionHandle("k0"));
  EXPECT_FALSE(b->sessionHandle("k1"));
  EXPECT_EQ(b->sessionHandle("k2")->SessionID, "s-2b");
  EXPECT_FALSE(b->sessionHandle("k3"));
  EXPECT_TRUE(b->sessionHandle("k4"));
  EXPECT_TRUE(b->sessionHandle("extra"));
  EXPECT_TRUE(b->sessionHandle("extra2"));

  // With the map full, every call costs about the same as with it empty:
  // neither a lookup nor a store walks it.
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < 2 * kACPMaxSessions; ++i) {
    const std::string key = "k" + std::to_string(4 + i % (kACPMaxSessions - 4));
    (void)b->resolveSession(key, "auto");
    b->storeSession(key, "auto", w, "s", w->Generation());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(b->sessionCount(), kACPMaxSessions);
}

// The sweep goes by last use: an old key that was used again recently stays
// while a younger key that was not goes.
TEST_F(ACPBridgeTest, SweepGoesByLastUse) {
  auto b = NewPool(1);
  const auto& w = b->workers()[0];
  b->storeSession("a", "auto", w, "s-a", w->Generation());
  clock_->Advance(10min);
  b->storeSession("b", "auto", w, "s-b", w->Generation());
  clock_->Advance(10min);
  EXPECT_EQ(b->resolveSession("a", "auto").sessionID, "s-a");
  clock_->Advance(21min);  // "a" was used 21 minutes ago, "b" 31
  b->storeSession("c", "auto", w, "s-c", w->Generation());
  EXPECT_TRUE(b->sessionHandle("a"));
  EXPECT_FALSE(b->sessionHandle("b"));
  EXPECT_TRUE(b->sessionHandle("c"));
  EXPECT_EQ(b->sessionCount(), 2u);
}

TEST_F(ACPBridgeTest, ListModelsAndCheckHealthAnswerWhileEveryWorkerIsBusy) {
  auto b = NewPool(2);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<ExecuteStreams> busy;
  for (const char* key : {"a", "b"}) {
    busy.push_back(b->Execute(ctx, "[[fake: chunk=busy; stall]]", "auto", key));
    auto item = busy.back().output.Recv();
    ASSERT_TRUE(item);
  }
  auto [limited, stop] = base::WithTimeout(base::Context::Background(), 5s);
  base::ScopedCancel release(stop);
  EXPECT_FALSE(b->CheckHealth(limited));
  auto models = b->ListModels(limited);
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_THAT(*models, Contains("gpt-5"));
  EXPECT_FALSE(limited.Ended());
  cancel();
  for (auto& s : busy) Drain(s);
}

TEST_F(ACPBridgeTest, ListModelsAndCheckHealthReportFailures) {
  auto b = NewPool(1, dir_ + "/missing-agent");
  base::Error health = b->CheckHealth(base::Context::Background());
  ASSERT_TRUE(health);
  EXPECT_THAT(health.message(), ::testing::StartsWith("health check: "));
  auto models = b->ListModels(base::Context::Background());
  ASSERT_FALSE(models);
  EXPECT_THAT(models.error().message(), ::testing::StartsWith("list models: "));
}

}  // namespace
}  // namespace quorvane::bridge
