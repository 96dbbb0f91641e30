// The endpoints on streams shaped as the real agent writes them: every API
// gets the answer once, the same whole and streamed.
#include <gtest/gtest.h>

#include <string>

#include "support/agent_lines.h"
#include "support/chat_endpoints.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

namespace lines = agent_lines;

std::unique_ptr<TestServer> ServerWith(const std::vector<std::string>& items, bool toolCalls) {
  TestServer::Options o;
  o.cfg.ToolCalls = toolCalls;
  auto srv = std::make_unique<TestServer>(std::move(o));
  FakeBridge::Stream s;
  s.items = items;
  srv->fake().SetExecute(s);
  return srv;
}

TEST(AgentLinesEndpoints, WholeRepliesAreWhatTheStreamDelivers) {
  for (const lines::Row& row : lines::Rows()) {
    auto srv = ServerWith(row.lines, false);
    for (const ChatEndpoint& ep : ChatEndpoints()) {
      SCOPED_TRACE(row.name + " / " + ep.name);
      HttpResponse streamed = srv->Fetch("POST", ep.path, {}, ChatRequestBody(ep.api, true, "hi"));
      HttpResponse whole = srv->Fetch("POST", ep.path, {}, ChatRequestBody(ep.api, false, "hi"));
      ASSERT_EQ(streamed.status, 200) << streamed.body;
      ASSERT_EQ(whole.status, 200) << whole.body;
      EXPECT_EQ(AnswerText(ep.api, true, streamed.body), row.want);
      EXPECT_EQ(AnswerText(ep.api, false, whole.body), row.want);
    }
  }
}

TEST(AgentLinesEndpoints, ACallBlockBetweenAgentToolCallsIsOneCallWholeAndStreamed) {
  const lines::Row& row = lines::Rows().back();
  ASSERT_EQ(row.name, "a call block between two agent tool calls");
  auto srv = ServerWith(row.lines, true);
  const std::string tools =
      R"(,"tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}])";
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "stream" : "whole");
    HttpResponse r = srv->Fetch("POST", "/v1/chat/completions", {},
                                ChatRequestBody(ChatApi::Chat, stream, "hi", tools));
    ASSERT_EQ(r.status, 200) << r.body;
    std::size_t calls = 0;
    for (std::size_t at = 0; (at = r.body.find(R"("name":"get_weather")", at)) != std::string::npos;
         ++at) {
      ++calls;
    }
    EXPECT_EQ(calls, 1u) << r.body;
    EXPECT_NE(r.body.find(R"(\"city\":\"Paris\")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("finish_reason":"tool_calls")"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("tool_use"), std::string::npos) << r.body;
    EXPECT_EQ(AnswerText(ChatApi::Chat, stream, r.body), "Checking.");
  }
}

// Each frame of the three streams of one reply with two of the agent's own
// tool calls: its deltas as they came, a blank line ahead of each new
// segment, nothing of the tool calls, the flushes or the result line's text,
// and the result line's counts as the usage. Chat sends each of the agent's
// tools as a line of reasoning; the other two send reasoning only when it is
// asked for, and it is not.
const std::vector<std::string> kChat = {
    R"~(data: {"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null}]})~",
    R"~(data: {"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,"delta":{"content":"I'll read "},"finish_reason":null}]})~",
    R"~(data: {"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,"delta":{"content":"README.md first."},"finish_reason":null}]})~",
    R"~(data: {"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,"delta":{"reasoning_content":"read README.md\n"},"finish_reason":null}]})~",
    R"~(data: {"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,"delta":{"content":"\n\nIt says the project "},"finish_reason":null}]})~",
    R"~(data: {"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,"delta":{"content":"is **quorvane**."},"finish_reason":null}]})~",
    R"~(data: {"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,"delta":{"reasoning_content":"read README.md\n"},"finish_reason":null}]})~",
    R"~(data: {"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,"delta":{"content":"\n\nDone: nothing else to change."},"finish_reason":null}]})~",
    R"~(data: {"id":"chatcmpl-ID","object":"chat.completion.chunk","created":T,"model":"auto","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":120,"completion_tokens":30,"total_tokens":150,"prompt_tokens_details":{"cached_tokens":0}}})~",
    R"~(data: [DONE])~",
};
const std::vector<std::string> kMessages = {
    R"~(event: message_start
data: {"message":{"content":[],"id":"msg_ID","model":"auto","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":5,"output_tokens":0}},"type":"message_start"})~",
    R"~(event: content_block_start
data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})~",
    R"~(event: content_block_delta
data: {"delta":{"text":"I'll read ","type":"text_delta"},"index":0,"type":"content_block_delta"})~",
    R"~(event: content_block_delta
data: {"delta":{"text":"README.md first.","type":"text_delta"},"index":0,"type":"content_block_delta"})~",
    R"~(event: content_block_delta
data: {"delta":{"text":"\n\nIt says the project ","type":"text_delta"},"index":0,"type":"content_block_delta"})~",
    R"~(event: content_block_delta
data: {"delta":{"text":"is **quorvane**.","type":"text_delta"},"index":0,"type":"content_block_delta"})~",
    R"~(event: content_block_delta
data: {"delta":{"text":"\n\nDone: nothing else to change.","type":"text_delta"},"index":0,"type":"content_block_delta"})~",
    R"~(event: content_block_stop
data: {"index":0,"type":"content_block_stop"})~",
    R"~(event: message_delta
data: {"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":120,"output_tokens":30}})~",
    R"~(event: message_stop
data: {"type":"message_stop"})~",
};
const std::vector<std::string> kResponses = {
    R"~(event: response.created
data: {"type":"response.created","sequence_number":0,"response":{"id":"resp_ID","object":"response","created_at":T,"status":"in_progress","error":null,"incomplete_details":null,"instructions":null,"max_output_tokens":null,"model":"auto","output":[],"parallel_tool_calls":true,"previous_response_id":null,"store":false,"temperature":null,"tool_choice":"auto","tools":[],"top_p":null,"truncation":"disabled","usage":null,"metadata":{}}})~",
    R"~(event: response.in_progress
data: {"type":"response.in_progress","sequence_number":1,"response":{"id":"resp_ID","object":"response","created_at":T,"status":"in_progress","error":null,"incomplete_details":null,"instructions":null,"max_output_tokens":null,"model":"auto","output":[],"parallel_tool_calls":true,"previous_response_id":null,"store":false,"temperature":null,"tool_choice":"auto","tools":[],"top_p":null,"truncation":"disabled","usage":null,"metadata":{}}})~",
    R"~(event: response.output_item.added
data: {"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"type":"message","id":"msg_ID","status":"in_progress","role":"assistant","content":[]}})~",
    R"~(event: response.content_part.added
data: {"type":"response.content_part.added","sequence_number":3,"item_id":"msg_ID","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})~",
    R"~(event: response.output_text.delta
data: {"type":"response.output_text.delta","sequence_number":4,"item_id":"msg_ID","output_index":0,"content_index":0,"delta":"I'll read ","logprobs":[]})~",
    R"~(event: response.output_text.delta
data: {"type":"response.output_text.delta","sequence_number":5,"item_id":"msg_ID","output_index":0,"content_index":0,"delta":"README.md first.","logprobs":[]})~",
    R"~(event: response.output_text.delta
data: {"type":"response.output_text.delta","sequence_number":6,"item_id":"msg_ID","output_index":0,"content_index":0,"delta":"\n\nIt says the project ","logprobs":[]})~",
    R"~(event: response.output_text.delta
data: {"type":"response.output_text.delta","sequence_number":7,"item_id":"msg_ID","output_index":0,"content_index":0,"delta":"is **quorvane**.","logprobs":[]})~",
    R"~(event: response.output_text.delta
data: {"type":"response.output_text.delta","sequence_number":8,"item_id":"msg_ID","output_index":0,"content_index":0,"delta":"\n\nDone: nothing else to change.","logprobs":[]})~",
    R"~(event: response.output_text.done
data: {"type":"response.output_text.done","sequence_number":9,"item_id":"msg_ID","output_index":0,"content_index":0,"text":"I'll read README.md first.\n\nIt says the project is **quorvane**.\n\nDone: nothing else to change.","logprobs":[]})~",
    R"~(event: response.content_part.done
data: {"type":"response.content_part.done","sequence_number":10,"item_id":"msg_ID","output_index":0,"content_index":0,"part":{"type":"output_text","text":"I'll read README.md first.\n\nIt says the project is **quorvane**.\n\nDone: nothing else to change.","annotations":[]}})~",
    R"~(event: response.output_item.done
data: {"type":"response.output_item.done","sequence_number":11,"output_index":0,"item":{"type":"message","id":"msg_ID","status":"completed","role":"assistant","content":[{"type":"output_text","text":"I'll read README.md first.\n\nIt says the project is **quorvane**.\n\nDone: nothing else to change.","annotations":[]}]}})~",
    R"~(event: response.completed
data: {"type":"response.completed","sequence_number":12,"response":{"id":"resp_ID","object":"response","created_at":T,"status":"completed","error":null,"incomplete_details":null,"instructions":null,"max_output_tokens":null,"model":"auto","output":[{"type":"message","id":"msg_ID","status":"completed","role":"assistant","content":[{"type":"output_text","text":"I'll read README.md first.\n\nIt says the project is **quorvane**.\n\nDone: nothing else to change.","annotations":[]}]}],"parallel_tool_calls":true,"previous_response_id":null,"store":false,"temperature":null,"tool_choice":"auto","tools":[],"top_p":null,"truncation":"disabled","usage":{"input_tokens":120,"input_tokens_details":{"cached_tokens":0},"output_tokens":30,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":150},"metadata":{}}})~",
};

std::string Frames(const std::vector<std::string>& frames) {
  std::string body;
  for (const std::string& f : frames) body += f + "\n\n";
  return body;
}

TEST(AgentLinesEndpoints, StreamsOfAReplyWithTwoAgentToolCalls) {
  auto srv = ServerWith(lines::TwoToolCalls().lines, false);
  const std::vector<std::string>* want[] = {&kChat, &kMessages, &kResponses};
  for (std::size_t i = 0; i < ChatEndpoints().size(); ++i) {
    const ChatEndpoint& ep = ChatEndpoints()[i];
    SCOPED_TRACE(ep.name);
    HttpResponse r = srv->Fetch("POST", ep.path, {}, ChatRequestBody(ep.api, true, "hi"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(NormalizeIds(r.body), Frames(*want[i]));
  }
}

}  // namespace
}  // namespace quorvane::testing
