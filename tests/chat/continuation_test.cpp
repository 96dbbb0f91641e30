// Which agent session a conversation continues, and what the agent is sent:
// the reply as the client sends it back continues its session with only
// the new messages; anything else that changed what was said starts anew.
#include "chat/continuation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_bridge.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

// The fake bridge that also records the sessions it is told to end.
class RecordingBridge : public FakeBridge {
 public:
  void EndSession(const std::string& key) override {
    std::lock_guard lk(mu_);
    ended_.push_back(key);
  }
  std::vector<std::string> Ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ended_;
};

struct Served {
  int status = 0;
  std::string key;     // the session key on the answer
  std::string prompt;  // what the agent was sent
  std::string body;
};

class ContinuationTest : public ::testing::Test {
 protected:
  void Start(bool continueConversations = true, bool toolCalls = false) {
    TestServer::Options o;
    o.cfg.UseACP = true;
    o.cfg.ContinueConversations = continueConversations;
    o.cfg.ToolCalls = toolCalls;
    bridge_ = std::make_shared<RecordingBridge>();
    o.bridge = bridge_;
    srv_ = std::make_unique<TestServer>(std::move(o));
  }

  // One whole turn on `path` with the body; the agent answers `reply`.
  Served Turn(const std::string& path, const std::string& body, const std::string& reply,
              const std::string& header = "") {
    bridge_->SetReply(reply);
    const int before = bridge_->executeCalls();
    HeaderList headers;
    if (!header.empty()) headers.push_back({"X-Cursor-Session-ID", header});
    HttpResponse r = srv_->Fetch("POST", path, headers, body);
    Served s;
    s.status = r.status;
    s.key = r.Header("X-Cursor-Session-ID");
    s.body = r.body;
    const auto log = bridge_->ExecuteLog();
    if (static_cast<int>(log.size()) > before) {
      s.prompt = log.back().prompt;
      EXPECT_EQ(log.back().sessionKey, s.key);
    }
    return s;
  }

  std::shared_ptr<RecordingBridge> bridge_;
  std::unique_ptr<TestServer> srv_;
};

std::string Chat(const std::string& messages, const std::string& extra = "") {
  return R"({"model":"auto")" + extra + R"(,"messages":[)" + messages + "]}";
}
std::string M(const std::string& role, const std::string& content) {
  std::string out = R"({"role":")" + role + R"(","content":)";
  base::json::AppendString(out, content);
  return out + "}";
}

constexpr const char* kChatPath = "/v1/chat/completions";

TEST_F(ContinuationTest, ConversationsContinueTheirSessionOrStartAnew) {
  struct Case {
    const char* name;
    // The second request's messages, after a first turn of
    // [system S, user "u1"] answered "A1".
    std::string second;
    std::string extra;  // members of the second request
    bool continued;
    std::string prompt;  // what the agent is sent on the second turn
  };
  const std::string first = M("system", "S") + "," + M("user", "u1");
  const std::string a1 = M("assistant", "A1");
  const Case cases[] = {
      {"a plain follow-up", first + "," + a1 + "," + M("user", "u2"), "", true, "user: u2"},
      {"the answer sent back with white space around it",
       first + "," + M("assistant", "\n A1 \n") + "," + M("user", "u2"), "", true, "user: u2"},
      {"two new messages", first + "," + a1 + "," + M("user", "u2") + "," + M("user", "u3"), "",
       true, "user: u2\nuser: u3"},
      {"an edited earlier message",
       M("system", "S") + "," + M("user", "u1 (edited)") + "," + a1 + "," + M("user", "u2"), "",
       false, "system: S\nuser: u1 (edited)\nassistant: A1\nuser: u2"},
      {"an edited answer", first + "," + M("assistant", "A1, improved") + "," + M("user", "u2"), "",
       false, "system: S\nuser: u1\nassistant: A1, improved\nuser: u2"},
      {"a trimmed history", a1 + "," + M("user", "u2"), "", false, "assistant: A1\nuser: u2"},
      {"a changed system text",
       M("system", "T") + "," + M("user", "u1") + "," + a1 + "," + M("user", "u2"), "", false,
       "system: T\nuser: u1\nassistant: A1\nuser: u2"},
      {"another model", first + "," + a1 + "," + M("user", "u2"), R"(,"model":"gpt-5")", false,
       "system: S\nuser: u1\nassistant: A1\nuser: u2"},
      {"the same conversation again, nothing new", first + "," + a1, "", false,
       "system: S\nuser: u1\nassistant: A1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    Served one = Turn(kChatPath, Chat(first), "A1");
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.prompt, "system: S\nuser: u1");
    std::string body = Chat(c.second);
    if (!c.extra.empty()) body = R"({"messages":[)" + c.second + "]" + c.extra + "}";
    Served two = Turn(kChatPath, body, "A2");
    ASSERT_EQ(two.status, 200) << two.body;
    EXPECT_EQ(two.key == one.key, c.continued) << one.key << " / " << two.key;
    EXPECT_EQ(two.prompt, c.prompt);
  }
}

// A tool loop's result turn sends the session the results alone, in the
// block form, without the tool section it has already read.
TEST_F(ContinuationTest, AToolLoopSendsOnlyTheResults) {
  Start(true, true);
  const std::string tools =
      R"(,"tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}])";
  const std::string user = M("user", "weather?");
  Served one =
      Turn(kChatPath, Chat(user, tools),
           "Checking.\n<tool_use name=\"get_weather\">\n{\"city\":\"Paris\"}\n</tool_use>");
  ASSERT_EQ(one.status, 200) << one.body;
  auto doc = base::json::ParseWhole(one.body);
  ASSERT_TRUE(doc);
  const base::json::Node& msg = *doc->root().Find("choices")->items()[0].Find("message");
  const std::string id = msg.Find("tool_calls")->items()[0].Find("id")->str();
  EXPECT_NE(one.prompt.find("get_weather"), std::string::npos);

  // The SDK's form of the answer: its arguments as a string, in its layout.
  const std::string back =
      R"({"role":"assistant","content":"Checking.","tool_calls":[{"id":")" + id +
      R"(","type":"function","function":{"name":"get_weather","arguments":"{ \"city\": \"Paris\" }"}}]})";
  const std::string result = R"({"role":"tool","tool_call_id":")" + id + R"(","content":"sunny"})";
  Served two = Turn(kChatPath, Chat(user + "," + back + "," + result, tools), "It is sunny.");
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(two.key, one.key);
  EXPECT_EQ(two.prompt,
            "User: <tool_result tool_use_id=\"" + id + "\">\nsunny\n</tool_result>\n\nAssistant:");
}

// Each API continues its own chats: the reply as its client sends it back
// (Anthropic blocks with their cache marks moved, Responses items) matches.
TEST_F(ContinuationTest, EachAPIContinuesItsOwnChats) {
  Start();
  const std::string sys =
      R"("system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}])";
  Served one = Turn(
      "/v1/messages",
      R"({"model":"claude-sonnet-4-5","max_tokens":64,)" + sys +
          R"(,"messages":[{"role":"user","content":[{"type":"text","text":"u1","cache_control":{"type":"ephemeral"}}]}]})",
      "A1");
  ASSERT_EQ(one.status, 200) << one.body;
  Served two = Turn(
      "/v1/messages",
      R"({"model":"claude-sonnet-4-5","max_tokens":64,)" + sys +
          R"(,"messages":[{"role":"user","content":[{"type":"text","text":"u1"}]},)"
          R"({"role":"assistant","content":[{"type":"text","text":"A1"}]},)"
          R"({"role":"user","content":[{"type":"text","text":"u2","cache_control":{"type":"ephemeral"}}]}]})",
      "A2");
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(two.key, one.key);
  EXPECT_EQ(two.prompt, "User: u2\n\nAssistant:");
  // A changed system text is another context: a new session.
  Served three =
      Turn("/v1/messages",
           R"({"model":"claude-sonnet-4-5","max_tokens":64,"system":"Be verbose.",)"
           R"("messages":[{"role":"user","content":"u1"},{"role":"assistant","content":"A1"},)"
           R"({"role":"user","content":"u2"},{"role":"assistant","content":"A2"},)"
           R"({"role":"user","content":"u3"}]})",
           "A3");
  EXPECT_NE(three.key, one.key);
  EXPECT_EQ(three.prompt.rfind("System:\nBe verbose.", 0), 0u) << three.prompt;

  Served r1 = Turn("/v1/responses", R"({"model":"auto","input":"u1"})", "R1");
  ASSERT_EQ(r1.status, 200) << r1.body;
  auto doc = base::json::ParseWhole(r1.body);
  ASSERT_TRUE(doc);
  const std::string output(doc->root().Find("output")->items().front().raw());
  Served r2 = Turn("/v1/responses",
                   R"({"model":"auto","input":[{"role":"user","content":"u1"},)" + output +
                       R"(,{"role":"user","content":"u2"}]})",
                   "R2");
  ASSERT_EQ(r2.status, 200) << r2.body;
  EXPECT_EQ(r2.key, r1.key);
  EXPECT_EQ(r2.prompt, "user: u2");
  EXPECT_NE(r1.key, one.key);
}

// Two clients whose chats begin alike but went different ways each keep
// their own session.
TEST_F(ContinuationTest, TwoChatsThatShareAFirstMessageKeepTheirOwnSessions) {
  Start();
  Served a = Turn(kChatPath, Chat(M("user", "hello")), "Hi, A.");
  Served b = Turn(kChatPath, Chat(M("user", "hello")), "Hi, B.");
  ASSERT_NE(a.key, b.key);
  Served a2 =
      Turn(kChatPath,
           Chat(M("user", "hello") + "," + M("assistant", "Hi, A.") + "," + M("user", "a?")), "x");
  Served b2 =
      Turn(kChatPath,
           Chat(M("user", "hello") + "," + M("assistant", "Hi, B.") + "," + M("user", "b?")), "y");
  EXPECT_EQ(a2.key, a.key);
  EXPECT_EQ(a2.prompt, "user: a?");
  EXPECT_EQ(b2.key, b.key);
  EXPECT_EQ(b2.prompt, "user: b?");
  EXPECT_TRUE(bridge_->Ended().empty());
}

// Under a session key, the key chooses the session: what follows what it
// has seen is all it is sent; another history gets the key a new session
// (the old one ended) with everything.
TEST_F(ContinuationTest, UnderASessionKeyTheKeyChooses) {
  Start();
  Served one = Turn(kChatPath, Chat(M("user", "u1")), "A1", "my-chat");
  EXPECT_EQ(one.key, "my-chat");
  Served two =
      Turn(kChatPath, Chat(M("user", "u1") + "," + M("assistant", "A1") + "," + M("user", "u2")),
           "A2", "my-chat");
  EXPECT_EQ(two.key, "my-chat");
  EXPECT_EQ(two.prompt, "user: u2");
  EXPECT_TRUE(bridge_->Ended().empty());
  Served three = Turn(kChatPath, Chat(M("user", "another start")), "B1", "my-chat");
  EXPECT_EQ(three.key, "my-chat");
  EXPECT_EQ(three.prompt, "user: another start");
  EXPECT_EQ(bridge_->Ended(), std::vector<std::string>{"my-chat"});
}

// What else a session holds counts too: under a key, a changed system text
// or tool list goes with the new messages; without one, it is another
// conversation.
TEST_F(ContinuationTest, AChangedContextGoesWithTheNewMessagesOrStartsAnew) {
  Start(true, true);
  auto body = [](const std::string& system, const std::string& tool, const std::string& messages) {
    return R"({"model":"claude-sonnet-4-5","max_tokens":64,"system":")" + system +
           R"(","tools":[{"name":")" + tool +
           R"(","input_schema":{"type":"object"}}],"messages":[)" + messages + "]}";
  };
  const std::string first = R"({"role":"user","content":"u1"})";
  const std::string next =
      first + R"(,{"role":"assistant","content":"A1"},{"role":"user","content":"u2"})";
  struct Case {
    const char* name;
    std::string header;
    std::string system, tool;
    bool continued;
    bool withSystem;
  };
  const Case cases[] = {
      {"nothing changed, no key", "", "S", "read", true, false},
      {"another system text, no key", "", "T", "read", false, true},
      {"another tool, no key", "", "S", "write", false, true},
      {"another system text under a key", "k", "T", "read", true, true},
      {"another tool under a key", "k", "S", "write", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(true, true);
    Served one = Turn("/v1/messages", body("S", "read", first), "A1", c.header);
    ASSERT_EQ(one.status, 200) << one.body;
    Served two = Turn("/v1/messages", body(c.system, c.tool, next), "A2", c.header);
    ASSERT_EQ(two.status, 200) << two.body;
    EXPECT_EQ(two.key == one.key, c.continued);
    EXPECT_EQ(two.prompt.rfind("System:\n" + c.system, 0) == 0, c.withSystem) << two.prompt;
    EXPECT_EQ(two.prompt.find("User: u1") != std::string::npos, !c.continued) << two.prompt;
    EXPECT_NE(two.prompt.find("User: u2"), std::string::npos) << two.prompt;
    EXPECT_EQ(two.prompt.find(c.tool) != std::string::npos, c.withSystem) << two.prompt;
  }
}

// With matching by content off, the key alone chooses, and every turn is
// sent everything, as before.
TEST_F(ContinuationTest, MatchingOffSendsEverything) {
  Start(false);
  Served one = Turn(kChatPath, Chat(M("user", "u1")), "A1");
  Served two = Turn(
      kChatPath, Chat(M("user", "u1") + "," + M("assistant", "A1") + "," + M("user", "u2")), "A2");
  EXPECT_NE(two.key, one.key);
  EXPECT_EQ(two.prompt, "user: u1\nassistant: A1\nuser: u2");
  Served three =
      Turn(kChatPath, Chat(M("user", "u1") + "," + M("assistant", "A1") + "," + M("user", "u2")),
           "A2", "k");
  EXPECT_EQ(three.key, "k");
  EXPECT_EQ(three.prompt, "user: u1\nassistant: A1\nuser: u2");
}

// A failed turn may have left part of itself in the agent's session: it is
// ended, and the retry starts anew.
TEST_F(ContinuationTest, AFailedTurnEndsItsSession) {
  Start();
  Served one = Turn(kChatPath, Chat(M("user", "u1")), "A1");
  bridge_->SetReply(base::Fail(base::Error::New("agent broke")));
  HttpResponse failed =
      srv_->Fetch("POST", kChatPath, {},
                  Chat(M("user", "u1") + "," + M("assistant", "A1") + "," + M("user", "u2")));
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.Header("X-Cursor-Session-ID"), one.key);
  EXPECT_EQ(bridge_->Ended(), std::vector<std::string>{one.key});
  Served retry = Turn(
      kChatPath, Chat(M("user", "u1") + "," + M("assistant", "A1") + "," + M("user", "u2")), "A2");
  EXPECT_NE(retry.key, one.key);
  EXPECT_EQ(retry.prompt, "user: u1\nassistant: A1\nuser: u2");
}

// The index on its own: its bounds end what they drop, a turn that runs is
// never dropped, and a refused turn leaves the session as it was.
TEST(ConversationIndexTest, BoundsEndWhatTheyDropAndAbandonRestores) {
  std::vector<std::string> ended;
  auto now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  chat::ConversationIndex index([&](const std::string& k) { ended.push_back(k); }, 2,
                                [now] { return *now; });
  auto message = [](const std::string& text) {
    chat::Message m;
    m.Parts.push_back(chat::textPart(text));
    return m;
  };
  const chat::Digest ctx = chat::contextDigest(chat::Conversation{}, "test");
  int keys = 0;
  auto newKey = [&] { return "k" + std::to_string(++keys); };
  auto turn = [&](const std::vector<chat::Message>& history, const std::string& reply) {
    auto claim = index.Plan(chat::historyDigests(history), ctx, "auto", "", true, newKey);
    std::string key = claim->plan().sessionKey;
    claim->Done(chat::assistantReply(reply, {}));
    return key;
  };
  const std::string k1 = turn({message("a")}, "1");
  const std::string k2 = turn({message("b")}, "2");
  EXPECT_TRUE(ended.empty());
  const std::string k3 = turn({message("c")}, "3");
  EXPECT_EQ(ended, std::vector<std::string>{k1}) << "the least recently used goes past the bound";
  EXPECT_EQ(index.size(), 2u);

  // A refused turn: the session stays, and is found again.
  std::vector<chat::Message> h2 = {message("b"), chat::assistantReply("2", {}), message("b2")};
  {
    auto claim = index.Plan(chat::historyDigests(h2), ctx, "auto", "", true, newKey);
    EXPECT_EQ(claim->plan().sessionKey, k2);
    claim->Abandon();
  }
  auto again = index.Plan(chat::historyDigests(h2), ctx, "auto", "", true, newKey);
  EXPECT_EQ(again->plan().sessionKey, k2);
  EXPECT_EQ(again->plan().fromMessage, 2u);
  // While its turn runs it is not dropped, however old.
  *now += chat::kConversationTTL + std::chrono::minutes(1);
  const std::string k4 = turn({message("d")}, "4");
  EXPECT_EQ(ended, (std::vector<std::string>{k1, k3})) << "unused for the time-to-live";
  again->Done(chat::assistantReply("22", {}));
  EXPECT_NE(k4, k2);
}

}  // namespace
}  // namespace quorvane::testing
