// One ACP worker over the real stand-in agent process: the channel, the
// start and its handshake, session creation, reset and the prompt turn.
#include "bridge/acp_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "acp_test_support.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "base/timer.h"
#include "bridge/cli_bridge.h"
#include "support/captured_log.h"
#include "support/fake_agent_record.h"

namespace quorvane::bridge {
namespace {

using namespace std::chrono_literals;
using acptest::Pieces;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr base::Duration kTimeout = 10s;
// The wait for the answer to a cancelled prompt, shortened for the tests.
constexpr base::Duration kGrace = 300ms;

// Holds a worker's request lock for the *Locked operations of a test.
class Locked {
 public:
  explicit Locked(std::shared_ptr<acpWorker> w) : w_(std::move(w)) { w_->lockRequest(); }
  ~Locked() { w_->unlockRequest(); }
  acpWorker* operator->() const { return w_.get(); }

 private:
  std::shared_ptr<acpWorker> w_;
};

class ACPWorkerTest : public acptest::AgentFixture {
 protected:
  std::shared_ptr<acpWorker> NewWorker(base::Duration timeout = kTimeout, bool chatOnly = false,
                                       const std::string& agent = "") {
    auto w = acpWorker::newACPWorker(agent.empty() ? Agent() : agent, base::DefaultLogger(),
                                     chatOnly, timeout);
    w->setCancelGrace(kGrace);
    workers_.push_back(w);
    return w;
  }

  // A worker's reader keeps it, its process and its workspace alive until
  // a reset, so every worker is reset here.
  void ReleaseAgents() override {
    for (const auto& w : workers_) {
      w->lockRequest();
      w->resetLocked();
      w->unlockRequest();
    }
    workers_.clear();
  }

  struct TurnResult {
    base::Result<std::string> session;
    std::vector<std::string> pieces;
  };
  TurnResult Run(const std::shared_ptr<acpWorker>& w, const std::string& prompt,
                 const std::string& model = "auto", const std::string& session = "",
                 const base::Context& ctx = base::Context::Background()) {
    auto pieces = std::make_shared<Pieces>();
    auto r = w->run(ctx, prompt, model, session,
                    [pieces](const base::Context&, const std::string& s) { pieces->Add(s); });
    return {std::move(r), pieces->Get()};
  }

  // Runs fn on a task of its own. When it has not returned within limit,
  // every agent is killed, so that a turn stuck for good shows as a failure
  // instead of a test that never ends.
  template <class F>
  auto Guarded(std::chrono::milliseconds limit, F fn) {
    auto done = std::async(std::launch::async, std::move(fn));
    if (done.wait_for(limit) == std::future_status::timeout) {
      ADD_FAILURE() << "no return within " << limit.count() << " ms; killing the agents";
      for (const auto& s : Starts()) ::kill(static_cast<pid_t>(s.pid), SIGKILL);
    }
    return done.get();
  }

  std::vector<std::shared_ptr<acpWorker>> workers_;
};

TEST_F(ACPWorkerTest, HandshakeSessionAndPromptAreSentInOrderWithExactParams) {
  auto w = NewWorker();
  EXPECT_EQ(w->Generation(), 0u);
  auto first = Run(w, "[[fake: chunk=hi]] please answer");
  ASSERT_TRUE(first.session) << first.session.error().message();
  EXPECT_THAT(first.pieces, ElementsAre("hi"));
  EXPECT_EQ(w->Generation(), 1u);

  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(starts[0].args.size(), 3u);
  const std::string ws = starts[0].args[1];
  EXPECT_THAT(starts[0].args, ElementsAre("--workspace", ws, "acp"));
  EXPECT_EQ(starts[0].cwd, ws);
  const std::string sess = SessionOf(starts[0].pid, 1);
  EXPECT_EQ(*first.session, sess);

  // The same session continues: no "session/new", ids go on, and the agent
  // remembers the script of the first prompt.
  auto second = Run(w, "again", "auto", sess);
  ASSERT_TRUE(second.session) << second.session.error().message();
  EXPECT_EQ(*second.session, sess);
  EXPECT_THAT(second.pieces, ElementsAre("hi"));
  EXPECT_EQ(w->Generation(), 1u);

  std::vector<std::string> lines;
  for (auto& e : Received()) lines.push_back(e.msg);
  EXPECT_THAT(
      lines,
      ElementsAre(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"promptCapabilities":{"text":true},"terminal":false},"clientInfo":{"name":"quorvane","version":"0.2.0"},"protocolVersion":1}})",
          R"({"jsonrpc":"2.0","id":2,"method":"authenticate","params":{"methodId":"cursor_login"}})",
          R"({"jsonrpc":"2.0","id":3,"method":"session/new","params":{"cwd":")" + ws +
              R"(","mcpServers":[]}})",
          R"({"jsonrpc":"2.0","id":4,"method":"session/set_mode","params":{"modeId":"ask","sessionId":")" +
              sess + R"("}})",
          R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"prompt":[{"text":"[[fake: chunk=hi]] please answer","type":"text"}],"sessionId":")" +
              sess + R"("}})",
          R"({"jsonrpc":"2.0","id":6,"method":"session/prompt","params":{"prompt":[{"text":"again","type":"text"}],"sessionId":")" +
              sess + R"("}})"));
}

TEST_F(ACPWorkerTest, ModelNamesDecideArgumentsAndAChangeRestarts) {
  // Every step after the first asks to continue the session of the step
  // before it.
  struct Step {
    std::string model;
    std::vector<std::string> wantModelArgs;  // of the process serving the step
    std::uint64_t wantGeneration;
    int wantStarts;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"auto spellings share one process",
       {{"default", {}, 1, 1}, {"  ", {}, 1, 1}, {"auto", {}, 1, 1}}},
      {"a named model is passed and kept",
       {{"claude-4.5-sonnet", {"--model", "claude-4.5-sonnet"}, 1, 1},
        {" claude-4.5-sonnet ", {"--model", "claude-4.5-sonnet"}, 1, 1}}},
      {"another model resets and restarts",
       {{"claude-4.5-sonnet", {"--model", "claude-4.5-sonnet"}, 1, 1},
        {"gpt-5", {"--model", "gpt-5"}, 3, 2},
        {"", {}, 5, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto w = NewWorker();
    std::string lastWorkspace;
    std::string session;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("model \"" + s.model + "\"");
      const std::size_t startsBefore = Starts().size();
      auto r = Run(w, "hello", s.model, session);
      ASSERT_TRUE(r.session) << r.session.error().message();
      EXPECT_EQ(w->Generation(), s.wantGeneration);
      auto starts = Starts();
      ASSERT_EQ(static_cast<int>(starts.size()), s.wantStarts);
      const auto& start = starts.back();
      // A restart ignores the session it was given: the new process makes
      // one and run returns its id. Otherwise the given session goes on.
      if (session.empty() || starts.size() > startsBefore) {
        EXPECT_EQ(*r.session, SessionOf(start.pid, 1));
        EXPECT_NE(*r.session, session);
      } else {
        EXPECT_EQ(*r.session, session);
      }
      session = *r.session;
      std::vector<std::string> want{"--workspace", start.args.at(1)};
      want.insert(want.end(), s.wantModelArgs.begin(), s.wantModelArgs.end());
      want.push_back("acp");
      EXPECT_EQ(start.args, want);
      if (!lastWorkspace.empty() && lastWorkspace != start.args[1]) {
        EXPECT_FALSE(std::filesystem::exists(lastWorkspace)) << "old workspace left behind";
      }
      EXPECT_TRUE(std::filesystem::is_directory(start.args[1]));
      lastWorkspace = start.args[1];
      // Every process's first request is "initialize" with id 1.
      auto recv = Received(start.pid);
      ASSERT_FALSE(recv.empty());
      EXPECT_EQ(recv[0].method, "initialize");
      EXPECT_EQ(recv[0].id, 1);
    }
  }
}

TEST_F(ACPWorkerTest, RepliesAndSkippedLines) {
  // "test/ping" is the third request of the process (after the handshake): id 3.
  struct Case {
    const char* name;
    std::string action;  // the stand-in agent's action for "test/ping"
    std::string wantResult;
    std::string wantErr;  // empty: none
  };
  const Case cases[] = {
      {"null result counts as present", R"({"result":null})", "null", ""},
      {"error reply carries the message only", R"({"error":"Session not found"})", "",
       "Session not found"},
      {"result and error both delivered", R"({"result":{"partial":true},"error":"both"})",
       R"({"partial":true})", "both"},
      {"blank, non-JSON, string-id and foreign lines are skipped",
       R"({"before":["","   \t","not json at all","{\"jsonrpc\":\"2.0\",\"id\":\"3\",\"result\":{\"from\":\"string id\"}}","{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{\"from\":\"unknown id\"}}","{\"jsonrpc\":\"2.0\",\"id\":3}","[1,2,3]"],"result":{"from":"the reply"}})",
       R"({"from":"the reply"})", ""},
      {"clean end of output while waiting", R"({"exit":0})", "", "acp process exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(R"({"test/ping":)" + c.action + "}");
    auto w = NewWorker();
    Locked l(w);
    ASSERT_FALSE(l->ensureStartedLocked(base::Context::Background(), "auto"));
    acpResponse r = l->sendRequestLocked(base::Context::Background(), "test/ping", std::nullopt);
    EXPECT_EQ(r.result, c.wantResult);
    EXPECT_EQ(r.err.message(), c.wantErr);
    l->resetLocked();
  }
}

// A reply whose wait has ended is dropped: the next request gets its own.
TEST_F(ACPWorkerTest, LateReplyIsDroppedAndTheNextRequestGetsItsOwn) {
  struct Case {
    const char* name;
    base::Duration limit;  // of the caller's context; the worker's timeout is 1s
    int replyAfterMs;      // of the slow request
    std::string wantErr;
  };
  const Case cases[] = {
      {"after the timeout", 10s, 1500, "acp test/slow timed out after 1s"},
      {"after the caller's deadline", 200ms, 600, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(R"({"test/slow":{"sleep":)" + std::to_string(c.replyAfterMs) +
           R"(,"result":{"from":"slow"}},"test/next":{"result":{"from":"next"}}})");
    auto w = NewWorker(1s);
    Locked l(w);
    ASSERT_FALSE(l->ensureStartedLocked(base::Context::Background(), "auto"));
    {
      auto [ctx, stop] = base::WithTimeout(base::Context::Background(), c.limit);
      base::ScopedCancel release(stop);
      acpResponse slow = l->sendRequestLocked(ctx, "test/slow", std::nullopt);
      EXPECT_EQ(slow.err.message(), c.wantErr);
      EXPECT_EQ(slow.result, "");
    }
    // Sent before the slow reply arrives; the agent answers it after that.
    acpResponse next = l->sendRequestLocked(base::Context::Background(), "test/next", std::nullopt);
    EXPECT_FALSE(next.err) << next.err.message();
    EXPECT_EQ(next.result, R"({"from":"next"})");
    EXPECT_TRUE(l->runningLocked());
    EXPECT_EQ(w->Generation(), 1u);
    auto starts = Starts();
    ASSERT_FALSE(starts.empty());
    std::vector<std::optional<std::int64_t>> ids;
    for (auto& e : Received(starts.back().pid)) ids.push_back(e.id);
    EXPECT_THAT(ids, ElementsAre(1, 2, 3, 4));
    l->resetLocked();
  }
}

// Any result of the handshake requests, null included, is a success.
TEST_F(ACPWorkerTest, HandshakeRepliesWithAnyResultCountAsSuccess) {
  for (const char* script :
       {R"({"initialize":{"result":null}})", R"({"initialize":{"result":"odd"}})",
        R"({"initialize":{"result":[]},"authenticate":{"result":null}})"}) {
    SCOPED_TRACE(script);
    Script(script);
    auto w = NewWorker();
    auto r = Run(w, "[[fake: chunk=ok]]");
    ASSERT_TRUE(r.session) << r.session.error().message();
    EXPECT_THAT(r.pieces, ElementsAre("ok"));
    EXPECT_EQ(w->Generation(), 1u);
    auto starts = Starts();
    ASSERT_FALSE(starts.empty());
    EXPECT_THAT(Methods(starts.back().pid), ElementsAre("initialize", "authenticate", "session/new",
                                                        "session/set_mode", "session/prompt"));
  }
}

TEST_F(ACPWorkerTest, RequestWithoutProcessFailsAndUsesNoId) {
  auto w = NewWorker();
  Locked l(w);
  EXPECT_EQ(
      l->sendRequestLocked(base::Context::Background(), "test/ping", std::nullopt).err.message(),
      "acp stdin unavailable");
  ASSERT_FALSE(l->ensureStartedLocked(base::Context::Background(), "auto"));
  l->resetLocked();
  EXPECT_EQ(
      l->sendRequestLocked(base::Context::Background(), "test/ping", std::nullopt).err.message(),
      "acp stdin unavailable");
  ASSERT_FALSE(l->ensureStartedLocked(base::Context::Background(), "auto"));
  EXPECT_EQ(
      l->sendRequestLocked(base::Context::Background(), "test/ping", std::nullopt).err.message(),
      "Method not found: test/ping");
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  std::vector<std::optional<std::int64_t>> ids;
  for (auto& e : Received(starts[1].pid)) ids.push_back(e.id);
  EXPECT_THAT(ids, ElementsAre(1, 2, 3));
  l->resetLocked();
}

TEST_F(ACPWorkerTest, LongestLineIsReadAndOneByteMoreFailsTheWaitingRequest) {
  const std::size_t limit = kMaxACPLine;
  ASSERT_EQ(limit, kMaxStreamJSONLine) << "as on the CLI transport";
  struct Case {
    std::size_t lineBytes;
    bool wantOk;
  };
  for (const Case c : {Case{limit, true}, Case{limit + 1, false}}) {
    SCOPED_TRACE(c.lineBytes);
    auto w = NewWorker();
    auto r = Run(w, "[[fake: long_line=" + std::to_string(c.lineBytes) + "]]");
    if (c.wantOk) {
      ASSERT_TRUE(r.session) << r.session.error().message();
      ASSERT_EQ(r.pieces.size(), 1u);
      EXPECT_GT(r.pieces[0].size(), limit - 200);
      EXPECT_EQ(r.pieces[0].find_first_not_of('x'), std::string::npos);
      EXPECT_EQ(w->Generation(), 1u);
    } else {
      ASSERT_FALSE(r.session);
      EXPECT_EQ(r.session.error().message(),
                "read acp output: line too long (the limit is 33554432 bytes with the line feed)");
      bool found = false;
      for (base::Error e = r.session.error(); e; e = e.Unwrap())
        found |= e.SameAs(base::LineTooLongError());
      EXPECT_TRUE(found) << "the line-too-long error is in the chain";
      EXPECT_TRUE(r.pieces.empty());
      EXPECT_EQ(w->Generation(), 2u) << "the failed prompt resets the worker";
    }
  }
}

TEST_F(ACPWorkerTest, FailedWaitsOfATurn) {
  // Each resets the worker: started (generation 1), then reset (2).
  struct Case {
    const char* name;
    std::string script;
    std::string prompt;
    std::string wantErr;
  };
  const Case cases[] = {
      {"prompt timeout in duration notation, cancel ignored", "", "[[fake: stall]]",
       "acp session/prompt timed out after 1s"},
      {"initialize timeout", R"({"initialize":{"stall":true}})", "hi",
       "initialize: acp initialize timed out after 1s"},
      {"agent error reply to the prompt, unchanged", "",
       "[[fake: chunk=partial; error=model overloaded]]", "model overloaded"},
      {"agent exits during the prompt", "", "[[fake: exit=0]]", "acp process exited"},
      {"session/new null", R"({"session/new":{"result":null}})", "hi",
       "session/new invalid response: null"},
      {"session/new without sessionId", R"({"session/new":{"result":{"id":"x"}}})", "hi",
       R"(session/new invalid response: {"id":"x"})"},
      {"session/new with an empty sessionId", R"({"session/new":{"result":{"sessionId":""}}})",
       "hi", R"(session/new invalid response: {"sessionId":""})"},
      {"session/new error", R"({"session/new":{"error":"no sessions today"}})", "hi",
       "session/new: no sessions today"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script.empty()) {
      NoScript();
    } else {
      Script(c.script);
    }
    auto w = NewWorker(1s);
    auto r = Run(w, c.prompt);
    ASSERT_FALSE(r.session);
    EXPECT_EQ(r.session.error().message(), c.wantErr);
    EXPECT_EQ(w->Generation(), 2u);
    Locked l(w);
    EXPECT_FALSE(l->runningLocked());
    EXPECT_TRUE(l->workspaceLocked().empty());
  }
}

// Whatever ends the handshake early, the caller going included, leaves no
// half-started process: the worker is reset, and the next turn starts a
// fresh one that goes through the whole handshake.
TEST_F(ACPWorkerTest, FailedHandshakeResetsAndTheNextTurnStartsAfresh) {
  struct Case {
    const char* name;
    std::string script;
    base::Duration callerLimit;  // zero: none
    std::string wantErr;
  };
  const Case cases[] = {
      {"initialize error", R"({"initialize":{"error":"no init"}})", {}, "initialize: no init"},
      {"caller gone during initialize", R"({"initialize":{"stall":true}})", 200ms,
       "initialize: context deadline exceeded"},
      {"authenticate error", R"({"authenticate":{"error":"denied"}})", {}, "authenticate: denied"},
      {"caller gone during authenticate", R"({"authenticate":{"stall":true}})", 200ms,
       "authenticate: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Script(c.script);
    auto w = NewWorker();
    base::Result<std::string> first;
    if (c.callerLimit > base::Duration::zero()) {
      auto [ctx, stop] = base::WithTimeout(base::Context::Background(), c.callerLimit);
      base::ScopedCancel release(stop);
      first = Run(w, "hi", "auto", "", ctx).session;
    } else {
      first = Run(w, "hi").session;
    }
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), c.wantErr);
    EXPECT_EQ(w->Generation(), 2u) << "started, then reset";
    auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(acptest::WaitGone(starts[0].pid, 2s)) << "the half-started agent is gone";
    EXPECT_FALSE(std::filesystem::exists(starts[0].args.at(1)));
    {
      Locked l(w);
      EXPECT_FALSE(l->runningLocked());
      EXPECT_TRUE(l->workspaceLocked().empty());
    }

    NoScript();
    auto second = Run(w, "[[fake: chunk=back]]");
    ASSERT_TRUE(second.session) << second.session.error().message();
    EXPECT_THAT(second.pieces, ElementsAre("back"));
    EXPECT_EQ(w->Generation(), 3u);
    starts = Starts();
    ASSERT_EQ(starts.size(), 2u);
    std::vector<std::optional<std::int64_t>> ids;
    for (auto& e : Received(starts[1].pid)) ids.push_back(e.id);
    EXPECT_THAT(Methods(starts[1].pid), ElementsAre("initialize", "authenticate", "session/new",
                                                    "session/set_mode", "session/prompt"));
    EXPECT_THAT(ids, ElementsAre(1, 2, 3, 4, 5));
  }
}

TEST_F(ACPWorkerTest, MissingExecutableFailsTheStartWithoutProcess) {
  auto w = NewWorker(kTimeout, false, dir_ + "/no-such-agent");
  auto r = Run(w, "hi");
  ASSERT_FALSE(r.session);
  EXPECT_THAT(r.session.error().message(), StartsWith("start acp: "));
  EXPECT_EQ(w->Generation(), 0u);
  Locked l(w);
  EXPECT_FALSE(l->runningLocked());
  // Prepared: the workspace stays for the next start, until a reset.
  const std::string ws = l->workspaceLocked();
  EXPECT_TRUE(std::filesystem::is_directory(ws));
  l->resetLocked();
  EXPECT_FALSE(std::filesystem::exists(ws));
  EXPECT_EQ(w->Generation(), 1u);
}

// A process without its reader would be recorded with nobody reading its
// output or raising its done signal: the start fails and resets instead.
TEST_F(ACPWorkerTest, ReaderThatCannotStartFailsTheTurnAndResets) {
  auto w = NewWorker();
  base::Result<std::string> r;
  {
    acptest::ThreadStartFailure noThreads;
    if (!noThreads.Active()) GTEST_SKIP() << "thread starts cannot be made to fail here";
    r = w->run(base::Context::Background(), "hi", "auto", "", nullptr);
  }
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("start task: "));
  EXPECT_EQ(w->Generation(), 2u) << "started, then reset";
  // The process may be killed before it records its start; what counts is
  // that it is gone and reaped: this test process has no child left.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
  EXPECT_EQ(errno, ECHILD);
  {
    Locked l(w);
    EXPECT_FALSE(l->runningLocked());
    EXPECT_TRUE(l->workspaceLocked().empty());
  }

  // Threads start again: the next turn starts a fresh process.
  auto again = Run(w, "[[fake: chunk=back]]");
  ASSERT_TRUE(again.session) << again.session.error().message();
  EXPECT_THAT(again.pieces, ElementsAre("back"));
  EXPECT_EQ(w->Generation(), 3u);
}

// A caller that goes during the prompt costs the other sessions of the worker
// nothing when the agent answers "session/cancel": the worker, its process and
// the other session stay. Only an agent that ignores it is reset, after the
// grace, and the other session's next turn is told it went with the agent.
TEST_F(ACPWorkerTest, CallerGoneDuringThePromptCancelsTheTurn) {
  struct Case {
    const char* name;
    std::string prompt;  // of the turn whose caller goes after its first piece
    bool wantKept;
    // Long where the answer must end the wait, so that a loaded machine
    // cannot pass it; short where the whole grace is waited out.
    base::Duration grace;
  };
  const Case cases[] = {
      {"cancel honoured", "[[fake: chunk=a; until_cancel]]", true, 10s},
      {"updates after the cancel go nowhere",
       "[[fake: chunk=a; cancel_chunk=late; cancel_chunk=later; until_cancel]]", true, 10s},
      {"cancel ignored", "[[fake: chunk=a; stall]]", false, 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const int threadsBefore = acptest::ThreadCount();
    auto w = NewWorker();
    w->setCancelGrace(c.grace);
    // Another conversation on the same worker, which must survive.
    auto other = Run(w, "[[fake: chunk=first]]");
    ASSERT_TRUE(other.session) << other.session.error().message();

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Pieces pieces;
    const auto t0 = std::chrono::steady_clock::now();
    // The first piece proves the prompt is being answered; then the caller goes.
    auto r = w->run(ctx, c.prompt, "auto", "",
                    [&pieces, cancel = cancel](const base::Context&, const std::string& s) {
                      pieces.Add(s);
                      cancel();
                    });
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context canceled");
    EXPECT_THAT(pieces.Get(), ElementsAre("a"));

    auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    const std::int64_t pid = starts[0].pid;
    // The agent was asked to cancel exactly that turn.
    std::vector<std::string> cancels;
    for (auto& e : Received(pid)) {
      if (e.method == "session/cancel") cancels.push_back(e.msg);
    }
    EXPECT_THAT(
        cancels,
        ElementsAre(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" +
                    SessionOf(pid, 2) + R"("}})"));

    auto next = Run(w, "[[fake: chunk=second]]", "auto", *other.session);
    if (c.wantKept) {
      ASSERT_TRUE(next.session) << next.session.error().message();
      EXPECT_THAT(next.pieces, ElementsAre("second"));
      EXPECT_LT(took, c.grace) << "the answer ends the wait";
      EXPECT_EQ(w->Generation(), 1u);
      EXPECT_TRUE(testing::ProcessAlive(static_cast<int>(pid)));
      EXPECT_EQ(*next.session, *other.session) << "the other conversation goes on";
      EXPECT_EQ(Starts().size(), 1u);
    } else {
      // The other conversation went with the agent, and its next turn says so.
      ASSERT_FALSE(next.session);
      EXPECT_EQ(next.session.error().message(),
                "agent session lost: its agent was restarted (a cancelled turn went unanswered)");
      EXPECT_GE(took, c.grace);
      EXPECT_LT(took, c.grace + 1s);
      EXPECT_EQ(w->Generation(), 3u) << "reset, then started again";
      EXPECT_FALSE(testing::ProcessAlive(static_cast<int>(pid)));
      EXPECT_FALSE(std::filesystem::exists(starts[0].args[1]));
      auto fresh = Run(w, "[[fake: chunk=second]]");
      ASSERT_TRUE(fresh.session) << fresh.session.error().message();
      EXPECT_THAT(fresh.pieces, ElementsAre("second"));
      starts = Starts();
      ASSERT_EQ(starts.size(), 2u);
      EXPECT_EQ(*fresh.session, SessionOf(starts[1].pid, 1)) << "a new session on the new process";
      auto recv = Received(starts[1].pid);
      ASSERT_FALSE(recv.empty());
      EXPECT_EQ(recv[0].id, 1);
    }
    ReleaseAgents();
    EXPECT_EQ(acptest::ThreadCount(), threadsBefore) << "no reader task left";
  }
}

// A session kept by a caller while the worker was reset and started again
// (by other turns, while the caller waited for the worker) belongs to a
// process that is gone: it is not sent to the new one, nor replaced by a new
// session there; the turn fails, telling why the session went.
TEST_F(ACPWorkerTest, SessionOfAnEarlierProcessIsNotContinued) {
  struct Case {
    const char* name;
    base::Error why;  // given to the reset
    std::string wantErr;
  };
  const Case cases[] = {
      {"a reset that says why", base::Error::New("for the test"),
       "agent session lost: its agent was restarted (for the test)"},
      {"a reset that does not", base::Error(), "agent session lost: its agent was restarted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto w = NewWorker();
    std::uint64_t generation = 0;
    auto first = w->run(base::Context::Background(), "[[fake: chunk=one]]", "auto", "", nullptr,
                        &generation);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(generation, 1u);
    {
      Locked l(w);
      l->resetLocked(c.why);
    }
    EXPECT_EQ(w->endOf(1).message(), c.why.message());
    ASSERT_TRUE(Run(w, "[[fake: chunk=other]]").session);
    ASSERT_EQ(w->Generation(), 3u);

    Pieces pieces;
    auto again = w->run(
        base::Context::Background(), "[[fake: chunk=two]]", "auto", *first,
        [&pieces](const base::Context&, const std::string& s) { pieces.Add(s); }, &generation);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), c.wantErr);
    EXPECT_TRUE(pieces.Get().empty());
    EXPECT_EQ(generation, 1u) << "told of no session";
    EXPECT_EQ(Count("session/prompt"), 2) << "nothing sent for the lost session";
    EXPECT_EQ(Starts().size(), 2u);
    EXPECT_EQ(w->Generation(), 3u) << "the agent that runs is kept";
  }
}

// While the service stops, a turn that ends is not cancelled and waited for:
// the worker is reset at once, whatever the grace.
TEST_F(ACPWorkerTest, TurnEndedByTheServiceStoppingResetsAtOnce) {
  auto w = NewWorker();
  w->setCancelGrace(5s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const auto t0 = std::chrono::steady_clock::now();
  auto r = w->run(ctx, "[[fake: chunk=a; until_cancel]]", "auto", "",
                  [cancel = cancel](const base::Context&, const std::string&) {
                    cancel(base::ShuttingDownError());
                  });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrorKind::ShuttingDown)) << r.error().message();
  EXPECT_EQ(w->Generation(), 2u);
  EXPECT_EQ(Count("session/cancel"), 0);
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(acptest::WaitGone(starts[0].pid, 2s));
}

// The worker's own time limit cancels the turn as well; an agent that
// answers the cancel keeps the worker.
TEST_F(ACPWorkerTest, PromptTimeLimitCancelsTheTurnAndAnAnsweringAgentKeepsTheWorker) {
  auto w = NewWorker(500ms);
  auto r = Run(w, "[[fake: chunk=a; until_cancel]]");
  ASSERT_FALSE(r.session);
  EXPECT_EQ(r.session.error().message(), "acp session/prompt timed out after 500ms");
  EXPECT_EQ(w->Generation(), 1u);
  EXPECT_EQ(Count("session/cancel"), 1);
  auto again = Run(w, "[[fake: chunk=b]]");
  ASSERT_TRUE(again.session) << again.session.error().message();
  EXPECT_THAT(again.pieces, ElementsAre("b"));
  EXPECT_EQ(Starts().size(), 1u);
}

// An agent that has gone between two turns (killed, exited on its own, or
// its output lost to a line over the limit) is noticed when the next turn
// starts: that turn resets the worker and starts a fresh process, instead of
// writing to a dead pipe or waiting for a reply nobody reads. The session it
// continued went with the old process, which the turn is told (and why),
// rather than being answered in a new session that knows nothing of it; a
// new session then runs on the fresh process.
TEST_F(ACPWorkerTest, AgentGoneBetweenTurnsIsReplacedByTheNextTurn) {
  struct Case {
    const char* name;
    std::string firstPrompt;
    bool killFromOutside;
    std::string wantCause;
  };
  const Case cases[] = {
      {"killed", "[[fake: chunk=one]]", true, "acp process exited"},
      {"exits after its reply", "[[fake: chunk=one; after_reply_exit=0]]", false,
       "acp process exited"},
      {"a line over the limit after its reply",
       "[[fake: chunk=one; after_reply_long_line=33554433]]", false,
       "read acp output: line too long (the limit is 33554432 bytes with the line feed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const int threadsBefore = acptest::ThreadCount();
    auto w = NewWorker();
    auto first = Run(w, c.firstPrompt);
    ASSERT_TRUE(first.session) << first.session.error().message();
    EXPECT_THAT(first.pieces, ElementsAre("one"));
    auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    if (c.killFromOutside) ::kill(static_cast<pid_t>(starts[0].pid), SIGKILL);
    ASSERT_TRUE(acptest::WaitGone(starts[0].pid, 5s));

    const auto t0 = std::chrono::steady_clock::now();
    auto second = Run(w, "[[fake: chunk=two]]", "auto", *first.session);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_FALSE(second.session);
    EXPECT_TRUE(isSessionLost(second.session.error()));
    EXPECT_EQ(second.session.error().message(),
              "agent session lost: its agent was restarted (" + c.wantCause + ")");
    EXPECT_TRUE(second.pieces.empty());
    EXPECT_EQ(w->Generation(), 3u) << "reset and started again";
    starts = Starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(starts[0].args.at(1))) << "the old workspace is gone";
    EXPECT_THAT(Methods(starts[1].pid), ElementsAre("initialize", "authenticate"))
        << "nothing of the lost session is sent to the fresh agent";

    auto third = Run(w, "[[fake: chunk=three]]");
    ASSERT_TRUE(third.session) << third.session.error().message();
    EXPECT_THAT(third.pieces, ElementsAre("three"));
    EXPECT_EQ(*third.session, SessionOf(starts[1].pid, 1));
    EXPECT_EQ(Starts().size(), 2u);
    EXPECT_THAT(Methods(starts[1].pid), ElementsAre("initialize", "authenticate", "session/new",
                                                    "session/set_mode", "session/prompt"));
    ReleaseAgents();
    EXPECT_EQ(acptest::ThreadCount(), threadsBefore) << "no reader task left";
  }
}

// An agent that exits and leaves a helper holding its output open: the
// reader stops at the exit, so the waiting request fails at once and the
// agent counts as gone.
TEST_F(ACPWorkerTest, HelperHoldingTheOutputDoesNotHoldTheReader) {
  Script(R"({"test/ping":{"hold_stdout":5,"exit":0}})");
  auto w = NewWorker();
  Locked l(w);
  ASSERT_FALSE(l->ensureStartedLocked(base::Context::Background(), "auto"));
  const auto t0 = std::chrono::steady_clock::now();
  acpResponse r = l->sendRequestLocked(base::Context::Background(), "test/ping", std::nullopt);
  EXPECT_EQ(r.err.message(), "acp process exited");
  EXPECT_FALSE(r.replied);
  EXPECT_TRUE(l->agentGoneLocked());
  l->resetLocked();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(w->Generation(), 2u);
}

// The agent floods the service with requests and stops reading its input:
// the reader blocks writing a reply, holding the write lock, so after the
// prompt's timeout not even "session/cancel" can be written. The grace still
// ends the process, and the reset returns.
TEST_F(ACPWorkerTest, ResetIsNotHeldUpByAReplyThatCannotBeWritten) {
  auto w = NewWorker(1s);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = Guarded(10s, [&] { return Run(w, "[[fake: flood_requests=5000; stop_reading]]"); });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s + kGrace + 1s);
  ASSERT_FALSE(r.session);
  EXPECT_EQ(r.session.error().message(), "acp session/prompt timed out after 1s");
  EXPECT_EQ(w->Generation(), 2u);
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(testing::ProcessAlive(static_cast<int>(starts[0].pid)));
  EXPECT_FALSE(std::filesystem::exists(starts[0].args.at(1)));

  auto again = Run(w, "[[fake: chunk=back]]");
  ASSERT_TRUE(again.session) << again.session.error().message();
  EXPECT_THAT(again.pieces, ElementsAre("back"));
}

// A prompt larger than the pipe holds, to an agent that has stopped reading:
// the write has no time limit of its own, but it ends with the caller.
TEST_F(ACPWorkerTest, PromptWriteThatCannotFinishEndsWithTheContext) {
  const std::string prompt(4 << 20, 'p');
  struct Case {
    const char* name;
    bool deadline;  // else cancelled
    int flood;      // requests the agent sends before it stops reading
    base::ErrorKind wantKind;
  };
  const Case cases[] = {
      {"cancelled", false, 0, base::ErrorKind::Canceled},
      {"deadline passed", true, 0, base::ErrorKind::DeadlineExceeded},
      // The reader's replies fill the pipe too: one of the two writers holds
      // writeMu blocked in its write, the other waits for it.
      {"the reader is stuck as well", false, 5000, base::ErrorKind::Canceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(R"({"session/new":{"result":{"sessionId":"s-1"},"flood_requests":)" +
           std::to_string(c.flood) + R"(,"stop_reading":true}})");
    auto w = NewWorker();
    auto [ctx, cancel] = c.deadline ? base::WithTimeout(base::Context::Background(), 200ms)
                                    : base::WithCancel(base::Context::Background());
    base::ScopedCancel release(cancel);
    base::Timer later(200ms);
    base::Registration cancelLater;
    if (!c.deadline) cancelLater = later.Fired().OnRaise([cancel = cancel] { cancel(); });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Guarded(10s, [&, ctx = ctx] { return Run(w, prompt, "auto", "", ctx); });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    ASSERT_FALSE(r.session);
    EXPECT_TRUE(r.session.error().Is(c.wantKind)) << r.session.error().message();
    EXPECT_EQ(w->Generation(), 2u) << "reset as for any cancellation of the prompt";
    auto starts = Starts();
    ASSERT_FALSE(starts.empty());
    EXPECT_FALSE(testing::ProcessAlive(static_cast<int>(starts.back().pid)));

    NoScript();
    auto again = Run(w, "[[fake: chunk=back]]");
    ASSERT_TRUE(again.session) << again.session.error().message();
    EXPECT_THAT(again.pieces, ElementsAre("back"));
  }
}

TEST_F(ACPWorkerTest, AgentRequestsGetFixedRepliesAndOnlyMessageTextReachesTheSink) {
  auto w = NewWorker();
  auto r = Run(
      w,
      acptest::FakeBlock({
          {"thought", "thinking hard"},
          {"tool_call", "read secrets"},
          {"permission", ""},
          {"request_echo", R"(cursor/create_plan {"plan":"step one"})"},
          {"request_echo", R"(cursor/ask_question {"options":[{"id":"opt-a"},{"id":"opt-b"}]})"},
          {"request_echo", R"(cursor/ask_question {"options":[{"id":7}]})"},
          {"request_nowait", R"(fs/read_text_file {"path":"/etc/hosts"})"},
          {"raw", R"({"jsonrpc":"2.0","method":"session/request_permission","params":{}})"},
          {"raw", R"({"jsonrpc":"2.0","id":"77","method":"cursor/create_plan","params":{}})"},
          {"raw", R"({"jsonrpc":"2.0","method":"cursor/create_plan","params":{}})"},
          {"raw",
           R"({"jsonrpc":"2.0","id":50,"method":"session/update","params":{"update":{"content":"with id"}}})"},
          {"request_echo", R"(cursor/update_todos {"todos":[]})"},
          {"chunk", "done"},
      }));
  ASSERT_TRUE(r.session) << r.session.error().message();
  EXPECT_THAT(
      r.pieces,
      ElementsAre(R"(permission: {"outcome":{"optionId":"reject-once","outcome":"selected"}})",
                  R"(cursor/create_plan: {"approved":true})",
                  R"(cursor/ask_question: {"selectedId":"opt-a"})",
                  R"(cursor/ask_question: {"selectedId":""})", "with id", "cursor/update_todos: {}",
                  "done"));

  // What the service wrote for the agent's requests (ids 1000 on): a reply for
  // each of these, none for the file request (1004), and nothing for messages
  // without a numeric id.
  std::vector<std::string> replies;
  for (auto& e : Received()) {
    if (e.method.empty()) replies.push_back(e.msg);
  }
  EXPECT_THAT(
      replies,
      ElementsAre(
          R"({"id":1000,"jsonrpc":"2.0","result":{"outcome":{"optionId":"reject-once","outcome":"selected"}}})",
          R"({"id":1001,"jsonrpc":"2.0","result":{"approved":true}})",
          R"({"id":1002,"jsonrpc":"2.0","result":{"selectedId":"opt-a"}})",
          R"({"id":1003,"jsonrpc":"2.0","result":{"selectedId":""}})",
          R"({"id":1005,"jsonrpc":"2.0","result":{}})"));
}

// Updates that carry no text, in every shape, never reach the sink.
TEST_F(ACPWorkerTest, UpdatesWithoutTextNeverCallTheSink) {
  auto w = NewWorker();
  auto r = Run(
      w,
      acptest::FakeBlock({
          {"chunk", "a"},
          {"update",
           R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})"},
          {"update", R"({"sessionUpdate":"agent_message_chunk","content":"")"},
          {"update", R"({"content":{"text":""}})"},
          {"update",
           R"({"sessionUpdate":"agent_message_chunk","content":[{"text":""},{"content":{"text":""}},"",7]})"},
          {"update", R"({"sessionUpdate":"agent_message_chunk"})"},
          {"update", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image"}})"},
          {"chunk", "b"},
      }));
  ASSERT_TRUE(r.session) << r.session.error().message();
  EXPECT_THAT(r.pieces, ElementsAre("a", "b"));
}

TEST_F(ACPWorkerTest, PiecesReadTogetherReachTheSinkTogetherAndBeforeTheTurnEnds) {
  auto w = NewWorker();
  // The sink's calls in order: a piece, or "" for a flush.
  auto events = std::make_shared<Pieces>();
  acpSink sink([events](const base::Context&, const std::string& s) { events->Add(s); },
               [events](const base::Context&) { events->Add(""); });
  // The stand-in writes the 300 updates and its reply in one write: the
  // reader reads the reply together with the last pieces.
  auto r = w->run(base::Context::Background(), "[[fake: burst=300]]", "auto", "", sink);
  ASSERT_TRUE(r) << r.error().message();
  const std::vector<std::string> got = events->Get();
  std::vector<std::string> pieces;
  std::copy_if(got.begin(), got.end(), std::back_inserter(pieces),
               [](const std::string& e) { return !e.empty(); });
  ASSERT_EQ(pieces.size(), 300u);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_EQ(pieces[i], std::string(1, static_cast<char>('0' + i % 10))) << i;
  }
  // Nothing was still held back when the turn ended.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "");
  // The pieces of one read went on together: far fewer flushes than pieces.
  const auto flushes = std::count(got.begin(), got.end(), "");
  EXPECT_LT(flushes, 30);
}

TEST_F(ACPWorkerTest, SinkIsNeverCalledAfterItsTurnHasReturned) {
  auto w = NewWorker();
  std::vector<std::pair<std::string, std::string>> steps{{"chunk", "in turn"}};
  for (int i = 0; i < 50; ++i) steps.push_back({"after_reply", "late"});
  const std::string prompt = acptest::FakeBlock(steps);
  std::string session;
  // Each turn is followed by pieces the agent sends after its reply; they
  // race with the end of the turn, so several turns make a leak likely to show.
  for (int turn = 0; turn < 30; ++turn) {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto lateCalls = std::make_shared<std::atomic<int>>(0);
    auto r = w->run(base::Context::Background(), prompt, "auto", session,
                    [returned, lateCalls](const base::Context&, const std::string&) {
                      // Slow enough that a late piece is still in flight while
                      // the turn ends; a call that ends after run has returned
                      // (or starts after it) counts as late.
                      std::this_thread::sleep_for(300us);
                      if (returned->load()) lateCalls->fetch_add(1);
                    });
    returned->store(true);
    ASSERT_TRUE(r) << r.error().message();
    session = *r;
    // The next turn begins after the reader has dealt with every late piece
    // of this one (they precede the next reply), so this count is final
    // once the next turn has returned.
    auto next = Run(w, "[[fake: chunk=probe]]", "auto", session);
    ASSERT_TRUE(next.session) << next.session.error().message();
    EXPECT_EQ(next.pieces.back(), "probe");
    EXPECT_EQ(lateCalls->load(), 0) << "turn " << turn;
  }
}

// A reset kills the agent and waits for its reader, which stops at the
// agent's exit: a helper of the agent that keeps the output open does not
// hold it up.
TEST_F(ACPWorkerTest, ResetIsNotHeldUpByTheAgentsOutput) {
  struct Case {
    const char* name;
    std::string action;  // of "test/ping"
  };
  const Case cases[] = {
      {"process already exited", R"({"exit":0})"},
      {"output held open by a child of a live agent", R"({"hold_stdout":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(R"({"test/ping":)" + c.action + "}");
    auto w = NewWorker();
    Locked l(w);
    ASSERT_FALSE(l->ensureStartedLocked(base::Context::Background(), "auto"));
    (void)l->sendRequestLocked(base::Context::Background(), "test/ping", std::nullopt);
    const std::string ws = l->workspaceLocked();
    const auto before = std::chrono::steady_clock::now();
    l->resetLocked();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_FALSE(std::filesystem::exists(ws));
    EXPECT_EQ(w->Generation(), 2u);
  }
}

TEST_F(ACPWorkerTest, IdleResetOnlyMovesTheGeneration) {
  auto w = NewWorker();
  Locked l(w);
  l->resetLocked();
  EXPECT_EQ(w->Generation(), 1u);
  EXPECT_FALSE(l->runningLocked());
  EXPECT_TRUE(l->workspaceLocked().empty());
}

TEST_F(ACPWorkerTest, WorkspaceKindAndEnvironment) {
  // Lives across the fixture's resets below.
  const testing::ScopedEnv mark("QV_ACP_TEST_MARK", "kept");
  struct Case {
    bool chatOnly;
    const char* namePrefix;
  };
  for (const Case c : {Case{false, "cursor-acp-worker-"}, Case{true, "quorvane-ws-"}}) {
    SCOPED_TRACE(c.chatOnly);
    TearDown();
    SetUp();
    env_.Set("CURSOR_CONFIG_DIR", "/service/own/config");
    auto w = NewWorker(kTimeout, c.chatOnly);
    auto r = Run(w, "hi");
    ASSERT_TRUE(r.session) << r.session.error().message();
    auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    const std::string ws = starts[0].args.at(1);
    EXPECT_THAT(std::filesystem::path(ws).filename().string(), StartsWith(c.namePrefix));
    EXPECT_EQ(starts[0].cwd, ws);
    EXPECT_EQ(starts[0].env.at("QV_ACP_TEST_MARK"), "kept");
    EXPECT_EQ(starts[0].env.at("CURSOR_CONFIG_DIR"),
              c.chatOnly ? ws + "/.cursor" : std::string("/service/own/config"));
    if (c.chatOnly) {
      EXPECT_TRUE(std::filesystem::exists(ws + "/.cursor/cli-config.json"));
    } else {
      EXPECT_EQ(std::filesystem::status(ws).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all);
      EXPECT_TRUE(std::filesystem::is_empty(ws));
    }
    Locked l(w);
    l->resetLocked();
    EXPECT_FALSE(std::filesystem::exists(ws));
  }
}

// The stand-in agent's own scripting, which the other tests rely on.
TEST_F(ACPWorkerTest, StandInAgentRunsTheLastDirectiveBlockOfThePrompt) {
  struct Case {
    const char* name;
    std::string defaults;  // FAKE_AGENT_DIRECTIVES
    std::string prompt;
    std::vector<std::string> wantPieces;
    std::string wantErr;
  };
  const Case cases[] = {
      {"earlier messages' blocks do not run again",
       "",
       "User: [[fake: chunk=a]]\nAssistant: a\nUser: [[fake: chunk=b; chunk=\\sc]]",
       {"b", " c"},
       ""},
      {"reply in pieces, keys of the --print form",
       "",
       "[[fake: reply=abcd; pieces=2; mode=cumulative]]",
       {"ab", "cd"},
       ""},
      {"defaults when the prompt has no block",
       "reply=xyz; pieces=3",
       "plain question",
       {"x", "y", "z"},
       ""},
      {"the prompt's block wins over the defaults",
       "reply=xyz",
       "[[fake: chunk=own]]",
       {"own"},
       ""},
      {"unknown keys fail the prompt",
       "",
       "[[fake: chunk=a; nonsense]]",
       {"a"},
       "fake agent: unknown directive key \"nonsense\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("FAKE_AGENT_DIRECTIVES", c.defaults.empty() ? nullptr : c.defaults.c_str());
    auto w = NewWorker();
    auto r = Run(w, c.prompt);
    EXPECT_EQ(r.pieces, c.wantPieces);
    EXPECT_EQ(r.session ? std::string() : r.session.error().message(), c.wantErr);
  }
}

TEST_F(ACPWorkerTest, DebugLogLinesOfATurn) {
  auto lines = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto previous = base::DefaultLogger();
  base::SetDefaultLogger(std::make_shared<base::Logger>(
      [lines, mu](std::string_view l) {
        std::lock_guard g(*mu);
        lines->emplace_back(l);
      },
      base::Level::Debug));
  auto w = NewWorker();
  auto first = Run(w, "hi", "auto");
  ASSERT_TRUE(first.session) << first.session.error().message();
  ASSERT_TRUE(Run(w, "hi", "auto", *first.session).session);
  ASSERT_TRUE(Run(w, "hi", "gpt-5", *first.session).session);
  base::SetDefaultLogger(previous);

  // An elapsed value in duration notation: one unit below a second.
  const std::regex elapsed(R"(^[0-9]+(\.[0-9]+)?(ns|µs|ms|s)$)");
  std::vector<std::string> got;
  for (const std::string& l : *lines) {
    // Drop the time member; elapsed values vary.
    std::string rest = l.substr(l.find(" level=") + 1);
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    if (auto e = rest.find(" elapsed="); e != std::string::npos) {
      const std::string value = rest.substr(e + 9);
      EXPECT_TRUE(std::regex_match(value, elapsed)) << value;
      rest = rest.substr(0, e) + " elapsed=*";
    }
    got.push_back(rest);
  }
  EXPECT_THAT(
      got,
      ElementsAre(R"(level=DEBUG msg="acp: ensureStarted" model=auto elapsed=*)",
                  R"(level=DEBUG msg="acp: session created" elapsed=*)",
                  R"(level=DEBUG msg="acp: sending prompt" newSession=true elapsed=*)",
                  R"(level=DEBUG msg="acp: prompt complete" elapsed=*)",
                  R"(level=DEBUG msg="acp: ensureStarted" model=auto elapsed=*)",
                  R"(level=DEBUG msg="acp: sending prompt" newSession=false elapsed=*)",
                  R"(level=DEBUG msg="acp: prompt complete" elapsed=*)",
                  R"(level=DEBUG msg="acp: model changed, restarting worker" from=auto to=gpt-5)",
                  R"(level=DEBUG msg="acp: ensureStarted" model=gpt-5 elapsed=*)",
                  R"(level=DEBUG msg="acp: session created" elapsed=*)",
                  R"(level=DEBUG msg="acp: sending prompt" newSession=true elapsed=*)",
                  R"(level=DEBUG msg="acp: prompt complete" elapsed=*)"));
}

// The agent's warning that its sessions cannot be made read-only.
constexpr const char* kNoAskMode =
    "acp: agent offers no ask mode; sessions run in its default mode";

// The warning lines of a captured log that say so.
std::vector<std::string> NoAskModeWarnings(const std::string& log) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find(kNoAskMode) != std::string::npos)
      out.push_back(line.substr(line.find(" level=") + 1));
    at = end + 1;
  }
  return out;
}

// A new session is put in the agent's read-only mode "ask" before its first
// prompt; a continued one is not set again. An agent that offers no such mode
// is warned about, and the prompt goes on in its default mode.
TEST_F(ACPWorkerTest, NewSessionIsSetToAskModeBeforeItsFirstPrompt) {
  struct Case {
    const char* name;
    std::string modes;  // the "modes" of the session/new reply; empty: the real agent's
    bool wantSetMode;
    std::string wantMode;                    // as the prompt's "mode" step shows it
    std::optional<std::string> wantOffered;  // of the warning; none: no warning
  };
  const Case cases[] = {
      {"agent, plan and ask offered", "", true, "ask", std::nullopt},
      {"already in ask",
       R"({"currentModeId":"ask","availableModes":[{"id":"agent"},{"id":"ask"}]})", false, "ask",
       std::nullopt},
      {"no modes", "null", false, "agent", ""},
      {"no ask among them",
       R"({"currentModeId":"agent","availableModes":[{"id":"agent","name":"Agent"},{"id":"plan","name":"Plan"}]})",
       false, "agent", "agent,plan"},
      {"entries without a string id do not count",
       R"({"currentModeId":"agent","availableModes":["ask",{"name":"ask"},{"id":7},{"id":"plan"}]})",
       false, "agent", "plan"},
      {"modes that are not an object", R"(["ask"])", false, "agent", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (!c.modes.empty()) Script(R"({"session/new":{"modes":)" + c.modes + "}}");
    testing::CapturedLog log;
    auto w = NewWorker();
    auto first = Run(w, "[[fake: mode]]");
    ASSERT_TRUE(first.session) << first.session.error().message();
    EXPECT_THAT(first.pieces, ElementsAre("mode: " + c.wantMode));
    auto again = Run(w, "[[fake: mode]]", "auto", *first.session);
    ASSERT_TRUE(again.session) << again.session.error().message();
    EXPECT_EQ(*again.session, *first.session);
    EXPECT_THAT(again.pieces, ElementsAre("mode: " + c.wantMode));

    auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    std::vector<std::string> want{"initialize", "authenticate", "session/new"};
    if (c.wantSetMode) want.push_back("session/set_mode");
    want.insert(want.end(), {"session/prompt", "session/prompt"});
    EXPECT_EQ(Methods(starts[0].pid), want);
    for (auto& e : Received()) {
      if (e.method != "session/set_mode") continue;
      EXPECT_EQ(
          e.msg,
          R"({"jsonrpc":"2.0","id":4,"method":"session/set_mode","params":{"modeId":"ask","sessionId":")" +
              *first.session + R"("}})");
    }
    std::vector<std::string> wantWarnings;
    if (c.wantOffered) {
      wantWarnings.push_back(
          base::Logger::FormatRecord(base::Level::Warn, kNoAskMode, {{"offered", *c.wantOffered}}));
    }
    EXPECT_EQ(NoAskModeWarnings(log.text()), wantWarnings);
  }
}

TEST_F(ACPWorkerTest, NoAskModeIsWarnedOncePerAgentProcess) {
  Script(R"({"session/new":{"modes":null}})");
  testing::CapturedLog log;
  auto w = NewWorker();
  // Two new sessions on the first process, one on the next.
  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    if (turn == 2) {
      Locked l(w);
      l->resetLocked();
    }
    auto r = Run(w, "[[fake: mode]]");
    ASSERT_TRUE(r.session) << r.session.error().message();
    EXPECT_THAT(r.pieces, ElementsAre("mode: agent"));
  }
  EXPECT_EQ(Starts().size(), 2u);
  EXPECT_EQ(Count("session/new"), 3);
  EXPECT_EQ(Count("session/set_mode"), 0);
  EXPECT_EQ(NoAskModeWarnings(log.text()).size(), 2u);
}

// A session whose mode cannot be set is never prompted and never returned:
// the turn fails with the cause, and the next turn makes a new session. An
// agent that answered (or whose caller went first) keeps the worker; one
// that did not answer is replaced.
TEST_F(ACPWorkerTest, FailedSetModeFailsTheTurnAndDropsTheSession) {
  struct Case {
    const char* name;
    std::string action;  // of "session/set_mode"
    base::Duration timeout;
    base::Duration callerLimit;  // zero: none
    std::string wantErr;
    bool wantKept;
  };
  const Case cases[] = {
      {"refused",
       R"({"error":"mode refused","once":true})",
       kTimeout,
       {},
       "session/set_mode: mode refused",
       true},
      {"caller gone first", R"({"stall":true,"once":true})", kTimeout, 200ms,
       "session/set_mode: context deadline exceeded", true},
      {"agent exits", R"({"exit":3})", kTimeout, {}, "session/set_mode: acp process exited", false},
      {"not answered in time",
       R"({"stall":true})",
       1s,
       {},
       "session/set_mode: acp session/set_mode timed out after 1s",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Script(R"({"session/set_mode":)" + c.action + "}");
    auto w = NewWorker(c.timeout);
    TurnResult failed;
    if (c.callerLimit > base::Duration::zero()) {
      auto [ctx, stop] = base::WithTimeout(base::Context::Background(), c.callerLimit);
      base::ScopedCancel release(stop);
      failed = Run(w, "[[fake: chunk=never]]", "auto", "", ctx);
    } else {
      failed = Run(w, "[[fake: chunk=never]]");
    }
    ASSERT_FALSE(failed.session);
    EXPECT_EQ(failed.session.error().message(), c.wantErr);
    EXPECT_TRUE(failed.pieces.empty());
    EXPECT_EQ(Count("session/prompt"), 0) << "the session was never prompted";
    EXPECT_EQ(w->Generation(), c.wantKept ? 1u : 2u);
    const std::int64_t firstPid = Starts().at(0).pid;

    NoScript();
    auto next = Run(w, "[[fake: mode]]");
    ASSERT_TRUE(next.session) << next.session.error().message();
    EXPECT_THAT(next.pieces, ElementsAre("mode: ask"));
    EXPECT_NE(*next.session, SessionOf(firstPid, 1));
    auto starts = Starts();
    ASSERT_EQ(starts.size(), c.wantKept ? 1u : 2u);
    EXPECT_EQ(*next.session, c.wantKept ? SessionOf(firstPid, 2) : SessionOf(starts[1].pid, 1));
    EXPECT_EQ(Count("session/set_mode"), 2);
  }
}

// The real agent numbers its own requests from 0: the reply to the first
// carries id 0, as the second carries 1, and refuses with reject-once.
TEST_F(ACPWorkerTest, AgentRequestsNumberedFromZeroAreAnsweredWithTheirIds) {
  auto w = NewWorker();
  auto r = Run(w, "[[fake: real_permission; real_permission]]");
  ASSERT_TRUE(r.session) << r.session.error().message();
  const std::string refused = R"({"outcome":{"optionId":"reject-once","outcome":"selected"}})";
  EXPECT_THAT(r.pieces, ElementsAre("permission: " + refused, "permission: " + refused));
  EXPECT_THAT(Replies(), ElementsAre(R"({"id":0,"jsonrpc":"2.0","result":)" + refused + "}",
                                     R"({"id":1,"jsonrpc":"2.0","result":)" + refused + "}"));
}

// Of what the real agent writes during a turn, only its answer chunks are
// text for the client: thoughts, tool calls and their output, plans, the
// command list and its permission requests are not.
TEST_F(ACPWorkerTest, OnlyTheAnswerOfARealAgentTurnReachesTheSink) {
  const std::string answer = "The file says hello; nothing more.";
  const std::string refused =
      R"({"id":0,"jsonrpc":"2.0","result":{"outcome":{"optionId":"reject-once","outcome":"selected"}}})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> steps;
    std::string wantText;
    std::vector<std::string> wantReplies;
  };
  const std::vector<Case> cases = {
      {"a whole turn", {{"real", answer}}, answer, {refused}},
      {"thoughts", {{"chunk", "a"}, {"thought", "hmm"}, {"chunk", "b"}}, "ab", {}},
      {"a tool call and its completed update",
       {{"chunk", "a"}, {"tool_call_update", ""}, {"chunk", "b"}},
       "ab",
       {}},
      {"a plan", {{"chunk", "a"}, {"plan", ""}, {"chunk", "b"}}, "ab", {}},
      {"the command list", {{"chunk", "a"}, {"commands", ""}, {"chunk", "b"}}, "ab", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto w = NewWorker();
    auto r = Run(w, acptest::FakeBlock(c.steps));
    ASSERT_TRUE(r.session) << r.session.error().message();
    std::string text;
    for (const auto& p : r.pieces) text += p;
    EXPECT_EQ(text, c.wantText);
    EXPECT_GT(r.pieces.size(), 1u) << "the answer came in pieces around the other updates";
    EXPECT_EQ(Replies(), c.wantReplies);
  }
}

}  // namespace
}  // namespace quorvane::bridge
