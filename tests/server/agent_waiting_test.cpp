// What a client sees of the wait for an agent, through the real server on
// both transports with the stand-in agent: a request that waited behind
// another still gets its whole time limit, one that waited longer than the
// queue timeout is answered 503 overloaded_error with Retry-After, and
// awaitAgentStart, which the stream handlers call before their first byte.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "bridge/acp_bridge.h"
#include "bridge/acp_test_support.h"
#include "bridge/cli_bridge.h"
#include "chat/agent_start.h"
#include "support/chat_endpoints.h"
#include "support/fake_bridge.h"
#include "support/http_client.h"
#include "support/recording_writer.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

enum class Transport { CLI, ACP };

const char* NameOf(Transport t) { return t == Transport::CLI ? "cli" : "acp"; }

// The message and type of a JSON error answer.
std::pair<std::string, std::string> ErrorOf(const HttpResponse& r) {
  auto doc = base::json::ParseWhole(r.body);
  if (!doc) return {};
  const auto* err = doc->root().Find("error");
  if (!err) return {};
  const auto* message = err->Find("message");
  const auto* type = err->Find("type");
  return {message ? message->str() : "", type ? type->str() : ""};
}

class AgentWaiting : public bridge::acptest::AgentFixture {
 protected:
  // A server whose transport has one agent and its own `timeLimit`; the
  // configured one is a second.
  TestServer& Start(Transport t, base::Duration timeLimit, base::Duration queueTimeout) {
    TestServer::Options o;
    o.cfg.Timeout = 1;
    o.cfg.UseACP = t == Transport::ACP;
    if (t == Transport::CLI) {
      cli_ = bridge::NewCLIBridge(Agent(), 1, timeLimit, true, {}, queueTimeout);
      o.bridge = cli_;
    } else {
      acp_ = bridge::newACPBridgeWithClock(Agent(), base::DefaultLogger(), timeLimit, false, 1,
                                           nullptr, queueTimeout);
      acp_->setCancelGrace(300ms);
      o.bridge = acp_;
    }
    server_ = std::make_unique<TestServer>(std::move(o));
    return *server_;
  }

  void ReleaseAgents() override {
    server_.reset();
    if (acp_) acp_->Shutdown();
    acp_.reset();
    if (cli_) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
      base::ScopedCancel release(cancel);
      EXPECT_FALSE(cli_->WaitIdle(ctx));
    }
    cli_.reset();
  }

  // A streamed chat request that holds the one agent: once its head has
  // come, its call has its place (the first in line).
  std::unique_ptr<HttpClient> Hold(Transport t, const std::string& content) {
    auto c = std::make_unique<HttpClient>(server_->port());
    EXPECT_TRUE(c->connected()) << c->error();
    c->SetTimeout(10s);
    c->Send("POST", "/v1/chat/completions", {}, ChatRequestBody(ChatApi::Chat, true, content));
    HttpResponse head = c->ReadHead();
    EXPECT_EQ(head.status, 200) << head.error << " (" << NameOf(t) << ")";
    return c;
  }

  static std::string Busy(Transport t, int ms) {
    // The stand-in's default output is four lines, each after the delay.
    return t == Transport::CLI ? "[[fake: reply=busy; delay=" + std::to_string(ms / 4) + "]]"
                               : "[[fake: sleep=" + std::to_string(ms) + "; chunk=busy]]";
  }
  static std::string Endless(Transport t) {
    return t == Transport::CLI ? "[[fake: reply=started; hang]]"
                               : "[[fake: chunk=started; until_cancel]]";
  }

  std::shared_ptr<bridge::CLIBridge> cli_;
  std::shared_ptr<bridge::ACPBridge> acp_;
  std::unique_ptr<TestServer> server_;
};

// The second request waits behind the first and, from its arrival, takes
// longer than the configured second and than the transport's limit; the
// limit runs from its agent's start, so it is answered in full.
TEST_F(AgentWaiting, ARequestThatWaitedStillGetsItsWholeTimeLimit) {
  for (Transport t : {Transport::CLI, Transport::ACP}) {
    SCOPED_TRACE(NameOf(t));
    TearDown();
    SetUp();
    TestServer& srv = Start(t, 1500ms, 60s);
    auto first = Hold(t, Busy(t, 1000));
    const auto t0 = std::chrono::steady_clock::now();
    HttpResponse second = srv.Fetch("POST", "/v1/chat/completions", {},
                                    ChatRequestBody(ChatApi::Chat, false, Busy(t, 1000) + " 2"));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(AnswerText(ChatApi::Chat, false, second.body), "busy");
    EXPECT_GT(took, 1500ms) << "it took longer than the limit, its wait included";
    first->Close();
  }
}

// The one agent is held: a request on every endpoint, whole or streamed,
// waits for it as long as the queue timeout allows, then is answered 503
// overloaded_error with Retry-After (a stream before its first byte); the
// request that holds the agent goes on.
TEST_F(AgentWaiting, AWaitPastTheQueueTimeoutIsAnsweredOverloaded) {
  for (Transport t : {Transport::CLI, Transport::ACP}) {
    SCOPED_TRACE(NameOf(t));
    TearDown();
    SetUp();
    TestServer& srv = Start(t, 60s, 300ms);
    auto held = Hold(t, Endless(t));
    for (const ChatEndpoint& ep : ChatEndpoints()) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(std::string(ep.name) + (stream ? ", streamed" : ", whole"));
        const auto t0 = std::chrono::steady_clock::now();
        HttpResponse r =
            srv.Fetch("POST", ep.path, {},
                      ChatRequestBody(ep.api, stream, std::string("late for ") + ep.name));
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r.status, 503) << r.body;
        EXPECT_EQ(r.Header("Retry-After"), "5");
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        EXPECT_EQ(ErrorOf(r), std::make_pair(std::string("overloaded: waited 300ms for an agent"),
                                             std::string("overloaded_error")));
        EXPECT_GE(waited, 280ms);
        EXPECT_LT(waited, 3s);
      }
    }
    auto part = held->ReadBodyPart();
    ASSERT_TRUE(part) << "the held request still streams";
    held->Close();
  }
}

// awaitAgentStart on what a transport may do before the agent starts: it
// returns once the call has its agent, writing nothing; it answers a call
// that never got one as overloaded; any other failure is left to the relay.
TEST(AwaitAgentStart, AnswersOnlyACallThatWaitedTooLong) {
  struct Case {
    const char* name;
    FakeBridge::Stream stream;
    bool want;
    int wantStatus;          // 0: nothing written
    std::string wantQueued;  // the error the relay still finds, if any
  };
  FakeBridge::Stream late;
  late.start_delay = 200ms;
  late.items = {"[[assistant]]"};
  FakeBridge::Stream overloaded;
  overloaded.start_error = bridge::overloadedError(300s);
  FakeBridge::Stream failed;
  failed.start_error = base::Error::New("start command: no such file");
  const Case cases[] = {
      {"the agent starts after a while", late, true, 0, ""},
      {"no agent in time", overloaded, false, 503, "overloaded: waited 300s for an agent"},
      {"another failure before the start", failed, true, 0, "start command: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge br;
    br.SetItemKind(AgentItems::TextFragments);
    br.SetExecute(c.stream);
    RecordingWriter w;
    const auto t0 = base::Clock::now();
    bridge::ExecuteStreams s = br.Execute(base::Context::Background(), "p", "auto", "");
    EXPECT_EQ(chat::awaitAgentStart(w, base::Context::Background(), s), c.want);
    EXPECT_GE(base::Clock::now() - t0, c.stream.start_delay);
    EXPECT_EQ(w.status(), c.wantStatus);
    if (c.wantStatus != 0) {
      EXPECT_EQ(w.headers().Get("Retry-After"), "5");
      auto doc = base::json::ParseWhole(w.body());
      ASSERT_TRUE(doc) << w.body();
      EXPECT_EQ(doc->root().Find("error")->Find("type")->str(), "overloaded_error");
      EXPECT_EQ(doc->root().Find("error")->Find("message")->str(), c.wantQueued);
    } else {
      EXPECT_EQ(w.body(), "");
      base::Error queued;
      (void)s.errors.Peek(queued);
      EXPECT_EQ(queued.message(), c.wantQueued) << "left for the relay";
    }
    while (s.output.Recv()) {
    }
  }
}

TEST(AwaitAgentStart, GivesUpWithTheRequestsContext) {
  FakeBridge br;
  FakeBridge::Stream never;
  never.start_delay = 60s;
  br.SetExecute(never);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  base::ScopedCancel release(cancel);
  RecordingWriter w;
  bridge::ExecuteStreams s = br.Execute(ctx, "p", "auto", "");
  const auto t0 = base::Clock::now();
  EXPECT_TRUE(chat::awaitAgentStart(w, ctx, s)) << "the relay reports the end of the request";
  EXPECT_LT(base::Clock::now() - t0, 5s);
  EXPECT_EQ(w.status(), 0);
  while (s.output.Recv()) {
  }
}

// With the CLI transport's one slot held, the call of a stream is answered
// 503 before any byte of it, once the queue timeout has passed.
TEST_F(AgentWaiting, AStreamThatGetsNoAgentIsAnsweredBeforeItsFirstByte) {
  auto b = bridge::NewCLIBridge(Agent(), 1, 60s, true, {}, 200ms);
  auto [holdCtx, release] = base::WithCancel(base::Context::Background());
  bridge::ExecuteStreams held = b->Execute(holdCtx, Endless(Transport::CLI), "", "");
  held.started.Wait();
  RecordingWriter w;
  bridge::ExecuteStreams s = b->Execute(base::Context::Background(), "[[fake: reply=x]]", "", "");
  EXPECT_FALSE(chat::awaitAgentStart(w, base::Context::Background(), s));
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.headers().Get("Retry-After"), "5");
  EXPECT_NE(w.body().find("overloaded: waited 200ms for an agent"), std::string::npos) << w.body();
  while (s.output.Recv()) {
  }
  release();
  while (held.output.Recv()) {
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  base::ScopedCancel done(cancel);
  EXPECT_FALSE(b->WaitIdle(ctx));
}

}  // namespace
}  // namespace quorvane::testing
