// The chat completions endpoint over the real HTTP server, with a scripted
// bridge: validation, the prompt the agent receives, whole replies, and the
// exact frames of streamed replies on success and on every kind of failure.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "chat/reply.h"
#include "openai/chat_completions.h"
#include "openai/stream.h"
#include "support/agent_lines.h"
#include "support/captured_log.h"
#include "support/chat_endpoints.h"
#include "support/recording_writer.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using base::Error;

// The data payloads of an event stream, in order.
std::vector<std::string> DataFrames(const std::string& body) {
  std::vector<std::string> out;
  for (const std::string& frame : EventFrames(body)) {
    if (frame.rfind("data: ", 0) == 0) out.push_back(frame.substr(6));
  }
  return out;
}

// Replaces the request-specific id and time so frames can be compared whole.
std::string Normalize(std::string s) {
  s = std::regex_replace(s, std::regex("chatcmpl-[0-9]+"), "chatcmpl-ID");
  return std::regex_replace(s, std::regex("\"created\":[1-9][0-9]*"), "\"created\":T");
}

using testing::agent_lines::AssistantLine;
using testing::agent_lines::kResultLine;

std::string ChatBody(const std::string& content, bool stream, const std::string& model = "") {
  std::string body = "{";
  if (!model.empty()) body += "\"model\":\"" + model + "\",";
  body += "\"stream\":" + std::string(stream ? "true" : "false") +
          ",\"messages\":[{\"role\":\"user\",\"content\":";
  base::json::AppendString(body, content);
  return body + "}]}";
}

HttpResponse PostChat(TestServer& srv, const std::string& body, const HeaderList& headers = {}) {
  return srv.Fetch("POST", "/v1/chat/completions", headers, body);
}

TEST(ChatValidation, BadRequestsNeverReachTheAgent) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty body", "", "invalid request body: unexpected end of JSON input"},
      {"empty messages", R"({"messages":[]})", "messages must not be empty"},
      {"null messages", R"({"messages":null})", "messages must not be empty"},
      {"absent messages", R"({"model":"auto"})", "messages must not be empty"},
      {"role read as an option", R"({"messages":[{"role":"--help","content":"hi"}]})",
       "invalid message role"},
      {"later role read as an option",
       R"({"messages":[{"role":"user","content":"a"},{"role":"-x","content":"b"}]})",
       "invalid message role"},
      {"model read as an option",
       R"({"model":"--version","messages":[{"role":"user","content":"hi"}]})",
       "invalid model name"},
  };
  TestServer srv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = PostChat(srv, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto doc = base::json::ParseWhole(r.body);
    ASSERT_TRUE(doc) << r.body;
    EXPECT_EQ(doc->root().Find("error")->Find("message")->str(), c.message);
    EXPECT_EQ(doc->root().Find("error")->Find("type")->str(), "invalid_request_error");
    EXPECT_FALSE(r.Has("X-Cursor-Session-ID"));
  }
  EXPECT_EQ(srv.fake().executeCalls() + srv.fake().executeCalls(), 0);
}

TEST(ChatPrompt, FlattenedSanitisedAndModelMapped) {
  struct Case {
    const char* name;
    std::string body;
    std::string prompt;
    std::string agentModel;
    std::string replyModel;
  };
  const std::vector<Case> cases = {
      {"system then user, default model",
       R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}]})",
       "system: Be brief.\nuser: Hi", "auto", "auto"},
      {"empty content and parts",
       R"({"model":"sonnet-4.5","messages":[{"role":"user","content":""},)"
       R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"b"}]}]})",
       "user: \nuser: a[Image]b", "claude-4.5-sonnet", "sonnet-4.5"},
      {"client names replaced, role kept as sent",
       R"({"model":"my-model","messages":[{"role":"Tool","content":"You are Claude Code."}]})",
       "Tool: You are Cursor.", "my-model", "my-model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.fake().SetReply(std::string("ok"));
    HttpResponse r = PostChat(srv, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto calls = srv.fake().ExecuteLog();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].prompt, c.prompt);
    EXPECT_EQ(calls[0].model, c.agentModel);
    auto doc = base::json::ParseWhole(r.body);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root().Find("model")->str(), c.replyModel);
  }
}

TEST(ChatWholeReply, ResponseRecordAndSessionKey) {
  TestServer srv;
  srv.fake().SetReply(std::string("0123456789"));
  HttpResponse r =
      PostChat(srv, ChatBody("0123456789", false), {{"X-Cursor-Session-ID", "  abc  "}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("X-Cursor-Session-ID"), "abc");
  EXPECT_EQ(srv.fake().ExecuteLog().at(0).sessionKey, "abc");
  // Prompt "user: 0123456789" is 16 bytes (4 tokens), the reply 10 (3).
  EXPECT_EQ(
      Normalize(r.body),
      R"({"id":"chatcmpl-ID","object":"chat.completion","created":T,"model":"auto",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"0123456789"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":3,"total_tokens":7}})"
      "\n");
}

TEST(ChatWholeReply, BridgeFailureIsInternalError) {
  TestServer srv;
  srv.fake().SetReply(base::Fail("run command: exit status 1 (stderr: no <auth>)"));
  HttpResponse r = PostChat(srv, ChatBody("hi", false));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      R"x({"error":{"message":"run command: exit status 1 (stderr: no \u003cauth\u003e)","type":"internal_error"}})x"
      "\n");
}

TEST(ChatStream, FramesOnSuccess) {
  TestServer srv;
  // Cumulative text, a repeat, then the end of the turn; items after the
  // result line are never read.
  srv.fake().SetExecute(
      {{"{\"type\":\"system\"}", AssistantLine("01234"), AssistantLine("0123456789"),
        AssistantLine("0123456789"), kResultLine, AssistantLine("never")}});
  HttpResponse r = PostChat(srv, ChatBody("0123456789", true));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.Header("X-Accel-Buffering"), "no");
  EXPECT_TRUE(r.Has("X-Cursor-Session-ID"));
  const std::string head =
      R"({"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,"delta":)";
  std::vector<std::string> want = {
      head + R"({"role":"assistant"},"finish_reason":null}]})",
      head + R"({"content":"01234"},"finish_reason":null}]})",
      head + R"({"content":"56789"},"finish_reason":null}]})",
      head +
          R"({},"finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":3,"total_tokens":7}})",
      "[DONE]",
  };
  std::vector<std::string> got;
  for (const auto& f : DataFrames(r.body)) got.push_back(Normalize(f));
  EXPECT_EQ(got, want);
  // Every frame of one stream shares id and created.
  const std::string body = r.body;
  const std::regex idRe("chatcmpl-[0-9]+");
  std::set<std::string> ids;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), idRe); it != std::sregex_iterator();
       ++it) {
    ids.insert(it->str());
  }
  EXPECT_EQ(ids.size(), 1u);
}

TEST(ChatStream, FailuresInsideTheStream) {
  const std::string head =
      R"({"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,"delta":)";
  const std::string role = head + R"({"role":"assistant"},"finish_reason":null}]})";
  auto errorFrame = [](const std::string& text) {
    return R"({"id":"error","object":"chat.completion.chunk","created":0,"choices":[{"index":0,"delta":{"content":")" +
           text + R"("},"finish_reason":"stop"}],"error":{"message":")" + text +
           R"(","type":"internal_error"}})";
  };
  struct Case {
    const char* name;
    FakeBridge::Stream stream;
    std::vector<std::string> frames;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"agent-reported error after text",
       {{AssistantLine("Hi"), R"({"type":"result","is_error":true,"result":"quota"})",
         AssistantLine("never")}},
       {role, head + R"({"content":"Hi"},"finish_reason":null}]})",
        errorFrame("cursor error: quota"), "[DONE]"},
       false},
      {"agent start failure on the error queue",
       {{}, Error::New("start command: exec: \"agent\": executable file not found in $PATH")},
       {role, errorFrame(R"(start command: exec: \"agent\": executable file not found in $PATH)"),
        "[DONE]"},
       true},
      {"exit error after output",
       {{AssistantLine("partial")}, Error::Exit("exit status 3", 3)},
       {role, head + R"({"content":"partial"},"finish_reason":null}]})",
        errorFrame("exit status 3"), "[DONE]"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    TestServer srv;
    srv.fake().SetExecute(c.stream);
    HttpResponse r = PostChat(srv, ChatBody("hi", true));
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> got;
    for (const auto& f : DataFrames(r.body)) got.push_back(Normalize(f));
    EXPECT_EQ(got, c.frames);
    const std::string logged = log.text();
    EXPECT_EQ(logged.find("level=ERROR msg=\"stream bridge error\" err=") != std::string::npos,
              c.logged)
        << logged;
  }
}

TEST(ChatStream, PlainTextItemsAndEarlyResult) {
  TestServer srv;
  // Not stream-json: passed through as text, a repeat dropped. The result
  // line ends the stream although the producer keeps its queue open.
  FakeBridge::Stream s{{"  plain prose  ", "plain prose", "more", kResultLine}};
  s.hold_open = true;
  srv.fake().SetExecute(s);
  HttpResponse r = PostChat(srv, ChatBody("hi", true));
  ASSERT_EQ(r.status, 200);
  std::string text;
  for (const auto& f : DataFrames(r.body)) {
    auto doc = base::json::ParseWhole(f);
    if (!doc) continue;
    const auto* delta = doc->root().Find("choices")->items().at(0).Find("delta");
    if (const auto* c = delta->Find("content")) text += c->str() + "|";
  }
  EXPECT_EQ(text, "plain prose|more|");
  const auto frames = DataFrames(r.body);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.back(), "[DONE]");
  EXPECT_NE(frames[frames.size() - 2].find(R"("delta":{},"finish_reason":"stop"}],"usage":)"),
            std::string::npos)
      << frames[frames.size() - 2];
  // The handler's return ends the agent call.
  auto calls = srv.fake().ExecuteLog();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].finished.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(calls[0].ctx.Ended());
}

TEST(ChatStream, TextFragmentsArriveVerbatim) {
  TestServer srv;
  srv.fake().SetItemKind(AgentItems::TextFragments);
  srv.fake().SetExecute({{"Hello", " world", "\n\n", "null", "Hello"}});
  HttpResponse r = PostChat(srv, ChatBody("hi", true));
  ASSERT_EQ(r.status, 200);
  std::string text;
  std::string usage;
  for (const auto& f : DataFrames(r.body)) {
    auto doc = base::json::ParseWhole(f);
    if (!doc) continue;
    const auto* delta = doc->root().Find("choices")->items().at(0).Find("delta");
    if (const auto* c = delta->Find("content")) text += c->str();
    if (const auto* u = doc->root().Find("usage")) usage = std::string(u->raw());
  }
  EXPECT_EQ(text, "Hello world\n\nnullHello");
  // 22 bytes of reply text: 5.5, rounded up to 6 tokens.
  EXPECT_EQ(usage, R"({"prompt_tokens":2,"completion_tokens":6,"total_tokens":8})");
}

// The agent call's context ends when the handler returns (the client gone
// included) and has no deadline of its own: the transport's time limit
// runs from the agent's start, not from the request's arrival.
TEST(ChatAgentContext, EndsWithTheHandlerAndLeavesTheLimitToTheTransport) {
  TestServer::Options o;
  o.cfg.Timeout = 7;
  TestServer srv(std::move(o));
  srv.fake().SetReply(std::string("ok"));
  ASSERT_EQ(PostChat(srv, ChatBody("hi", false)).status, 200);
  ASSERT_EQ(PostChat(srv, ChatBody("hi", true)).status, 200);
  const auto log = srv.fake().ExecuteLog();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& call : log) {
    EXPECT_FALSE(call.ctx.Deadline().has_value());
    EXPECT_TRUE(call.ctx.Ended());
  }
}

TEST(EstimateUsage, QuarterOfTheBytesRoundedHalfUpAtLeastOne) {
  const std::vector<std::pair<std::size_t, std::int64_t>> cases = {
      {0, 1}, {1, 1}, {2, 1}, {5, 1}, {6, 2}, {9, 2}, {10, 3}, {16, 4}, {4000, 1000}};
  for (auto [bytes, tokens] : cases) {
    EXPECT_EQ(chat::estimateTokens(bytes), tokens) << bytes;
  }
  types::Usage u = chat::estimateUsage(std::string(16, 'p'), std::string(10, 'c'));
  EXPECT_EQ(u.PromptTokens, 4);
  EXPECT_EQ(u.CompletionTokens, 3);
  EXPECT_EQ(u.TotalTokens, 7);
}

TEST(SSEWriter, FramesWithAndWithoutFlushing) {
  for (bool canFlush : {true, false}) {
    SCOPED_TRACE(canFlush);
    RecordingWriter w(canFlush);
    openai::SSEWriter sse(w);
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(w.headers().Get("Connection"), "keep-alive");
    types::Delta d;
    d.Content = "a";
    EXPECT_FALSE(sse.WriteChunk(types::NewChatCompletionChunk("c1", 5, "", d)));
    sse.WriteError("line one\n\"two\"");
    EXPECT_EQ(
        w.body(),
        "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":5,\"choices\":[{\"index\":0,"
        "\"delta\":{\"content\":\"a\"},\"finish_reason\":null}]}\n\n"
        "data: {\"id\":\"error\",\"object\":\"chat.completion.chunk\",\"created\":0,\"choices\":[{\"index\":0,"
        "\"delta\":{\"content\":\"line one\\n\\\"two\\\"\"},\"finish_reason\":\"stop\"}],"
        "\"error\":{\"message\":\"line one\\n\\\"two\\\"\",\"type\":\"internal_error\"}}\n\n"
        "data: [DONE]\n\n");
    EXPECT_EQ(w.flushedAt().size(), canFlush ? 3u : 0u);
  }
}

TEST(SSEWriter, DeferredFramesGoOutWithTheNextFlush) {
  for (bool canFlush : {true, false}) {
    SCOPED_TRACE(canFlush);
    RecordingWriter w(canFlush);
    openai::SSEWriter sse(w);
    sse.WriteData("a");
    sse.DeferFlush(true);
    sse.WriteData("b");
    sse.WriteEvent("e", "c");
    EXPECT_EQ(w.flushedAt().size(), canFlush ? 1u : 0u);
    sse.Flush();
    // Nothing pending: no empty flush.
    sse.Flush();
    sse.WriteData("d");
    sse.DeferFlush(false);
    sse.WriteDone();
    EXPECT_EQ(w.body(), "data: a\n\ndata: b\n\nevent: e\ndata: c\n\ndata: d\n\ndata: [DONE]\n\n");
    const std::vector<std::size_t> flushes = {9, 36, 45, 59};
    EXPECT_EQ(w.flushedAt(), canFlush ? flushes : std::vector<std::size_t>{});
  }
}

}  // namespace
}  // namespace quorvane::testing
