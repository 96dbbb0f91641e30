// Both chat endpoints on the pooled ACP transport with the stand-in agent:
// streamed text fragments reach the client exactly as the agent wrote them,
// the same text as the whole reply, a repeated session key continues the
// agent session, and the pool survives its faults: an agent that dies
// between turns, a client that goes during a turn, a turn that hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/json.h"
#include "bridge/acp_bridge.h"
#include "bridge/acp_test_support.h"
#include "bridge/bridge.h"
#include "support/chat_endpoints.h"
#include "support/fake_agent_record.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kFragments =
    R"([[fake: chunk=Hello; chunk=\sworld; chunk=\n\n; chunk=null; chunk=Hello]])";
const std::string kJoined = "Hello world\n\nnullHello";

// A conversation so far: role and content of each message, in order.
using Turns = std::vector<std::pair<std::string, std::string>>;

std::string ChatBody(bool stream, const Turns& turns) {
  std::string body =
      std::string(R"({"stream":)") + (stream ? "true" : "false") + R"(,"messages":[)";
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i > 0) body += ',';
    body += R"({"role":)";
    base::json::AppendString(body, turns[i].first);
    body += R"(,"content":)";
    base::json::AppendString(body, turns[i].second);
    body += '}';
  }
  return body + "]}";
}

std::string ChatBody(bool stream, const std::string& content) {
  return ChatBody(stream, Turns{{"user", content}});
}

std::string MessagesBody(bool stream, const std::string& content) {
  std::string body = std::string(R"({"max_tokens":64,"stream":)") + (stream ? "true" : "false") +
                     R"(,"messages":[{"role":"user","content":)";
  base::json::AppendString(body, content);
  return body + "}]}";
}

// The wait for the answer to a cancelled prompt, shortened for the tests.
constexpr base::Duration kGrace = 300ms;

class AcpEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvane-acp-endpoints-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    record_ = (dir_ / "acp.jsonl").string();
    record_env_.emplace("FAKE_AGENT_ACP_RECORD", record_.c_str());
  }
  void TearDown() override {
    srv_.reset();                // ends every request
    if (acp_) acp_->Shutdown();  // resets the workers: their agents and workspaces go
    acp_.reset();
    for (const auto& s : Starts()) {
      EXPECT_TRUE(bridge::acptest::WaitGone(s.pid, 2s)) << "agent " << s.pid << " still runs";
      EXPECT_FALSE(std::filesystem::exists(s.workspace)) << s.workspace << " left behind";
    }
    record_env_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A server on a pool of `workers` agents.
  void StartServer(std::size_t workers) {
    acp_ = bridge::newACPBridgeWithClock(FakeAgentPath(), base::DefaultLogger(), 30s, true, workers,
                                         nullptr);
    acp_->setCancelGrace(kGrace);
    TestServer::Options o;
    o.cfg.UseACP = true;
    o.bridge = acp_;
    srv_ = std::make_unique<TestServer>(std::move(o));
  }

  // Methods of the requests and notifications the agents received, in order.
  std::vector<std::string> ReceivedMethods() {
    std::vector<std::string> methods;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto doc = base::json::ParseWhole(line);
      if (!doc) continue;
      const auto* msg = doc->root().Find("msg");
      if (!msg || msg->kind() != base::json::Kind::Object) continue;
      if (const auto* m = msg->Find("method")) methods.push_back(m->str());
    }
    return methods;
  }

  struct Start {
    std::int64_t pid = 0;
    std::string workspace;
  };
  // The agent processes started, in order.
  std::vector<Start> Starts() {
    std::vector<Start> starts;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto doc = base::json::ParseWhole(line);
      if (!doc) continue;
      const auto* event = doc->root().Find("event");
      if (!event || event->str() != "start") continue;
      Start s;
      s.pid = doc->root().Find("pid")->AsInt64().value_or(0);
      s.workspace = doc->root().Find("args")->items().at(1).str();
      starts.push_back(std::move(s));
    }
    return starts;
  }

  // A streamed chat request on a connection of its own, read until `text`
  // has arrived; the connection stays open.
  std::unique_ptr<HttpClient> StreamUntil(const std::string& key, const std::string& content,
                                          const std::string& text) {
    auto c = std::make_unique<HttpClient>(srv_->port());
    EXPECT_TRUE(c->connected()) << c->error();
    c->SetTimeout(10s);
    c->Send("POST", "/v1/chat/completions", {{"X-Cursor-Session-ID", key}},
            ChatBody(true, content));
    HttpResponse head = c->ReadHead();
    EXPECT_EQ(head.status, 200) << head.error;
    std::string body;
    while (AnswerText(ChatApi::Chat, true, body).find(text) == std::string::npos) {
      auto part = c->ReadBodyPart();
      if (!part) {
        ADD_FAILURE() << "the stream ended before \"" << text << "\": " << body;
        break;
      }
      body += *part;
    }
    return c;
  }

  HttpResponse Whole(const std::string& key, const std::string& content) {
    return Whole(key, Turns{{"user", content}});
  }
  HttpResponse Whole(const std::string& key, const Turns& turns) {
    return srv_->Fetch("POST", "/v1/chat/completions", {{"X-Cursor-Session-ID", key}},
                       ChatBody(false, turns));
  }

  static std::string Content(const HttpResponse& r) {
    auto doc = base::json::ParseWhole(r.body);
    if (!doc) return "";
    return doc->root().Find("choices")->items().at(0).Find("message")->Find("content")->str();
  }

  std::filesystem::path dir_;
  std::string record_;
  std::optional<ScopedEnv> record_env_;
  std::shared_ptr<bridge::ACPBridge> acp_;
  std::unique_ptr<TestServer> srv_;
};

TEST_F(AcpEndpoints, FragmentsStreamVerbatimAndMatchTheWholeReply) {
  StartServer(1);
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    ChatApi api;
  };
  const std::vector<Case> streamed = {
      {"chat completions", "/v1/chat/completions", ChatBody(true, kFragments), ChatApi::Chat},
      {"messages", "/v1/messages", MessagesBody(true, kFragments), ChatApi::Messages},
  };
  for (const auto& c : streamed) {
    SCOPED_TRACE(c.name);
    HttpResponse r = srv_->Fetch("POST", c.path, {}, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(AnswerText(c.api, true, r.body), kJoined);
  }

  HttpResponse chat = srv_->Fetch("POST", "/v1/chat/completions", {}, ChatBody(false, kFragments));
  ASSERT_EQ(chat.status, 200) << chat.body;
  auto chatDoc = base::json::ParseWhole(chat.body);
  ASSERT_TRUE(chatDoc);
  EXPECT_EQ(chatDoc->root().Find("choices")->items().at(0).Find("message")->Find("content")->str(),
            kJoined);

  HttpResponse msg = srv_->Fetch("POST", "/v1/messages", {}, MessagesBody(false, kFragments));
  ASSERT_EQ(msg.status, 200) << msg.body;
  auto msgDoc = base::json::ParseWhole(msg.body);
  ASSERT_TRUE(msgDoc);
  EXPECT_EQ(msgDoc->root().Find("content")->items().at(0).Find("text")->str(), kJoined);
}

TEST_F(AcpEndpoints, RepeatedSessionKeyContinuesTheAgentSession) {
  StartServer(1);
  const HeaderList key = {{"X-Cursor-Session-ID", "conversation-1"}};
  // The second request carries the first turn and its answer before its own.
  const Turns first = {{"user", "[[fake: reply=turn]]"}};
  const Turns second = {first[0], {"assistant", "turn"}, {"user", "and again"}};
  for (const Turns& turns : {first, second}) {
    HttpResponse r = srv_->Fetch("POST", "/v1/chat/completions", key, ChatBody(false, turns));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Content(r), "turn");
    EXPECT_EQ(r.Header("X-Cursor-Session-ID"), "conversation-1");
  }
  // A new session is made read-only before its first prompt, once.
  std::vector<std::string> want = {"initialize",       "authenticate",   "session/new",
                                   "session/set_mode", "session/prompt", "session/prompt"};
  EXPECT_EQ(ReceivedMethods(), want);
}

// The agent goes between two requests of a conversation: the next request
// is answered by a fresh agent instead of failing or waiting for the time
// limit.
TEST_F(AcpEndpoints, AgentGoneBetweenRequestsIsReplacedForTheNextOne) {
  struct Case {
    const char* name;
    std::string firstTurn;
  };
  const Case cases[] = {
      {"exits after its reply", "[[fake: reply=one; after_reply_exit=0]]"},
      {"a line over the limit after its reply",
       "[[fake: reply=one; after_reply_long_line=33554433]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StartServer(1);
    HttpResponse first = Whole("conv", c.firstTurn);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(Content(first), "one");
    auto starts = Starts();
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_TRUE(bridge::acptest::WaitGone(starts[0].pid, 5s));

    const auto t0 = std::chrono::steady_clock::now();
    HttpResponse second = Whole("conv", "[[fake: reply=two]]");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(Content(second), "two");
    EXPECT_EQ(Starts().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(starts[0].workspace));
  }
}

// Two conversations share the one agent; the client of the second goes
// during its turn. The agent is asked to cancel that turn, answers, and the
// first conversation goes on in its own session on the same agent.
TEST_F(AcpEndpoints, ClientGoneDuringATurnCancelsOnlyThatTurn) {
  StartServer(1);
  HttpResponse first = Whole("A", "[[fake: reply=one]]");
  ASSERT_EQ(first.status, 200) << first.body;

  auto gone = StreamUntil("B", "[[fake: chunk=started; until_cancel]]", "started");
  gone->Close();

  // Served once the cancelled turn has ended (one worker), in A's session.
  HttpResponse second = Whole("A", Turns{{"user", "[[fake: reply=one]]"},
                                         {"assistant", "one"},
                                         {"user", "[[fake: reply=two]]"}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(Content(second), "two");
  EXPECT_EQ(ReceivedMethods(), (std::vector<std::string>{
                                   "initialize", "authenticate", "session/new", "session/set_mode",
                                   "session/prompt", "session/new", "session/set_mode",
                                   "session/prompt", "session/cancel", "session/prompt"}));
  EXPECT_EQ(Starts().size(), 1u) << "the agent was kept";
}

// One of three workers holds a turn that never ends: new conversations are
// served by the other two at once.
TEST_F(AcpEndpoints, HungTurnOnOneWorkerDoesNotHoldUpNewConversations) {
  StartServer(3);
  auto hung = StreamUntil("hung", "[[fake: chunk=busy; stall]]", "busy");
  for (const char* key : {"k1", "k2", "k3"}) {
    const auto t0 = std::chrono::steady_clock::now();
    HttpResponse r = Whole(key, "[[fake: reply=served]]");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << key;
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Content(r), "served");
  }
  EXPECT_EQ(Starts().size(), 3u);
  hung->Close();
}

}  // namespace
}  // namespace quorvane::testing
