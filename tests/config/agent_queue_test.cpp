// The service binary's wait for an agent, set by its configuration:
// queue_timeout bounds the wait of a request for the agent (503 after it),
// and the ACP transport's agents start before the first request comes.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "config/service_process.h"
#include "config/test_files.h"
#include "support/http_client.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

const char* const kChat = "/v1/chat/completions";

std::string ChatBody(bool stream, const std::string& content) {
  std::string body = std::string(R"({"model":"auto","stream":)") + (stream ? "true" : "false") +
                     R"(,"messages":[{"role":"user","content":)";
  base::json::AppendString(body, content);
  return body + "}]}";
}

// Connects once the service listens (it logs its start just before).
std::unique_ptr<HttpClient> Connect(int port) {
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<HttpClient>(port);
    if (c->connected()) return c;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the service does not listen on " << port;
  return nullptr;
}

// Stops the service as a signal does, so that it ends its agents itself.
void Stop(Service& svc) {
  svc.Signal(SIGTERM);
  EXPECT_FALSE(svc.AwaitExit(10s));
}

TEST(AgentQueue, QueueTimeoutOfTheConfigurationAnswers503) {
  AgentConfig s("max_concurrent: 1\nqueue_timeout: 1\n");
  Service svc({"-c", s.config});
  ASSERT_TRUE(svc.WaitFor("Starting quorvane")) << svc.err();
  auto held = Connect(s.port);
  ASSERT_TRUE(held);
  held->Send("POST", kChat, {}, ChatBody(true, "[[fake: reply=started; hang]]"));
  ASSERT_EQ(held->ReadHead().status, 200);

  auto late = Connect(s.port);
  ASSERT_TRUE(late);
  const auto t0 = std::chrono::steady_clock::now();
  HttpResponse r = late->Do("POST", kChat, {}, ChatBody(false, "late"));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Header("Retry-After"), "5");
  EXPECT_NE(r.body.find(R"("message":"overloaded: waited 1s for an agent")"), std::string::npos)
      << r.body;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  held->Close();
  Stop(svc);
}

TEST(AgentQueue, TheACPAgentsStartBeforeTheFirstRequest) {
  TempDir dir;
  const std::string record = dir.str() + "/acp.jsonl";
  AgentConfig s("use_acp: true\nmax_concurrent: 2\n");
  Service svc({"-c", s.config, "--debug"}, EnvWith({{"FAKE_AGENT_ACP_RECORD", record}}));
  // Both agents are up with nobody asking.
  for (const char* worker : {"0", "1"}) {
    ASSERT_TRUE(svc.WaitFor(std::string(R"(msg="acp: agent warm" worker=)") + worker)) << svc.err();
  }
  auto c = Connect(s.port);
  ASSERT_TRUE(c);
  HttpResponse r = c->Do("POST", kChat, {}, ChatBody(false, "[[fake: chunk=ok]]"));
  EXPECT_EQ(r.status, 200) << r.body;
  int starts = 0;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    starts += line.find(R"("event":"start")") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(starts, 2) << "the request found an agent started";
  Stop(svc);
}

}  // namespace
}  // namespace quorvane::testing
