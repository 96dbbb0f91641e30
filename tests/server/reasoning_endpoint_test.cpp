// The agent's reasoning and its own tools on every endpoint, in each API's
// own form: always on chat, on request elsewhere, before the answer where
// the API keeps it apart, and the result line's counts as the usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/agent_lines.h"
#include "support/chat_endpoints.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

namespace lines = agent_lines;
namespace json = base::json;

std::unique_ptr<TestServer> ServerWith(const std::vector<std::string>& items) {
  auto srv = std::make_unique<TestServer>();
  FakeBridge::Stream s;
  s.items = items;
  srv->fake().SetExecute(s);
  return srv;
}

// The members that ask each API for the reasoning.
std::string AskForReasoning(ChatApi api) {
  switch (api) {
    case ChatApi::Chat: return "";
    case ChatApi::Messages: return R"(,"thinking":{"type":"enabled","budget_tokens":1024})";
    case ChatApi::Responses: return R"(,"reasoning":{"summary":"auto"})";
  }
  return "";
}

std::string Str(const json::Node* n) {
  return n && n->kind() == json::Kind::String ? n->str() : std::string();
}

// The reasoning a client reads from a reply, in the API's own form.
std::string ReasoningOf(ChatApi api, bool stream, const std::string& body) {
  std::string out;
  if (!stream) {
    auto doc = json::ParseWhole(body);
    EXPECT_TRUE(doc) << body;
    if (!doc) return out;
    const json::Node& root = doc->root();
    if (api == ChatApi::Chat) {
      return Str(root.Find("choices")->items()[0].Find("message")->Find("reasoning_content"));
    }
    const json::Node* list = root.Find(api == ChatApi::Messages ? "content" : "output");
    for (const json::Node& item : list->items()) {
      if (Str(item.Find("type")) == "thinking") out += Str(item.Find("thinking"));
      if (Str(item.Find("type")) == "reasoning") {
        for (const json::Node& part : item.Find("summary")->items()) out += Str(part.Find("text"));
      }
    }
    return out;
  }
  for (const std::string& frame : EventFrames(body)) {
    const std::size_t data = frame.find("data: ");
    if (data == std::string::npos || frame.ends_with("[DONE]")) continue;
    auto doc = json::ParseWhole(frame.substr(data + 6));
    EXPECT_TRUE(doc) << frame;
    if (!doc) continue;
    const json::Node& root = doc->root();
    if (api == ChatApi::Chat) {
      const json::Node* choices = root.Find("choices");
      if (!choices || choices->items().empty()) continue;
      out += Str(choices->items()[0].Find("delta")->Find("reasoning_content"));
    } else if (api == ChatApi::Messages) {
      if (const json::Node* delta = root.Find("delta");
          Str(delta ? delta->Find("type") : nullptr) == "thinking_delta") {
        out += Str(delta->Find("thinking"));
      }
    } else if (Str(root.Find("type")) == "response.reasoning_summary_text.delta") {
      out += Str(root.Find("delta"));
    }
  }
  return out;
}

// The agent thinks, runs a tool, answers, then thinks and runs a tool again
// before it ends its answer.
const std::vector<std::string>& ThinkingStream() {
  static const std::vector<std::string> items = {lines::Init(),
                                                 lines::Thinking("Let me "),
                                                 lines::Thinking("look."),
                                                 lines::ToolStarted(1),
                                                 lines::ToolCompleted(1),
                                                 lines::Delta("It is "),
                                                 lines::Thinking("so"),
                                                 lines::ToolStarted(2),
                                                 lines::Delta("fine."),
                                                 lines::Result("It is fine.")};
  return items;
}

TEST(ReasoningEndpoints, EachAPIGetsTheReasoningInItsOwnForm) {
  auto srv = ServerWith(ThinkingStream());
  const std::string all = "Let me look.\nread README.md\nso\nread README.md";
  const std::string beforeAnswer = "Let me look.\nread README.md\n";
  for (const ChatEndpoint& ep : ChatEndpoints()) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(ep.name) + (stream ? " / streamed" : " / whole"));
      HttpResponse r = srv->Fetch("POST", ep.path, {},
                                  ChatRequestBody(ep.api, stream, "hi", AskForReasoning(ep.api)));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(AnswerText(ep.api, stream, r.body), "It is fine.");
      // Chat streams reasoning where it comes; a whole reply holds all of
      // it. The others keep it in one block or item before the answer, so a
      // stream sends only what came before the answer's first text.
      std::string want = all;
      if (stream) want = ep.api == ChatApi::Chat ? all + "\n" : beforeAnswer;
      EXPECT_EQ(ReasoningOf(ep.api, stream, r.body), want);
    }
  }
}

TEST(ReasoningEndpoints, NotAskedForItIsNotSent) {
  auto srv = ServerWith(ThinkingStream());
  for (const ChatEndpoint& ep : ChatEndpoints()) {
    if (ep.api == ChatApi::Chat) continue;
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(ep.name) + (stream ? " / streamed" : " / whole"));
      HttpResponse r = srv->Fetch("POST", ep.path, {}, ChatRequestBody(ep.api, stream, "hi"));
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(AnswerText(ep.api, stream, r.body), "It is fine.");
      EXPECT_EQ(r.body.find("Let me"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("README"), std::string::npos) << r.body;
    }
  }
}

// The frames as clients parse them: the thinking block, its deltas and its
// signature before the text block; the reasoning item and its summary part
// before the message item; and the agent's counts in the usage.
TEST(ReasoningEndpoints, StreamFramesOfTheReasoningBlocks) {
  auto srv = ServerWith(
      {lines::Init(), lines::Thinking("Hm."), lines::Delta("Hi."), lines::Result("Hi.")});
  struct Case {
    ChatApi api;
    const char* path;
    std::vector<std::string> want;  // the frames, from the first about reasoning to the answer
  };
  const Case cases[] = {
      {ChatApi::Chat,
       "/v1/chat/completions",
       {R"~(data: {"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,"delta":{"reasoning_content":"Hm."},"finish_reason":null}]})~",
        R"~(data: {"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,"delta":{"content":"Hi."},"finish_reason":null}]})~"}},
      {ChatApi::Messages,
       "/v1/messages",
       {R"~(event: content_block_start
data: {"content_block":{"signature":"","thinking":"","type":"thinking"},"index":0,"type":"content_block_start"})~",
        R"~(event: content_block_delta
data: {"delta":{"thinking":"Hm.","type":"thinking_delta"},"index":0,"type":"content_block_delta"})~",
        R"~(event: content_block_delta
data: {"delta":{"signature":"sig_ID","type":"signature_delta"},"index":0,"type":"content_block_delta"})~",
        R"~(event: content_block_stop
data: {"index":0,"type":"content_block_stop"})~",
        R"~(event: content_block_start
data: {"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"})~",
        R"~(event: content_block_delta
data: {"delta":{"text":"Hi.","type":"text_delta"},"index":1,"type":"content_block_delta"})~"}},
      {ChatApi::Responses,
       "/v1/responses",
       {R"~(event: response.output_item.added
data: {"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"type":"reasoning","id":"rs_ID","status":"in_progress","summary":[]}})~",
        R"~(event: response.reasoning_summary_part.added
data: {"type":"response.reasoning_summary_part.added","sequence_number":3,"item_id":"rs_ID","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":""}})~",
        R"~(event: response.reasoning_summary_text.delta
data: {"type":"response.reasoning_summary_text.delta","sequence_number":4,"item_id":"rs_ID","output_index":0,"summary_index":0,"delta":"Hm."})~",
        R"~(event: response.reasoning_summary_text.done
data: {"type":"response.reasoning_summary_text.done","sequence_number":5,"item_id":"rs_ID","output_index":0,"summary_index":0,"text":"Hm."})~",
        R"~(event: response.reasoning_summary_part.done
data: {"type":"response.reasoning_summary_part.done","sequence_number":6,"item_id":"rs_ID","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":"Hm."}})~",
        R"~(event: response.output_item.done
data: {"type":"response.output_item.done","sequence_number":7,"output_index":0,"item":{"type":"reasoning","id":"rs_ID","status":"completed","summary":[{"type":"summary_text","text":"Hm."}]}})~",
        R"~(event: response.output_item.added
data: {"type":"response.output_item.added","sequence_number":8,"output_index":1,"item":{"type":"message","id":"msg_ID","status":"in_progress","role":"assistant","content":[]}})~"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResponse r =
        srv->Fetch("POST", c.path, {}, ChatRequestBody(c.api, true, "hi", AskForReasoning(c.api)));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::vector<std::string> frames = EventFrames(NormalizeIds(r.body));
    // From the first frame of the reasoning on.
    std::size_t first = 0;
    while (first < frames.size() && frames[first] != c.want.front()) ++first;
    ASSERT_LT(first, frames.size()) << NormalizeIds(r.body);
    const std::vector<std::string> got(frames.begin() + static_cast<std::ptrdiff_t>(first),
                                       frames.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                            frames.size(), first + c.want.size())));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace quorvane::testing
