// The chat completions endpoint with the real per-call transport and the
// stand-in agent: what the client sees when the agent cannot start, and
// that a client leaving mid-stream kills the agent and removes its workspace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/json.h"
#include "bridge/bridge.h"
#include "support/fake_agent_record.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// Runs the chat endpoint end to end with a real child process as the agent, and takes what that
// process writes to a record file as evidence of what it did. The fixture points FAKE_AGENT_RECORD
// into its own directory before a test starts a server, because the agent inherits the
// environment. Tests build the server with Start, send a request, and read the agent's pid and
// working directory through Records where they need them. Cleanup may finish after the client has
// its answer, so it is polled for with Eventually.
class ChatWithAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvane-chat-agent-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    record_ = (dir_ / "record.jsonl").string();
    record_env_.emplace("FAKE_AGENT_RECORD", record_.c_str());
  }
  void TearDown() override {
    record_env_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<TestServer> Start(const std::string& agent) {
    TestServer::Options o;
    o.cfg.Timeout = 60;
    o.bridge = bridge::NewBridge(agent, base::DefaultLogger(), false, true, 2, 60s);
    return std::make_unique<TestServer>(std::move(o));
  }

  // An unreadable record fails the test without stopping it and yields an empty list, so callers
  // assert the size before they index.
  std::vector<FakeAgentInvocation> Records() {
    auto r = ReadFakeAgentRecord(record_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<FakeAgentInvocation>{};
  }

  std::filesystem::path dir_;
  std::string record_;
  std::optional<ScopedEnv> record_env_;
};

std::string StreamBody(const std::string& content) {
  std::string body = R"({"stream":true,"messages":[{"role":"user","content":)";
  base::json::AppendString(body, content);
  return body + "}]}";
}

// Waits (bounded) for a condition the service reaches on its own.
template <class F>
bool Eventually(F f) {
  // 1000 tries with 10 ms sleeps bound the wait at about ten seconds plus the time f takes; the
  // call after the loop still sees a change made during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST_F(ChatWithAgent, AgentThatCannotStartIsAnErrorInsideTheStream) {
  auto srv = Start((dir_ / "no-such-agent").string());
  HttpResponse r = srv->Fetch("POST", "/v1/chat/completions", {}, StreamBody("hi"));
  EXPECT_EQ(r.status, 200);
  // Role chunk, then the error chunk with the start error, then [DONE].
  const std::string roleStart = "data: {\"id\":\"chatcmpl-";
  ASSERT_EQ(r.body.rfind(roleStart, 0), 0u) << r.body;
  const std::size_t err = r.body.find("data: {\"id\":\"error\"");
  ASSERT_NE(err, std::string::npos) << r.body;
  // Searching from err keeps a match in an earlier chunk from satisfying the check.
  EXPECT_NE(r.body.find("\"content\":\"start command: ", err), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"error\":{\"message\":\"start command: ", err), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
  EXPECT_EQ(r.body.find("\"usage\""), std::string::npos);
}

TEST_F(ChatWithAgent, StreamedReplyFromTheAgent) {
  auto srv = Start(FakeAgentPath());
  HttpResponse r = srv->Fetch("POST", "/v1/chat/completions", {},
                              StreamBody("[[fake: reply=Hello world; pieces=3; mode=cumulative]]"));
  ASSERT_EQ(r.status, 200);
  std::string text;
  // 11 is the length of the searched key with its opening quote, so pos lands on the text, which
  // runs to the next quote. That holds because this reply contains no escaped quote.
  for (std::size_t pos = 0; (pos = r.body.find("\"content\":\"", pos)) != std::string::npos;) {
    pos += 11;
    text += r.body.substr(pos, r.body.find('"', pos) - pos);
  }
  EXPECT_EQ(text, "Hello world");
  EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n"));
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  // The call's workspace is gone once the reply has ended.
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(recs[0].cwd); }));
}

TEST_F(ChatWithAgent, ClientLeavingMidStreamKillsTheAgentAndRemovesItsWorkspace) {
  auto srv = Start(FakeAgentPath());
  HttpClient client(srv->port());
  ASSERT_TRUE(client.Send("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                          StreamBody("[[fake: reply=first words; hang]]")));
  HttpResponse head = client.ReadHead();
  ASSERT_EQ(head.status, 200);
  std::string seen;
  // The words may be split over several parts, so the search runs over everything received so far.
  while (seen.find("first words") == std::string::npos) {
    auto part = client.ReadBodyPart();
    ASSERT_TRUE(part) << client.error();
    seen += *part;
  }
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  const int pid = recs[0].pid;
  const std::string workspace = recs[0].cwd;
  // Without these checks before the close, an agent that had already exited by itself would pass
  // the test.
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_TRUE(std::filesystem::exists(workspace));
  EXPECT_EQ(recs[0].OptionValue("--workspace"), workspace);

  client.Close();
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(pid); })) << "agent " << pid << " still runs";
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(workspace); })) << workspace;
}

}  // namespace
}  // namespace quorvane::testing
