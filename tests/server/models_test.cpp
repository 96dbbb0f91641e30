// The model listing: the 300-second cache (with a clock the test moves) and
// the reply over the real server.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "server/models.h"
#include "support/fake_bridge.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using server::ModelCache;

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
  for (const Case c : {Case{10s, 1}, Case{299s, 1}, Case{300s, 2}, Case{301s, 2}}) {
    SCOPED_TRACE(c.gap.count());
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

TEST_F(ModelCacheTest, FailureLeavesTheCacheAsItWas) {
  bridge_.SetModels(base::Fail("list models: exit status 1"));
  auto first = List();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "list models: exit status 1");
  bridge_.SetModels(std::vector<std::string>{"auto"});
  ASSERT_TRUE(List());
  // A failed refresh of a stale list serves no stale list and tries again.
  now_ += 301s;
  bridge_.SetModels(base::Fail("list models: signal: killed"));
  EXPECT_FALSE(List());
  EXPECT_FALSE(List());
  EXPECT_EQ(bridge_.modelsCalls(), 4);
}

TEST_F(ModelCacheTest, ConcurrentRequestsShareOneAgentQuery) {
  bridge_.SetModels(std::vector<std::string>{"auto"}, 100ms);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([this] { EXPECT_TRUE(List()); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bridge_.modelsCalls(), 1);
}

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

}  // namespace
}  // namespace quorvane::testing
