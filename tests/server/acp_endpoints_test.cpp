// Both chat endpoints on the pooled ACP transport with the stand-in agent:
// streamed text fragments reach the client exactly as the agent wrote them,
// the same text as the whole reply, and a repeated session key continues
// the agent session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/json.h"
#include "bridge/bridge.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kFragments =
    R"([[fake: chunk=Hello; chunk=\sworld; chunk=\n\n; chunk=null; chunk=Hello]])";
const std::string kJoined = "Hello world\n\nnullHello";

std::string ChatBody(bool stream, const std::string& content) {
  std::string body = std::string(R"({"stream":)") + (stream ? "true" : "false") +
                     R"(,"messages":[{"role":"user","content":)";
  base::json::AppendString(body, content);
  return body + "}]}";
}

std::string MessagesBody(bool stream, const std::string& content) {
  std::string body = std::string(R"({"max_tokens":64,"stream":)") + (stream ? "true" : "false") +
                     R"(,"messages":[{"role":"user","content":)";
  base::json::AppendString(body, content);
  return body + "}]}";
}

// Joins the text of every data frame: chunk deltas or content_block_delta events.
std::string StreamedText(const std::string& body) {
  std::string text;
  std::size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    pos += 6;
    const std::size_t end = body.find('\n', pos);
    auto doc = base::json::ParseWhole(body.substr(pos, end - pos));
    if (!doc || doc->root().kind() != base::json::Kind::Object) continue;
    const auto& root = doc->root();
    if (const auto* choices = root.Find("choices")) {
      if (const auto* c = choices->items().at(0).Find("delta")->Find("content")) text += c->str();
    } else if (const auto* delta = root.Find("delta")) {
      if (const auto* t = delta->Find("text")) text += t->str();
    }
  }
  return text;
}

class AcpEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvane-acp-endpoints-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    record_ = (dir_ / "acp.jsonl").string();
    record_env_.emplace("FAKE_AGENT_ACP_RECORD", record_.c_str());
    TestServer::Options o;
    o.cfg.UseACP = true;
    o.bridge = bridge::NewBridge(FakeAgentPath(), base::DefaultLogger(), true, true, 1, 30s);
    srv_ = std::make_unique<TestServer>(std::move(o));
  }
  void TearDown() override {
    srv_.reset();  // resets the workers: their agents and workspaces go
    record_env_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Methods of the requests the agent received, in order.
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

  std::filesystem::path dir_;
  std::string record_;
  std::optional<ScopedEnv> record_env_;
  std::unique_ptr<TestServer> srv_;
};

TEST_F(AcpEndpoints, FragmentsStreamVerbatimAndMatchTheWholeReply) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
  };
  const std::vector<Case> streamed = {
      {"chat completions", "/v1/chat/completions", ChatBody(true, kFragments)},
      {"messages", "/v1/messages", MessagesBody(true, kFragments)},
  };
  for (const auto& c : streamed) {
    SCOPED_TRACE(c.name);
    HttpResponse r = srv_->Fetch("POST", c.path, {}, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(StreamedText(r.body), kJoined);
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
  const HeaderList key = {{"X-Cursor-Session-ID", "conversation-1"}};
  for (int i = 0; i < 2; ++i) {
    HttpResponse r = srv_->Fetch("POST", "/v1/chat/completions", key,
                                 ChatBody(false, "[[fake: reply=turn]]"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("X-Cursor-Session-ID"), "conversation-1");
  }
  std::vector<std::string> want = {"initialize", "authenticate", "session/new", "session/prompt",
                                   "session/prompt"};
  EXPECT_EQ(ReceivedMethods(), want);
}

}  // namespace
}  // namespace quorvane::testing
