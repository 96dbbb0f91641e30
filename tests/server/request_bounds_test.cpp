// What one request can make the service keep or start: the session key's
// length on every chat endpoint, and the agent's "--version" probe, which
// concurrent /health requests share.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bridge/bridge.h"
#include "bridge/health.h"
#include "support/fake_agent_record.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The same path may occur more than once with different bodies, since a plain and a streamed
// request to one endpoint are separate entries.
struct Endpoint {
  const char* path;
  std::string body;
};

// Three paths, each with a plain and a "stream":true body, make six entries. The list is built on
// the first call and lives until the program ends, so the returned reference stays good.
const std::vector<Endpoint>& ChatEndpoints() {
  static const std::vector<Endpoint> endpoints = {
      {"/v1/chat/completions", R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})"},
      {"/v1/chat/completions",
       R"({"model":"auto","stream":true,"messages":[{"role":"user","content":"hi"}]})"},
      {"/v1/messages",
       R"({"model":"auto","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})"},
      {"/v1/messages",
       R"({"model":"auto","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]})"},
      {"/v1/responses", R"({"model":"auto","input":"hi"})"},
      {"/v1/responses", R"({"model":"auto","stream":true,"input":"hi"})"},
  };
  return endpoints;
}

TEST(SessionKeyBound, LongerThan1024BytesIsRefusedOnEveryChatEndpoint) {
  struct Case {
    const char* name;
    std::string key;
    int status;
  };
  const std::vector<Case> cases = {
      {"1024 bytes", std::string(1024, 'k'), 200},
      {"1024 bytes with blanks around", "  " + std::string(1024, 'k') + "\t", 200},
      {"1025 bytes", std::string(1025, 'k'), 400},
      {"60 KB", std::string(60 * 1024, 'k'), 400},
  };
  TestServer ts;
  ts.fake().SetReply(std::string("hello"));
  int agentCalls = 0;
  for (const auto& e : ChatEndpoints()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(e.path) + " " + e.body.substr(0, 40) + ": " + c.name);
      HttpResponse r =
          ts.Fetch("POST", e.path,
                   {{"Content-Type", "application/json"}, {"X-Cursor-Session-ID", c.key}}, e.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 400) {
        EXPECT_EQ(r.body,
                  R"({"error":{"message":"X-Cursor-Session-ID must be at most 1024 bytes long",)"
                  R"("type":"invalid_request_error"}})"
                  "\n");
        EXPECT_FALSE(r.Has("X-Cursor-Session-ID"));
      } else {
        ++agentCalls;
        EXPECT_EQ(r.Header("X-Cursor-Session-ID"), std::string(1024, 'k'));
      }
    }
  }
  EXPECT_EQ(ts.fake().executeCalls(), agentCalls) << "no agent runs for a refused key";
}

// A record file of the stand-in agent in a directory of the test's own.
class AgentRecord {
 public:
  AgentRecord() {
    dir_ =
        std::filesystem::temp_directory_path() / ("quorvane-bounds-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "record.jsonl").string();
    env_.emplace("FAKE_AGENT_RECORD", path_.c_str());
  }
  // A record that cannot be read here ends the test run: a broken fixture.
  ~AgentRecord() {  // NOLINT(bugprone-exception-escape)
    // Probes that still run are killed first, because their process ids are known only from the
    // record file, which is deleted below.
    for (const auto& inv : Versions()) {
      if (ProcessAlive(inv.pid)) ::kill(inv.pid, SIGKILL);
    }
    env_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The "--version" runs recorded so far.
  std::vector<FakeAgentInvocation> Versions() const {
    // The file is read anew on each call, so a later call also sees later runs. A failed read
    // gives an empty list.
    std::vector<FakeAgentInvocation> out;
    auto all = ReadFakeAgentRecord(path_);
    if (!all) return out;
    for (auto& inv : *all) {
      if (inv.HasArg("--version")) out.push_back(std::move(inv));
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
  // Optional, so that the variable can be set once the path is known and taken back before the
  // directory is removed.
  std::optional<ScopedEnv> env_;
};

// Runs fn on n threads that start together.
void Together(int n, const std::function<void(int)>& fn) {
  base::Signal go;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest may be
    // references, as all threads are joined before this function returns.
    threads.emplace_back([&, i] {
      go.Wait();
      fn(i);
    });
  }
  go.Raise();
  for (auto& t : threads) t.join();
}

TEST(HealthProbe, ConcurrentAndRepeatedHealthRequestsShareOneProbe) {
  for (bool acp : {false, true}) {
    SCOPED_TRACE(acp ? "acp" : "cli");
    AgentRecord record;
    ScopedEnv slow("FAKE_AGENT_VERSION_DELAY", "400");
    TestServer::Options o;
    o.bridge = bridge::NewBridge(FakeAgentPath(), base::DefaultLogger(), acp, true, 1, 30s);
    TestServer ts(std::move(o));
    constexpr int kClients = 32;
    std::vector<HttpResponse> replies(kClients);
    Together(kClients,
             [&](int i) { replies[static_cast<std::size_t>(i)] = ts.Fetch("GET", "/health"); });
    for (const auto& r : replies) {
      EXPECT_EQ(r.status, 200);
      EXPECT_THAT(r.body, HasSubstr(R"("cursor_cli":"available")"));
    }
    EXPECT_EQ(record.Versions().size(), 1u);
    // A later request within five seconds of it is answered with it too.
    EXPECT_EQ(ts.Fetch("GET", "/health").status, 200);
    EXPECT_EQ(record.Versions().size(), 1u);
  }
}

TEST(HealthProbe, ProbeEndsWhenTheLastWaiterHasGone) {
  AgentRecord record;
  ScopedEnv hang("FAKE_AGENT_VERSION_MODE", "hang");
  const std::string agent = FakeAgentPath();
  // The two deadlines lie 700 ms apart, which leaves a window where one caller has given up and
  // the other still waits.
  auto shortWait = base::WithTimeout(base::Context::Background(), 200ms);
  auto longWait = base::WithTimeout(base::Context::Background(), 900ms);
  base::ScopedCancel releaseShort(shortWait.cancel), releaseLong(longWait.cancel);
  std::vector<base::Error> errs(2);
  base::Signal firstBack;
  std::thread longCaller([&] { errs[1] = bridge::checkAgentVersion(longWait.ctx, agent); });
  std::thread shortCaller([&] {
    errs[0] = bridge::checkAgentVersion(shortWait.ctx, agent);
    firstBack.Raise();
  });
  ASSERT_TRUE(firstBack.WaitFor(5s));
  // Read after the short caller's return at about 200 ms and before the long one's deadline at 900
  // ms.
  auto versions = record.Versions();
  ASSERT_EQ(versions.size(), 1u) << "both callers wait for one probe";
  EXPECT_TRUE(ProcessAlive(versions[0].pid)) << "another caller still waits for it";
  shortCaller.join();
  longCaller.join();
  for (const auto& e : errs) EXPECT_EQ(e.message(), "health check: context deadline exceeded");
  // Killed at once; reaped by its task right after.
  for (int i = 0; i < 100 && ProcessAlive(versions[0].pid); ++i) std::this_thread::sleep_for(10ms);
  // The loop above allows 100 pauses of 10 ms, about one second, for the process to disappear.
  EXPECT_FALSE(ProcessAlive(versions[0].pid));
  EXPECT_EQ(record.Versions().size(), 1u);
}

}  // namespace
}  // namespace quorvane::testing
