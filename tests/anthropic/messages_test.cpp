// The Anthropic-style messages endpoint over the real HTTP server, with a
// scripted bridge: validation, whole replies, and the exact event frames of
// streamed replies on success and on every kind of failure.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "anthropic/prompt.h"
#include "base/json.h"
#include "base/log.h"
#include "openai/stream.h"
#include "support/agent_lines.h"
#include "support/captured_log.h"
#include "support/chat_endpoints.h"
#include "support/recording_writer.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using base::Error;

// The frames of an event stream, each without its closing empty line; a
// body that does not end in a complete frame gets a marker frame.
std::vector<std::string> Frames(const std::string& body) {
  std::vector<std::string> out = EventFrames(body);
  for (std::string& frame : out)
    frame = std::regex_replace(frame, std::regex("msg_[0-9]+"), "msg_ID");
  return out;
}

std::string Frame(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data;
}

std::string MessageStart(const std::string& model, int inputTokens) {
  return Frame(
      "message_start",
      R"({"message":{"content":[],"id":"msg_ID","model":")" + model +
          R"(","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message",)"
          R"("usage":{"input_tokens":)" +
          std::to_string(inputTokens) + R"(,"output_tokens":0}},"type":"message_start"})");
}

const std::string kBlockStart =
    Frame("content_block_start",
          R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})");

std::string Delta(const std::string& text) {
  std::string quoted;
  base::json::AppendString(quoted, text);
  return Frame("content_block_delta",
               R"({"delta":{"text":)" + quoted +
                   R"(,"type":"text_delta"},"index":0,"type":"content_block_delta"})");
}

std::string ErrorEvent(const std::string& message) {
  std::string quoted;
  base::json::AppendString(quoted, message);
  return Frame("error",
               R"({"error":{"message":)" + quoted + R"(,"type":"api_error"},"type":"error"})");
}

std::vector<std::string> StopEvents(int outputTokens) {
  return {
      Frame("content_block_stop", R"({"index":0,"type":"content_block_stop"})"),
      Frame("message_delta",
            R"({"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta",)"
            R"("usage":{"output_tokens":)" +
                std::to_string(outputTokens) + "}}"),
      Frame("message_stop", R"({"type":"message_stop"})"),
  };
}

using testing::agent_lines::AssistantLine;
using testing::agent_lines::kResultLine;

// "User: hi\n\nAssistant:" is 20 bytes: 5 tokens.
const std::string kPrompt = "User: hi\n\nAssistant:";

std::string MessagesBody(bool stream, const std::string& model = "") {
  std::string body = R"({"max_tokens":1024,)";
  if (!model.empty()) body += "\"model\":\"" + model + "\",";
  body += std::string("\"stream\":") + (stream ? "true" : "false");
  return body + R"(,"messages":[{"role":"user","content":"hi"}]})";
}

HttpResponse PostMessages(TestServer& srv, const std::string& body,
                          const HeaderList& headers = {}) {
  return srv.Fetch("POST", "/v1/messages", headers, body);
}

TEST(AnthropicValidation, BadRequestsNeverReachTheAgent) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;  // for decoding errors: the start of the message
  };
  const std::string hi = R"("messages":[{"role":"user","content":"hi"}])";
  const std::vector<Case> cases = {
      {"empty body", "", "invalid request body: unexpected end of JSON input"},
      {"fractional max_tokens", R"({"max_tokens":1.5,)" + hi + "}", "invalid request body: "},
      {"stream not a boolean", R"({"max_tokens":5,"stream":"yes",)" + hi + "}",
       "invalid request body: "},
      {"content a number", R"({"max_tokens":5,"messages":[{"role":"user","content":5}]})",
       "invalid request body: "},
      {"max_tokens missing", "{" + hi + "}", "max_tokens is required"},
      {"max_tokens 0 with empty messages", R"({"max_tokens":0,"messages":[]})",
       "max_tokens is required"},
      {"max_tokens negative", R"({"max_tokens":-1,)" + hi + "}", "max_tokens is required"},
      {"empty messages", R"({"max_tokens":5,"messages":[]})", "messages must not be empty"},
      {"absent messages", R"({"max_tokens":5,"model":"auto"})", "messages must not be empty"},
      {"a server-held thread",
       R"({"max_tokens":5,"thread":{"type":"continue","previous_message_id":"msg_1"},)" + hi + "}",
       "message threads are not supported: send the whole conversation in messages (thread: false)"},
      {"model read as an option", R"({"max_tokens":5,"model":"-x",)" + hi + "}",
       "invalid model name"},
      {"default model read as an option", R"({"max_tokens":5,"model":"",)" + hi + "}",
       "invalid model name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer::Options o;
    // The configured default is what the agent would get for an empty model.
    if (std::string(c.name).starts_with("default model")) o.cfg.DefaultModel = "--help";
    TestServer srv(o);
    HttpResponse r = PostMessages(srv, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto doc = base::json::ParseWhole(r.body);
    ASSERT_TRUE(doc) << r.body;
    const std::string message = doc->root().Find("error")->Find("message")->str();
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(doc->root().Find("error")->Find("type")->str(), "invalid_request_error");
    EXPECT_FALSE(r.Has("X-Cursor-Session-ID"));
    EXPECT_EQ(srv.fake().executeCalls() + srv.fake().executeCalls(), 0);
  }
}

TEST(AnthropicValidation, ThreadOffIsAnOrdinaryRequest) {
  for (const char* thread : {"false", "null"}) {
    SCOPED_TRACE(thread);
    TestServer srv;
    srv.fake().SetReply(std::string("ok"));
    HttpResponse r = PostMessages(srv, std::string(R"({"max_tokens":5,"thread":)") + thread +
                                           R"(,"messages":[{"role":"user","content":"hi"}]})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(srv.fake().executeCalls(), 1);
  }
}

TEST(AnthropicWholeReply, ResponseRecord) {
  struct Case {
    const char* name;
    std::string model;  // as requested; empty: none sent
    std::string answer;
    std::string agentModel, replyModel;
    std::string content;
    int outputTokens;
  };
  const std::vector<Case> cases = {
      {"6 bytes round half up", "claude-sonnet-4-5", "abcdef", "claude-4.5-sonnet",
       "claude-sonnet-4-5", R"([{"type":"text","text":"abcdef"}])", 2},
      {"5 bytes", "my-model", "<a&b>", "my-model", "my-model",
       R"([{"type":"text","text":"\u003ca\u0026b\u003e"}])", 1},
      {"empty answer, default model", "", "", "auto", "auto", R"([{"type":"text"}])", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.fake().SetReply(c.answer);
    HttpResponse r =
        PostMessages(srv, MessagesBody(false, c.model), {{"X-Cursor-Session-ID", " s1 "}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("X-Cursor-Session-ID"), "s1");
    auto calls = srv.fake().ExecuteLog();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].prompt, kPrompt);
    EXPECT_EQ(calls[0].model, c.agentModel);
    EXPECT_EQ(calls[0].sessionKey, "s1");
    EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\{"id":"msg_[0-9]+",[^\n]*\n)"))) << r.body;
    EXPECT_EQ(std::regex_replace(r.body, std::regex("msg_[0-9]+"), "msg_ID"),
              R"({"id":"msg_ID","type":"message","role":"assistant","content":)" + c.content +
                  R"(,"model":")" + c.replyModel +
                  R"(","stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":)" +
                  std::to_string(c.outputTokens) + "}}\n");
  }
}

TEST(AnthropicWholeReply, BridgeFailureIsApiError) {
  TestServer srv;
  srv.fake().SetReply(base::Fail("run command: signal: killed"));
  HttpResponse r = PostMessages(srv, MessagesBody(false));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":{"message":"run command: signal: killed","type":"api_error"}})"
                    "\n");
  EXPECT_TRUE(r.Has("X-Cursor-Session-ID"));
}

TEST(AnthropicStream, EventSequences) {
  auto concat = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string start = MessageStart("auto", 5);
  struct Case {
    const char* name;
    FakeBridge::Stream stream;
    std::vector<std::string> frames;
    bool logged;  // "stream bridge error"
  };
  FakeBridge::Stream heldOpen{{AssistantLine("ok"), kResultLine}};
  heldOpen.hold_open = true;
  const std::vector<Case> cases = {
      // Cumulative text, a repeat, the end of the turn; later items unread.
      {"success",
       {{"{\"type\":\"system\"}", AssistantLine("Hel"), AssistantLine("Hello"),
         AssistantLine("Hello"), kResultLine, AssistantLine("never")}},
       concat({start, kBlockStart, Delta("Hel"), Delta("lo")}, StopEvents(1)),
       false},
      {"agent-reported error after text",
       {{AssistantLine("Hi"), R"({"type":"result","is_error":true,"result":"quota <exceeded>"})",
         AssistantLine("never")}},
       {start, kBlockStart, Delta("Hi"), ErrorEvent("cursor error: quota <exceeded>")},
       false},
      {"agent exit failure after text",
       {{AssistantLine("partial")}, Error::Exit("exit status 3", 3)},
       {start, kBlockStart, Delta("partial"), ErrorEvent("exit status 3")},
       true},
      {"agent could not start",
       {{}, Error::New("start command: exec: \"agent\": executable file not found in $PATH")},
       {start, kBlockStart,
        ErrorEvent("start command: exec: \"agent\": executable file not found in $PATH")},
       true},
      {"no result line, 7 bytes",
       {{AssistantLine("abcdefg")}},
       concat({start, kBlockStart, Delta("abcdefg")}, StopEvents(1)),
       false},
      {"no result line, 8 bytes, incremental",
       {{AssistantLine("abcd"), AssistantLine("efgh")}},
       concat({start, kBlockStart, Delta("abcd"), Delta("efgh")}, StopEvents(2)),
       false},
      {"no text at all", {{}}, concat({start, kBlockStart}, StopEvents(1)), false},
      // Not stream-json: trimmed, passed through, a repeat dropped.
      {"plain text items",
       {{"  plain prose \n", "plain prose", "more", "\t "}},
       concat({start, kBlockStart, Delta("plain prose"), Delta("more")}, StopEvents(3)),
       false},
      // The result line ends the stream while the producer still runs; its
      // error only comes once the handler has cancelled it.
      {"result line before the producer ends", heldOpen,
       concat({start, kBlockStart, Delta("ok")}, StopEvents(1)), false},
      // The agent reported a finished turn: an exit error of the ending
      // process, queued or not by then, does not undo the answer.
      {"result line, then an exit error",
       {{AssistantLine("ok"), kResultLine}, Error::Exit("exit status 3", 3)},
       concat({start, kBlockStart, Delta("ok")}, StopEvents(1)),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    TestServer srv;
    srv.fake().SetExecute(c.stream);
    HttpResponse r = PostMessages(srv, MessagesBody(true));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.Header("X-Accel-Buffering"), "no");
    EXPECT_TRUE(r.Has("X-Cursor-Session-ID"));
    EXPECT_EQ(Frames(r.body), c.frames);
    auto calls = srv.fake().ExecuteLog();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].prompt, kPrompt);
    // The handler's return ends the agent call.
    EXPECT_TRUE(calls[0].finished.WaitFor(std::chrono::seconds(10)));
    EXPECT_TRUE(calls[0].ctx.Ended());
    const std::string logged = log.text();
    if (c.logged) {
      EXPECT_NE(logged.find("level=ERROR msg=\"stream bridge error\" err="), std::string::npos)
          << logged;
    } else {
      EXPECT_EQ(logged.find("stream bridge error"), std::string::npos) << logged;
    }
  }
}

TEST(AnthropicStream, ReportsTheRequestedModelAndHandsTheAgentTheMappedOne) {
  TestServer srv;
  srv.fake().SetExecute({{AssistantLine("x")}});
  HttpResponse r =
      PostMessages(srv, MessagesBody(true, "claude-sonnet-4-5"), {{"X-Cursor-Session-ID", "k"}});
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> frames = Frames(r.body);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], MessageStart("claude-sonnet-4-5", 5));
  auto calls = srv.fake().ExecuteLog();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].model, "claude-4.5-sonnet");
  EXPECT_EQ(calls[0].sessionKey, "k");
}

TEST(AnthropicStream, TextFragmentsArriveVerbatim) {
  TestServer srv;
  srv.fake().SetItemKind(AgentItems::TextFragments);
  srv.fake().SetExecute({{"Hello", " world", "\n\n", "null", "Hello"}});
  HttpResponse r = PostMessages(srv, MessagesBody(true));
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> want = {MessageStart("auto", 5), kBlockStart,   Delta("Hello"),
                                   Delta(" world"),         Delta("\n\n"), Delta("null"),
                                   Delta("Hello")};
  // 22 bytes of text: 5 tokens, rounded down.
  for (const auto& f : StopEvents(5)) want.push_back(f);
  EXPECT_EQ(Frames(r.body), want);
}

TEST(AnthropicStream, WriteAnthropicSSEFramesAndSkipsUnserialisableEvents) {
  for (bool canFlush : {true, false}) {
    SCOPED_TRACE(canFlush);
    RecordingWriter w(canFlush);
    openai::SSEWriter sse(w);
    using base::json::Value;
    anthropic::writeAnthropicSSE(sse, Value::Object{{"type", "ping"}, {"a", "x\ny"}});
    anthropic::writeAnthropicSSE(
        sse, Value::Object{{"type", "bad"}, {"n", std::numeric_limits<double>::quiet_NaN()}});
    anthropic::writeAnthropicSSE(sse, Value::Object{{"type", "message_stop"}});
    EXPECT_EQ(w.body(),
              "event: ping\ndata: {\"a\":\"x\\ny\",\"type\":\"ping\"}\n\n"
              "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    EXPECT_EQ(w.flushedAt().size(), canFlush ? 2u : 0u);
  }
}

}  // namespace
}  // namespace quorvane::testing
