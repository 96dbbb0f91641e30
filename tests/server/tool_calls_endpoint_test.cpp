// Tool calls on both chat endpoints over the real HTTP server: the exact
// frames of a streamed reply that writes text and then a call, whole replies,
// the requests that are refused, what stays as it was with the switch off,
// and a whole loop (call, result, answer) with the stand-in agent on both
// transports.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "bridge/bridge.h"
#include "chat/reply.h"
#include "openai/chat_completions.h"
#include "support/agent_lines.h"
#include "support/paths.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

using testing::agent_lines::AssistantLine;
using testing::agent_lines::kResultLine;

// A reply of text and one call, cut inside the tag and inside the arguments.
const std::vector<std::string> kPieces = {
    "Let me check.\n<tool_u", "se name=\"get_weather\">\n{\"city\":", " \"Paris\"}\n</tool_use>\n"};
// The same reply in one string, for the tests where the agent answers all at once.
const std::string kReply = kPieces[0] + kPieces[1] + kPieces[2];
// The arguments as the client gets them: the agent writes a space after the colon, and the
// server's compact form drops it. Its 16 bytes also go into the expected token counts.
const std::string kArgs = R"({"city":"Paris"})";

// A bare member with no comma at either end, because the body builders put the commas around it.
const std::string kChatTools =
    R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}])";
const std::string kAnthropicTools =
    R"("tools":[{"name":"get_weather","input_schema":{"type":"object"}}])";

// `extra` goes in unescaped between two commas, so it must be one or more complete members; an
// empty string would leave two commas in a row and make the body invalid. `content` is escaped and
// may hold anything.
std::string ChatBody(bool stream, const std::string& content,
                     const std::string& extra = kChatTools) {
  std::string body = std::string(R"({"stream":)") + (stream ? "true" : "false") + "," + extra +
                     R"(,"messages":[{"role":"user","content":)";
  base::json::AppendString(body, content);
  return body + "}]}";
}

// Follows the same rule for `extra` as ChatBody. The model named here comes back in the replies,
// so the expected texts repeat it.
std::string MessagesBody(bool stream, const std::string& content,
                         const std::string& extra = kAnthropicTools) {
  std::string body = std::string(R"({"max_tokens":64,"model":"claude-sonnet-4-5","stream":)") +
                     (stream ? "true" : "false") + "," + extra +
                     R"(,"messages":[{"role":"user","content":)";
  base::json::AppendString(body, content);
  return body + "}]}";
}

// Checks the shape of every call id and of the request's own ids and time,
// then puts fixed names in their place.
std::string Normalize(std::string s) {
  // The quotes are part of the pattern, so an id with 23 or 25 characters is left as it is and the
  // comparison with call_ID then fails.
  s = std::regex_replace(s, std::regex("\"call_[A-Za-z0-9]{24}\""), "\"call_ID\"");
  s = std::regex_replace(s, std::regex("\"toolu_[A-Za-z0-9]{24}\""), "\"toolu_ID\"");
  s = std::regex_replace(s, std::regex("chatcmpl-[0-9]+"), "chatcmpl-ID");
  s = std::regex_replace(s, std::regex("msg_[0-9]+"), "msg_ID");
  // The first digit must not be 0, so a reply with "created":0 keeps its value and fails the
  // comparison.
  return std::regex_replace(s, std::regex("\"created\":[1-9][0-9]*"), "\"created\":T");
}

// Each call starts a server of its own, so index 0 in the fake's log is the first request of that
// test or loop round.
std::unique_ptr<TestServer> ToolServer(bool toolCalls = true) {
  TestServer::Options o;
  o.cfg.ToolCalls = toolCalls;
  return std::make_unique<TestServer>(std::move(o));
}

std::string Tokens(std::size_t bytes) { return std::to_string(chat::estimateTokens(bytes)); }

TEST(ToolCallStream, ChatFramesOfTextThenACall) {
  for (AgentItems kind : {AgentItems::StreamJSONLines, AgentItems::TextFragments}) {
    const bool lines = kind == AgentItems::StreamJSONLines;
    SCOPED_TRACE(lines ? "stream-json lines" : "text fragments");
    auto srv = ToolServer();
    std::vector<std::string> items;
    for (const std::string& p : kPieces) items.push_back(lines ? AssistantLine(p) : p);
    if (lines) items.push_back(kResultLine);
    srv->fake().SetItemKind(kind);
    srv->fake().SetExecute({items});
    HttpResponse r = srv->Fetch("POST", "/v1/chat/completions", {}, ChatBody(true, "Weather?"));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string prompt = srv->fake().ExecuteLog().at(0).prompt;
    const std::string head =
        R"(data: {"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,)";
    const std::string completion = Tokens(std::string("Let me check.").size() + kArgs.size());
    EXPECT_EQ(Normalize(r.body),
              head +
                  R"("delta":{"role":"assistant"},"finish_reason":null}]})"
                  "\n\n" +
                  head +
                  R"("delta":{"content":"Let me check."},"finish_reason":null}]})"
                  "\n\n" +
                  head +
                  R"("delta":{"tool_calls":[{"index":0,"id":"call_ID","type":"function",)"
                  R"("function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},)"
                  R"("finish_reason":null}]})"
                  "\n\n" +
                  head + R"("delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":)" +
                  Tokens(prompt.size()) + R"(,"completion_tokens":)" + completion +
                  R"(,"total_tokens":)" +
                  std::to_string(chat::estimateTokens(prompt.size()) + std::stoi(completion)) +
                  "}}\n\ndata: [DONE]\n\n");
  }
}

// The order of events matters here: text block 0 is closed before tool block 1 opens. The tool
// block starts with an empty input, and its arguments follow as a JSON string in one delta.
TEST(ToolCallStream, AnthropicEventsOfTextThenACall) {
  auto srv = ToolServer();
  std::vector<std::string> items;
  for (const std::string& p : kPieces) items.push_back(AssistantLine(p));
  items.push_back(kResultLine);
  srv->fake().SetExecute({items});
  HttpResponse r = srv->Fetch("POST", "/v1/messages", {}, MessagesBody(true, "Weather?"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string prompt = srv->fake().ExecuteLog().at(0).prompt;
  // Spelled out instead of calling Tokens: (13 + 16) / 4 is 7 in whole-number division.
  const std::string output =
      std::to_string((std::string("Let me check.").size() + kArgs.size()) / 4);
  EXPECT_EQ(
      Normalize(r.body),
      "event: message_start\n"
      R"(data: {"message":{"content":[],"id":"msg_ID","model":"claude-sonnet-4-5","role":"assistant",)"
      R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":)" +
          Tokens(prompt.size()) +
          R"(,"output_tokens":0}},"type":"message_start"})"
          "\n\n"
          "event: content_block_start\n"
          R"(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"
          "\n\n"
          "event: content_block_delta\n"
          R"(data: {"delta":{"text":"Let me check.","type":"text_delta"},"index":0,"type":"content_block_delta"})"
          "\n\n"
          "event: content_block_stop\n"
          R"(data: {"index":0,"type":"content_block_stop"})"
          "\n\n"
          "event: content_block_start\n"
          R"(data: {"content_block":{"id":"toolu_ID","input":{},"name":"get_weather","type":"tool_use"},)"
          R"("index":1,"type":"content_block_start"})"
          "\n\n"
          "event: content_block_delta\n"
          R"(data: {"delta":{"partial_json":"{\"city\":\"Paris\"}","type":"input_json_delta"},"index":1,)"
          R"("type":"content_block_delta"})"
          "\n\n"
          "event: content_block_stop\n"
          R"(data: {"index":1,"type":"content_block_stop"})"
          "\n\n"
          "event: message_delta\n"
          R"(data: {"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta",)"
          R"("usage":{"output_tokens":)" +
          output +
          R"(}})"
          "\n\n"
          "event: message_stop\n"
          R"(data: {"type":"message_stop"})"
          "\n\n");
}

TEST(ToolCallStream, HeldTextStillGoesOutWhenTheAgentFails) {
  // The reply ends inside what could have been a block, then the agent
  // reports its failure: the text comes first, then the error.
  auto srv = ToolServer();
  // The tag names a declared tool and its arguments have begun, so the server cannot yet tell the
  // text from a call and has to hold it back.
  srv->fake().SetExecute({{AssistantLine("Almost <tool_use name=\"get_weather\">\n{"),
                           R"({"type":"result","is_error":true,"result":"quota"})"}});
  HttpResponse r = srv->Fetch("POST", "/v1/chat/completions", {}, ChatBody(true, "Weather?"));
  // The failure arrives inside the stream, so the status is still 200 and the error has to be
  // looked for in the body.
  ASSERT_EQ(r.status, 200);
  // The held part starts with the space after "Almost": white space before a possible tag is held
  // along with it, and is given back when no call comes of it.
  const std::size_t text =
      r.body.find(R"("content":" \u003ctool_use name=\"get_weather\"\u003e\n{")");
  const std::size_t error = r.body.find("cursor error: quota");
  EXPECT_NE(text, std::string::npos) << r.body;
  EXPECT_NE(error, std::string::npos) << r.body;
  // npos is the largest value, so a missing error would pass this line; the two checks above rule
  // that out.
  EXPECT_LT(text, error);
  // A block that was not finished must not turn into a call.
  EXPECT_EQ(r.body.find("tool_calls"), std::string::npos);
}

TEST(ToolCallWholeReply, BothApis) {
  struct Case {
    const char* name;
    std::string reply;
    std::string chatMessage;       // choices[0].message and finish_reason
    std::string anthropicContent;  // content and stop_reason
  };
  const Case cases[] = {
      {"text then a call", kReply,
       R"("message":{"role":"assistant","content":"Let me check.","tool_calls":[{"id":"call_ID","type":"function",)"
       R"("function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},"finish_reason":"tool_calls")",
       R"("content":[{"type":"text","text":"Let me check."},{"type":"tool_use","id":"toolu_ID","name":"get_weather",)"
       R"("input":{"city":"Paris"}}],"model":"claude-sonnet-4-5","stop_reason":"tool_use")"},
      {"two calls and nothing else",
       "<tool_use name=\"get_weather\">\n{}\n</tool_use>\n<tool_use id=\"a\" name=\"get_weather\">\n{\"city\":\"Rome\"}\n</tool_use>",
       R"("message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_ID","type":"function",)"
       R"("function":{"name":"get_weather","arguments":"{}"}},{"id":"call_ID","type":"function",)"
       R"("function":{"name":"get_weather","arguments":"{\"city\":\"Rome\"}"}}]},"finish_reason":"tool_calls")",
       R"("content":[{"type":"tool_use","id":"toolu_ID","name":"get_weather","input":{}},)"
       R"({"type":"tool_use","id":"toolu_ID","name":"get_weather","input":{"city":"Rome"}}],)"
       R"("model":"claude-sonnet-4-5","stop_reason":"tool_use")"},
      {"an unknown tool stays text", "<tool_use name=\"rm\">\n{}\n</tool_use>",
       R"("message":{"role":"assistant","content":"\u003ctool_use name=\"rm\"\u003e\n{}\n\u003c/tool_use\u003e"},"finish_reason":"stop")",
       R"("content":[{"type":"text","text":"\u003ctool_use name=\"rm\"\u003e\n{}\n\u003c/tool_use\u003e"}],)"
       R"("model":"claude-sonnet-4-5","stop_reason":"end_turn")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = ToolServer();
    srv->fake().SetReply(c.reply);
    HttpResponse chat = srv->Fetch("POST", "/v1/chat/completions", {}, ChatBody(false, "Weather?"));
    ASSERT_EQ(chat.status, 200) << chat.body;
    EXPECT_NE(Normalize(chat.body).find(R"("choices":[{"index":0,)" + c.chatMessage + "}]"),
              std::string::npos)
        << chat.body;
    HttpResponse msg = srv->Fetch("POST", "/v1/messages", {}, MessagesBody(false, "Weather?"));
    ASSERT_EQ(msg.status, 200) << msg.body;
    EXPECT_NE(Normalize(msg.body).find(c.anthropicContent), std::string::npos) << msg.body;
  }
}

TEST(ToolCallRequests, BadDeclarationsAre400OnlyWithTheSwitchOn) {
  const std::string dup =
      R"("tools":[{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"a"}}])";
  const std::string dupAnthropic = R"("tools":[{"name":"a"},{"name":"a"}])";
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    auto srv = ToolServer(on);
    srv->fake().SetReply(std::string("fine"));
    HttpResponse chat = srv->Fetch("POST", "/v1/chat/completions", {}, ChatBody(false, "x", dup));
    HttpResponse msg =
        srv->Fetch("POST", "/v1/messages", {}, MessagesBody(false, "x", dupAnthropic));
    if (on) {
      EXPECT_EQ(chat.status, 400);
      EXPECT_EQ(
          chat.body,
          R"({"error":{"message":"tools[1].function.name \"a\" is declared more than once","type":"invalid_request_error"}})"
          "\n");
      EXPECT_EQ(msg.status, 400);
      EXPECT_NE(msg.body.find(R"(tools[1].name \"a\" is declared more than once)"),
                std::string::npos);
      EXPECT_EQ(srv->fake().executeCalls(), 0);
    } else {
      EXPECT_EQ(chat.status, 200);
      EXPECT_EQ(msg.status, 200);
    }
  }
}

TEST(ToolCallRequests, WithTheSwitchOffToolsChangeNothing) {
  auto srv = ToolServer(false);
  srv->fake().SetReply(kReply);
  HttpResponse chat = srv->Fetch("POST", "/v1/chat/completions", {}, ChatBody(false, "Weather?"));
  ASSERT_EQ(chat.status, 200);
  EXPECT_EQ(srv->fake().ExecuteLog().at(0).prompt, "user: Weather?");
  EXPECT_EQ(chat.body.find("tool_calls"), std::string::npos);
  EXPECT_NE(chat.body.find(R"("finish_reason":"stop")"), std::string::npos);

  HttpResponse msg = srv->Fetch("POST", "/v1/messages", {}, MessagesBody(false, "Weather?"));
  ASSERT_EQ(msg.status, 200);
  EXPECT_NE(
      srv->fake().ExecuteLog().at(1).prompt.find("describe your\nintended call in plain text"),
      std::string::npos);
  EXPECT_NE(msg.body.find(R"("stop_reason":"end_turn")"), std::string::npos);
  EXPECT_EQ(msg.body.find("tool_use\",\"id"), std::string::npos);
}

// Without tools in the request, the switch changes nothing either.
TEST(ToolCallRequests, RequestsWithoutToolsKeepTheirPrompt) {
  auto srv = ToolServer(true);
  srv->fake().SetReply(kReply);
  HttpResponse chat = srv->Fetch("POST", "/v1/chat/completions", {},
                                 R"({"messages":[{"role":"user","content":"Weather?"}]})");
  ASSERT_EQ(chat.status, 200);
  EXPECT_EQ(srv->fake().ExecuteLog().at(0).prompt, "user: Weather?");
  EXPECT_EQ(chat.body.find("tool_calls"), std::string::npos);
}

// The whole loop with the stand-in agent: it calls the tool, the client
// sends the result back, and the agent's answer uses it.
class ToolLoop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    TestServer::Options o;
    o.cfg.ToolCalls = true;
    o.cfg.UseACP = GetParam();
    o.bridge = bridge::NewBridge(FakeAgentPath(), base::DefaultLogger(), GetParam(), true, 1, 30s);
    srv_ = std::make_unique<TestServer>(std::move(o));
  }
  void TearDown() override { srv_.reset(); }

  std::unique_ptr<TestServer> srv_;
};

// The user's message carries the agent's orders: say "Checking.", call the tool, and, once a
// result is there, answer with it in place of {result}. With "sunny" that gives "It is sunny in
// Paris."
const std::string kScript =
    R"([[fake: reply=Checking.; call=get_weather {"city":"Paris"}; pieces=7; result_reply=It is {result} in Paris.]])";

TEST_P(ToolLoop, ChatCompletions) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    HttpResponse first = srv_->Fetch("POST", "/v1/chat/completions", {}, ChatBody(stream, kScript));
    ASSERT_EQ(first.status, 200) << first.body;
    std::smatch id;
    // An assertion, because the second request cannot be built without the id. The match points
    // into first.body, so `first` must stay alive and unchanged until the last id.str().
    ASSERT_TRUE(std::regex_search(first.body, id, std::regex("call_[A-Za-z0-9]{24}")))
        << first.body;
    EXPECT_NE(first.body.find(R"("arguments":"{\"city\":\"Paris\"}")"), std::string::npos);
    EXPECT_NE(first.body.find(R"("finish_reason":"tool_calls")"), std::string::npos);

    // Built by hand, since ChatBody holds one message. The tools are declared again and the script
    // is sent again, because the whole conversation travels with each request.
    std::string body = std::string(R"({"stream":)") + (stream ? "true" : "false") + "," +
                       kChatTools + R"(,"messages":[{"role":"user","content":)";
    base::json::AppendString(body, kScript);
    // The client's side of the protocol: it repeats the assistant's call, with the arguments as an
    // escaped string, and then answers it in a "tool" message with the same id.
    body +=
        R"(},{"role":"assistant","content":"Checking.","tool_calls":[{"id":")" + id.str() +
        R"(","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},)"
        R"({"role":"tool","tool_call_id":")" +
        id.str() + R"(","content":"sunny"}]})";
    HttpResponse second = srv_->Fetch("POST", "/v1/chat/completions", {}, body);
    ASSERT_EQ(second.status, 200) << second.body;
    // The script that asks for a call is still in the history, so "stop" shows that the result was
    // seen and no second call was made.
    EXPECT_NE(second.body.find(R"("finish_reason":"stop")"), std::string::npos) << second.body;
    std::string text;
    if (stream) {
      // Joins the text of all deltas. 11 is the length of "content":" with its quotes, so pos
      // lands on the first character; the text then runs to the next quote, which works because
      // the expected answer contains none.
      for (std::size_t pos = 0;
           (pos = second.body.find("\"content\":\"", pos)) != std::string::npos;) {
        pos += 11;
        text += second.body.substr(pos, second.body.find('"', pos) - pos);
      }
    } else {
      auto doc = base::json::ParseWhole(second.body);
      ASSERT_TRUE(doc);
      text = doc->root().Find("choices")->items().at(0).Find("message")->Find("content")->str();
    }
    EXPECT_EQ(text, "It is sunny in Paris.");
  }
}

TEST_P(ToolLoop, AnthropicMessages) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    HttpResponse first = srv_->Fetch("POST", "/v1/messages", {}, MessagesBody(stream, kScript));
    ASSERT_EQ(first.status, 200) << first.body;
    std::smatch id;
    ASSERT_TRUE(std::regex_search(first.body, id, std::regex("toolu_[A-Za-z0-9]{24}")))
        << first.body;
    EXPECT_NE(first.body.find(R"("stop_reason":"tool_use")"), std::string::npos) << first.body;

    std::string body = std::string(R"({"max_tokens":64,"stream":)") + (stream ? "true" : "false") +
                       "," + kAnthropicTools + R"(,"messages":[{"role":"user","content":)";
    base::json::AppendString(body, kScript);
    // Here the result travels in a user message as a tool_result block, and the call's input is an
    // object, not a string as in the chat API.
    body +=
        R"(},{"role":"assistant","content":[{"type":"text","text":"Checking."},{"type":"tool_use","id":")" +
        id.str() +
        R"(","name":"get_weather","input":{"city":"Paris"}}]},)"
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
        id.str() + R"(","content":"sunny"}]}]})";
    HttpResponse second = srv_->Fetch("POST", "/v1/messages", {}, body);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_NE(second.body.find(R"("stop_reason":"end_turn")"), std::string::npos) << second.body;
    std::string text;
    // One loop reads both forms: the whole reply has its text in a block, the stream in deltas. 8
    // is the length of "text":" with its quotes, and the empty text that opens a streamed block
    // adds nothing.
    for (std::size_t pos = 0; (pos = second.body.find("\"text\":\"", pos)) != std::string::npos;) {
      pos += 8;
      text += second.body.substr(pos, second.body.find('"', pos) - pos);
    }
    EXPECT_EQ(text, "It is sunny in Paris.");
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ToolLoop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           // The parameter is the UseACP flag, so a test shows up as
                           // Transports/ToolLoop.ChatCompletions/CLI or /ACP instead of /0 or /1.
                           return p.param ? "ACP" : "CLI";
                         });

}  // namespace
}  // namespace quorvane::testing
