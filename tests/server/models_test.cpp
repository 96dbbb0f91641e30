// The model listing: the 300-second cache, the 30-second memory of a failure
// and the one run shared by concurrent callers (with a clock the test
// moves), the reply over the real server, and, over the real transports with
// the stand-in agent, the listing's own limit, which holds no chat slot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "bridge/bridge.h"
#include "bridge/health.h"
#include "server/models.h"
#include "support/fake_agent_record.h"
#include "support/fake_bridge.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using server::ModelCache;

// Checks the model cache by itself against a fake bridge, then the /v1/models reply through a
// running server. The cache tests count how often the bridge is asked: a count that stays put
// means the cached list was served. Time passes only when a test adds to now_, which the cache
// reads through the function it was given. The listing tests use the cache of the whole process
// instead, so what one request stores can reach the next.
class ModelCacheTest : public ::testing::Test {
 protected:
  ModelCache cache_{[this] { return now_; }};
  ModelCache::Clock::time_point now_ = ModelCache::Clock::now();
  FakeBridge bridge_;

  base::Result<std::vector<std::string>> List() {
    return cache_.cachedListModels(base::Context::Background(), bridge_);
  }
};

TEST_F(ModelCacheTest, FreshForStrictlyLessThan300Seconds) {
  struct Case {
    std::chrono::seconds gap;
    int agentCalls;
  };
  // At 299 s the list is still served from the cache, and at exactly 300 s the bridge is asked a
  // second time.
  for (const Case c : {Case{10s, 1}, Case{299s, 1}, Case{300s, 2}, Case{301s, 2}}) {
    SCOPED_TRACE(c.gap.count());
    // Each case needs a new cache and bridge, since now_ keeps moving on from one case to the next
    // and the calls are counted from zero.
    ModelCache cache([this] { return now_; });
    FakeBridge br;
    br.SetModels(std::vector<std::string>{"auto", "gpt-5"});
    ASSERT_TRUE(cache.cachedListModels(base::Context::Background(), br));
    now_ += c.gap;
    auto second = cache.cachedListModels(base::Context::Background(), br);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (std::vector<std::string>{"auto", "gpt-5"}));
    EXPECT_EQ(br.modelsCalls(), c.agentCalls);
  }
}

TEST_F(ModelCacheTest, EmptyListIsNotCached) {
  bridge_.SetModels(std::vector<std::string>{});
  ASSERT_TRUE(List());
  ASSERT_TRUE(List());
  EXPECT_EQ(bridge_.modelsCalls(), 2);
}

// A failed listing is the answer for 30 seconds, without the agent being
// asked again; the list cached before it is left as it was, and a failed
// refresh of a stale list serves no stale list.
TEST_F(ModelCacheTest, AFailureIsRememberedForThirtySecondsAndLeavesTheCacheAsItWas) {
  struct Case {
    std::chrono::seconds gap;  // after the failure
    int agentCalls;            // the failure's and, past 30 s, the next one's
  };
  for (const Case c : {Case{0s, 1}, Case{10s, 1}, Case{29s, 1}, Case{30s, 2}, Case{31s, 2}}) {
    SCOPED_TRACE(c.gap.count());
    ModelCache cache([this] { return now_; });
    FakeBridge br;
    br.SetModels(base::Fail("list models: exit status 1"));
    auto first = cache.cachedListModels(base::Context::Background(), br);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "list models: exit status 1");
    br.SetModels(std::vector<std::string>{"auto"});
    now_ += c.gap;
    auto second = cache.cachedListModels(base::Context::Background(), br);
    EXPECT_EQ(br.modelsCalls(), c.agentCalls);
    if (c.agentCalls == 1) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message(), "list models: exit status 1");
    } else {
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(*second, std::vector<std::string>{"auto"});
    }
  }
  // A list, then a failed refresh once it is stale: the failure is the
  // answer (the stale list is not), and it is remembered.
  bridge_.SetModels(std::vector<std::string>{"auto"});
  ASSERT_TRUE(List());
  now_ += 301s;
  bridge_.SetModels(base::Fail("list models: signal: killed"));
  EXPECT_FALSE(List());
  EXPECT_FALSE(List());
  EXPECT_EQ(bridge_.modelsCalls(), 2);
  // Past the failure's 30 seconds the agent is asked again, and a success
  // ends the failure.
  now_ += 30s;
  bridge_.SetModels(std::vector<std::string>{"gpt-5"});
  auto again = List();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, std::vector<std::string>{"gpt-5"});
  EXPECT_TRUE(List());
  EXPECT_EQ(bridge_.modelsCalls(), 3);
}

TEST_F(ModelCacheTest, ConcurrentRequestsShareOneAgentQuery) {
  // The 100 ms delay keeps the first query running while the other threads arrive. Later ones find
  // the stored list, so the count is 1 either way.
  bridge_.SetModels(std::vector<std::string>{"auto"}, 100ms);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([this] { EXPECT_TRUE(List()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bridge_.modelsCalls(), 1);
}

// A caller whose context ends while it waits for the listing gives up at
// once. The listing ends with the caller that runs it: those still waiting
// then run their own, and a listing cut short that way is no failure to
// remember.
TEST_F(ModelCacheTest, ACallerThatLeavesEndsItsWait) {
  struct Case {
    const char* name;
    bool runnerLeaves;  // else the waiter
  };
  for (const Case c : {Case{"the waiter leaves", false}, Case{"the runner leaves", true}}) {
    SCOPED_TRACE(c.name);
    ModelCache cache([this] { return now_; });
    FakeBridge br;
    br.SetModels(std::vector<std::string>{"auto"}, 1h);
    auto [runnerCtx, runnerLeaves] = base::WithCancel(base::Context::Background());
    auto [waiterCtx, waiterLeaves] = base::WithCancel(base::Context::Background());
    std::promise<base::Result<std::vector<std::string>>> runner, waiter;
    std::thread r([&, ctx = runnerCtx] { runner.set_value(cache.cachedListModels(ctx, br)); });
    ASSERT_TRUE(br.WaitModelsCalls(1, 5s));
    std::thread w([&, ctx = waiterCtx] { waiter.set_value(cache.cachedListModels(ctx, br)); });
    auto runnerDone = runner.get_future();
    auto waiterDone = waiter.get_future();
    EXPECT_EQ(waiterDone.wait_for(100ms), std::future_status::timeout) << "it waits for the run";
    if (c.runnerLeaves) {
      br.SetModels(std::vector<std::string>{"auto"});
      runnerLeaves();
      ASSERT_EQ(runnerDone.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(runnerDone.get().error().message(), "list models: context canceled");
      ASSERT_EQ(waiterDone.wait_for(5s), std::future_status::ready);
      auto got = waiterDone.get();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, std::vector<std::string>{"auto"});
      EXPECT_EQ(br.modelsCalls(), 2) << "the waiter ran its own";
    } else {
      waiterLeaves();
      ASSERT_EQ(waiterDone.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(waiterDone.get().error().message(), "list models: context canceled");
      EXPECT_EQ(runnerDone.wait_for(100ms), std::future_status::timeout) << "the run goes on";
      runnerLeaves();
      ASSERT_EQ(runnerDone.wait_for(5s), std::future_status::ready);
      EXPECT_FALSE(runnerDone.get());
      // Not remembered: the next caller asks the agent.
      br.SetModels(std::vector<std::string>{"auto"});
      EXPECT_TRUE(cache.cachedListModels(base::Context::Background(), br));
      EXPECT_EQ(br.modelsCalls(), 2);
    }
    r.join();
    w.join();
  }
}

// Collects the ids in the order of the body and keeps repeats, so the comparison covers order and
// duplicates too.
std::vector<std::string> Ids(const std::string& body) {
  std::vector<std::string> ids;
  const std::regex re("\"id\":\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
       ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

TEST(ModelListing, AgentIdsThenTheirAliases) {
  struct Case {
    const char* name;
    std::vector<std::string> agent;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"aliases follow",
       {"auto", "claude-4.5-sonnet", "gpt-5"},
       {"auto", "claude-4.5-sonnet", "gpt-5", "claude-sonnet-4-5"}},
      {"no aliased ids", {"gpt-5", "auto"}, {"gpt-5", "auto"}},
      {"duplicates kept", {"gpt-5", "gpt-5"}, {"gpt-5", "gpt-5"}},
      {"nothing listed", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.fake().SetModels(c.agent);
    HttpResponse r = srv.Fetch("GET", "/v1/models");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Ids(r.body), c.listed);
    if (c.listed.empty()) {
      EXPECT_EQ(r.body, "{\"object\":\"list\",\"data\":[]}\n");
    }
    EXPECT_TRUE(std::regex_search(
        r.body,
        std::regex(
            R"(^\{"object":"list","data":\[(\{"id":"[^"]+","object":"model","created":[0-9]+,"owned_by":"cursor"\},?)*\]\}\n$)")))
        << r.body;
  }
}

TEST(ModelListing, AgentFailureIsInternalError) {
  TestServer srv;
  srv.fake().SetModels(base::Fail("list models: exit status 1"));
  HttpResponse r = srv.Fetch("GET", "/v1/models");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      "{\"error\":{\"message\":\"list models: exit status 1\",\"type\":\"internal_error\"}}\n");
}

// The stand-in agent with a record file of its own, and its "models" runs.
class ListingAgent {
 public:
  explicit ListingAgent(const char* mode) {
    std::string dir = (std::filesystem::temp_directory_path() / "qv-models-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    dir_ = dir;
    record_ = dir_ + "/record.jsonl";
    env_.Set("FAKE_AGENT_RECORD", record_.c_str());
    env_.Set("FAKE_AGENT_MODELS_MODE", mode);
  }
  // NOLINTNEXTLINE(bugprone-exception-escape): failing to read the record may as well end the run.
  ~ListingAgent() {
    // A listing a failed test left must not outlive it.
    for (int pid : ModelsPids()) {
      if (ProcessAlive(pid)) ::kill(pid, SIGKILL);
    }
    env_.Restore();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ListingAgent(const ListingAgent&) = delete;
  ListingAgent& operator=(const ListingAgent&) = delete;

  void SetMode(const char* mode) { env_.Set("FAKE_AGENT_MODELS_MODE", mode); }
  std::vector<int> ModelsPids() const {
    std::vector<int> pids;
    auto runs = ReadFakeAgentRecord(record_);
    if (!runs) return pids;
    for (const auto& run : *runs) {
      if (run.argv == std::vector<std::string>{"models"}) pids.push_back(run.pid);
    }
    return pids;
  }
  // Polls (every 10 ms, up to `limit`) until `n` listings have started.
  bool AwaitListings(std::size_t n, std::chrono::milliseconds limit = 5s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (ModelsPids().size() < n) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  ScopedEnvs env_;
  std::string dir_;
  std::string record_;
};

// Waits (polling every 10 ms, up to `limit`) until the process has gone.
bool AwaitGone(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (ProcessAlive(pid)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TestServer::Options AgentServer(bool acp) {
  TestServer::Options o;
  // One slot (CLI) or worker (ACP): a listing that held it would hold up
  // every chat.
  o.bridge = bridge::NewBridge(FakeAgentPath(), base::DefaultLogger(), acp, true, 1, 30s);
  return o;
}

const std::string kChat =
    R"({"model":"auto","messages":[{"role":"user","content":"[[fake: reply=served]]"}]})";

// An agent whose listing never ends: the listing is cut at its limit (5 s)
// and answered 500 naming it, and a chat on the service's one slot or worker
// is served meanwhile.
TEST(ModelListingWithAgent, AHangingListingEndsAtItsLimitAndHoldsNoChatSlot) {
  for (bool acp : {false, true}) {
    SCOPED_TRACE(acp ? "acp" : "cli");
    ListingAgent agent("hang");
    TestServer srv(AgentServer(acp));
    const auto t0 = std::chrono::steady_clock::now();
    auto listing = std::async(std::launch::async, [&] {
      HttpResponse r = srv.Fetch("GET", "/v1/models");
      return std::make_pair(r, std::chrono::steady_clock::now() - t0);
    });
    ASSERT_TRUE(agent.AwaitListings(1));
    HttpResponse chat =
        srv.Fetch("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, kChat);
    const auto chatDone = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(chat.status, 200) << chat.body;
    EXPECT_THAT(chat.body, ::testing::HasSubstr("served"));
    EXPECT_LT(chatDone, 2s) << "the chat waited for the listing";

    const auto [r, took] = listing.get();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body,
              "{\"error\":{\"message\":\"list models: no listing within 5s\",\"type\":\"internal_"
              "error\"}}\n");
    EXPECT_GE(took, bridge::kModelListLimit);
    EXPECT_LT(took, bridge::kModelListLimit + 1500ms);
    for (int pid : agent.ModelsPids()) EXPECT_TRUE(AwaitGone(pid, 2s)) << "listing " << pid;
  }
}

// A listing that fails is the answer of every listing request (and model
// lookup) for the next 30 seconds: the agent is asked once.
TEST(ModelListingWithAgent, AFailingListingRunsOnceForTheRequestsWithinThirtySeconds) {
  ListingAgent agent("fail");
  TestServer srv(AgentServer(false));
  const std::string want =
      "{\"error\":{\"message\":\"list models: exit status 1\",\"type\":\"internal_error\"}}\n";
  for (const char* target : {"/v1/models", "/v1/models", "/v1/models/gpt-5", "/v1/models"}) {
    SCOPED_TRACE(target);
    HttpResponse r = srv.Fetch("GET", target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, want);
  }
  EXPECT_EQ(agent.ModelsPids().size(), 1u);
}

// A client that leaves while its listing runs ends its wait, and with it the
// agent's listing; that is no failure to remember: the next request lists.
TEST(ModelListingWithAgent, AClientThatLeavesEndsItsWaitAndTheListing) {
  ListingAgent agent("hang");
  TestServer srv(AgentServer(false));
  {
    HttpClient c(srv.port());
    ASSERT_TRUE(c.Send("GET", "/v1/models"));
    ASSERT_TRUE(agent.AwaitListings(1));
    c.Close();
  }
  const auto left = std::chrono::steady_clock::now();
  const int pid = agent.ModelsPids().at(0);
  EXPECT_TRUE(AwaitGone(pid, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 1s) << "ended when its client left";
  agent.SetMode("ok");
  HttpResponse r = srv.Fetch("GET", "/v1/models");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Ids(r.body), ::testing::Contains("gpt-5"));
  EXPECT_EQ(agent.ModelsPids().size(), 2u);
}

}  // namespace
}  // namespace quorvane::testing
