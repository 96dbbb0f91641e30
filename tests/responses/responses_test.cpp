// POST /v1/responses over the real HTTP server with a scripted bridge: the
// prompt each kind of input becomes, the requests that are refused, the
// whole response object, and the exact events of streamed replies.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "chat/reply.h"
#include "chat/tool_prompt.h"
#include "openai/chat_completions.h"
#include "responses/convert.h"
#include "responses/wire.h"
#include "support/agent_lines.h"
#include "support/chat_endpoints.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using testing::agent_lines::AssistantLine;
using testing::agent_lines::kResultLine;

// Checks the shape of every generated id and time, then puts fixed names in
// their place.
std::string Normalize(std::string s) {
  for (const char* prefix : {"resp_", "msg_", "fc_", "call_"}) {
    s = std::regex_replace(s, std::regex(std::string("\"") + prefix + "[A-Za-z0-9]{24}\""),
                           std::string("\"") + prefix + "ID\"");
  }
  return std::regex_replace(s, std::regex("\"created_at\":[1-9][0-9]*"), "\"created_at\":T");
}

std::unique_ptr<TestServer> Server(bool toolCalls) {
  TestServer::Options o;
  o.cfg.ToolCalls = toolCalls;
  return std::make_unique<TestServer>(std::move(o));
}

TEST(ResponsesPrompt, EveryKindOfInput) {
  struct Case {
    const char* name;
    std::string body;
    std::string prompt;
  };
  const std::string items =
      R"("instructions":"Be brief.","input":[)"
      R"({"role":"developer","content":"Metric units."},)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Look at "},)"
      R"({"type":"input_text","text":"this"},{"type":"input_image","image_url":"data:x"},)"
      R"({"type":"input_file","filename":"notes.pdf"},{"type":"input_file","file_id":"f1"}]},)"
      R"({"type":"reasoning","summary":[]},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Checking."}]},)"
      R"({"type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{\"city\": \"Paris\"}"},)"
      R"({"type":"function_call_output","call_id":"call_1","output":"sunny"},)"
      R"({"type":"function_call","call_id":"call_2","name":"now","arguments":""},)"
      R"({"type":"function_call_output","call_id":"call_2","output":[{"type":"input_text","text":"noon"}]},)"
      R"({"type":"item_reference","id":"msg_9"},)"
      R"({"role":"critic","content":"Thanks"}])";
  const Case cases[] = {
      {"a string is one user message", R"({"input":"Hello"})", "user: Hello"},
      {"instructions come first as system text", R"({"instructions":"Be brief.","input":"Hello"})",
       "system: Be brief.\nuser: Hello"},
      {"without tools every item is a labelled line", "{" + items + "}",
       "system: Be brief.\n"
       "system: Metric units.\n"
       "user: Look at this\n[Image]\n[File: notes.pdf]\n[File: File]\n"
       "assistant: Checking.\n"
       "assistant: [called \"get_weather\" with {\"city\":\"Paris\"}, call id \"call_1\"]\n"
       "tool: [result of call \"call_1\"] sunny\n"
       "assistant: [called \"now\" with {}, call id \"call_2\"]\n"
       "tool: [result of call \"call_2\"] noon\n"
       "assistant: [earlier output \"msg_9\", not kept by this service]\n"
       "user: Thanks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = types::DecodeResponsesRequest(c.body);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(responses::buildPromptFromResponses(*req, {}), c.prompt);
  }

  // With tools offered, the same items read as the chat endpoint's calls
  // and results do.
  const std::string tools =
      R"("tools":[{"type":"function","name":"get_weather","parameters":{"type":"object"}},)"
      R"({"type":"function","name":"now"},{"type":"web_search_preview"}],)";
  auto req = types::DecodeResponsesRequest("{" + tools + items + "}");
  ASSERT_TRUE(req) << req.error().message();
  auto set = responses::toolSetFromResponses(*req);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->Tools.size(), 2u);
  const std::string prompt = responses::buildPromptFromResponses(*req, *set);
  const std::string conversation =
      "\n\nUser: Look at this\n[Image]\n[File: notes.pdf]\n[File: File]"
      "\n\nAssistant: Checking.\n<tool_use id=\"call_1\" name=\"get_weather\">\n{\"city\":\"Paris\"}\n</tool_use>"
      "\n\nUser: <tool_result tool_use_id=\"call_1\">\nsunny\n</tool_result>"
      "\n\nAssistant: <tool_use id=\"call_2\" name=\"now\">\n{}\n</tool_use>"
      "\n\nUser: <tool_result tool_use_id=\"call_2\">\nnoon\n</tool_result>"
      "\n\nAssistant: [earlier output \"msg_9\", not kept by this service]"
      "\n\nUser: Thanks\n\nAssistant:";
  EXPECT_TRUE(
      prompt.starts_with("System:\nBe brief.\n\nMetric units.\n\n" + chat::toolCallSection(*set)))
      << prompt;
  EXPECT_TRUE(prompt.ends_with(conversation)) << prompt;

  // The flat named choice of this API.
  req = types::DecodeResponsesRequest(
      "{" + tools +
      R"("tool_choice":{"type":"function","name":"now"},"parallel_tool_calls":false,"input":"x"})");
  ASSERT_TRUE(req);
  set = responses::toolSetFromResponses(*req);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Choice, chat::ToolChoice::Named);
  EXPECT_EQ(set->ChoiceName, "now");
  EXPECT_FALSE(set->Parallel);
}

TEST(ResponsesPrompt, CallsJoinTheAnswerBeforeThemAcrossItemsLeftOut) {
  // A client sends its earlier answer, its reasoning and its calls as items
  // of their own: they are one turn of the assistant's, not two.
  auto req = types::DecodeResponsesRequest(
      R"({"tools":[{"type":"function","name":"now"}],"input":[{"role":"user","content":"Time?"},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Checking."}]},)"
      R"({"type":"reasoning","summary":[{"type":"summary_text","text":"a clock"}]},)"
      R"({"type":"function_call","call_id":"c1","name":"now","arguments":"{}"},)"
      R"({"type":"reasoning","summary":[]},)"
      R"({"type":"function_call","call_id":"c2","name":"now","arguments":"{}"},)"
      R"({"type":"function_call_output","call_id":"c1","output":"noon"}]})");
  ASSERT_TRUE(req) << req.error().message();
  auto set = responses::toolSetFromResponses(*req);
  ASSERT_TRUE(set);
  const std::string prompt = responses::buildPromptFromResponses(*req, *set);
  EXPECT_TRUE(prompt.ends_with(
      "\n\nUser: Time?"
      "\n\nAssistant: Checking.\n<tool_use id=\"c1\" name=\"now\">\n{}\n</tool_use>\n"
      "<tool_use id=\"c2\" name=\"now\">\n{}\n</tool_use>"
      "\n\nUser: <tool_result tool_use_id=\"c1\">\nnoon\n</tool_result>\n\nAssistant:"))
      << prompt;
}

TEST(ResponsesRequests, RefusedBeforeTheAgent) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;  // ending in ": " when only the start is fixed
  };
  const Case cases[] = {
      {"empty body", "", "invalid request body: unexpected end of JSON input"},
      {"input of the wrong type", R"({"input":5})", "invalid request body: "},
      {"no input", R"({"model":"gpt-5"})", "input must not be empty"},
      {"empty input string", R"({"input":""})", "input must not be empty"},
      {"empty input list", R"({"input":[]})", "input must not be empty"},
      {"a stored response to continue", R"({"previous_response_id":"resp_1","input":"more"})",
       "previous_response_id is not supported: responses are not stored; send the whole "
       "conversation in input"},
      {"model read as an option", R"({"model":"--help","input":"x"})", "invalid model name"},
      {"only items that are not read", R"({"input":[{"type":"reasoning","summary":[]},null]})",
       "input holds no message, call or call output to answer"},
      {"a tool declared twice",
       R"({"tools":[{"type":"function","name":"a"},{"type":"function","name":"a"}],"input":"x"})",
       "tools[1].name \"a\" is declared more than once"},
  };
  auto srv = Server(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = srv->Fetch("POST", "/v1/responses", {}, c.body);
    EXPECT_EQ(r.status, 400);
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
  }
  EXPECT_EQ(srv->fake().executeCalls() + srv->fake().executeCalls(), 0);

  HttpResponse get = srv->Fetch("GET", "/v1/responses");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("Allow"), "POST");
}

const std::string kTail =
    R"("parallel_tool_calls":true,"previous_response_id":null,"store":false,"temperature":null,)"
    R"("tool_choice":"auto",)";

TEST(ResponsesWholeReply, TheResponseObject) {
  auto srv = Server(true);
  srv->fake().SetReply(std::string(
      "Checking.\n<tool_use name=\"get_weather\">\n{\"city\": \"Paris\"}\n</tool_use>"));
  const std::string tools =
      R"([{"type":"function","name":"get_weather","parameters":{"type":"object"}}])";
  HttpResponse r =
      srv->Fetch("POST", "/v1/responses", {{"X-Cursor-Session-ID", "s1"}},
                 R"({"model":"gpt-5","instructions":"Be brief.","max_output_tokens":64,)"
                 R"("temperature":0.5,"metadata":{"k":"v"},"store":true,"tools":)" +
                     tools + R"(,"input":"Weather?"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("X-Cursor-Session-ID"), "s1");
  const std::string prompt = srv->fake().ExecuteLog().at(0).prompt;
  const auto in = chat::estimateTokens(prompt.size());
  const auto out = chat::estimateTokens(std::string("Checking.").size() +
                                        std::string(R"({"city":"Paris"})").size());
  EXPECT_EQ(
      Normalize(r.body),
      R"({"id":"resp_ID","object":"response","created_at":T,"status":"completed","error":null,)"
      R"("incomplete_details":null,"instructions":"Be brief.","max_output_tokens":64,"model":"gpt-5",)"
      R"("output":[{"type":"message","id":"msg_ID","status":"completed","role":"assistant",)"
      R"("content":[{"type":"output_text","text":"Checking.","annotations":[]}]},)"
      R"({"type":"function_call","id":"fc_ID","status":"completed","call_id":"call_ID",)"
      R"("name":"get_weather","arguments":"{\"city\":\"Paris\"}"}],)"
      R"("parallel_tool_calls":true,"previous_response_id":null,"store":false,"temperature":0.5,)"
      R"("tool_choice":"auto","tools":)" +
          tools +
          R"(,"top_p":null,"truncation":"disabled",)"
          R"("usage":{"input_tokens":)" +
          std::to_string(in) + R"(,"input_tokens_details":{"cached_tokens":0},"output_tokens":)" +
          std::to_string(out) +
          R"(,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":)" +
          std::to_string(in + out) +
          R"(},"metadata":{"k":"v"}})"
          "\n");

  // A failed agent call is the error envelope.
  srv->fake().SetReply(base::Fail(base::Error::New("agent gone")));
  HttpResponse failed = srv->Fetch("POST", "/v1/responses", {}, R"({"input":"x"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":{"message":"agent gone","type":"internal_error"}})"
                         "\n");
}

// The events of a stream, each as "type: data" after normalising.
std::vector<std::string> Events(const std::string& body) {
  std::vector<std::string> out;
  for (const std::string& frame : EventFrames(body)) {
    const std::size_t nl = frame.find('\n');
    EXPECT_TRUE(frame.starts_with("event: ")) << frame;
    EXPECT_EQ(frame.substr(nl + 1, 6), "data: ") << frame;
    const std::string name = frame.substr(7, nl - 7);
    const std::string data = frame.substr(nl + 7);
    // The event line names the type that the data carries first.
    EXPECT_TRUE(data.starts_with("{\"type\":\"" + name +
                                 "\",\"sequence_number\":" + std::to_string(out.size()) + ","))
        << data;
    out.push_back(Normalize(data));
  }
  return out;
}

std::string ResponseJSON(const std::string& status, const std::string& output,
                         const std::string& error, const std::string& usage,
                         const std::string& tools) {
  return R"({"id":"resp_ID","object":"response","created_at":T,"status":")" + status +
         R"(","error":)" + error +
         R"(,"incomplete_details":null,"instructions":null,"max_output_tokens":null,"model":"auto",)"
         R"("output":[)" +
         output + "]," + kTail + R"("tools":)" + tools +
         R"(,"top_p":null,"truncation":"disabled","usage":)" + usage + R"(,"metadata":{}})";
}

std::string Usage(std::int64_t in, std::int64_t out) {
  return R"({"input_tokens":)" + std::to_string(in) +
         R"(,"input_tokens_details":{"cached_tokens":0},)"
         R"("output_tokens":)" +
         std::to_string(out) +
         R"(,"output_tokens_details":{"reasoning_tokens":0},)"
         R"("total_tokens":)" +
         std::to_string(in + out) + "}";
}

TEST(ResponsesStream, EventsOfTextOfTextThenACallAndOfAFailure) {
  const std::string tools = R"([{"type":"function","name":"get_weather"}])";
  const std::string msgAdded =
      R"({"type":"message","id":"msg_ID","status":"in_progress","role":"assistant","content":[]})";
  auto textEvents = [](int seq, const std::vector<std::string>& deltas) {
    std::vector<std::string> e;
    auto n = [&] { return std::to_string(seq++); };
    e.push_back(
        R"({"type":"response.output_item.added","sequence_number":)" + n() +
        R"(,"output_index":0,"item":{"type":"message","id":"msg_ID","status":"in_progress","role":"assistant","content":[]}})");
    e.push_back(
        R"({"type":"response.content_part.added","sequence_number":)" + n() +
        R"(,"item_id":"msg_ID","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})");
    for (const std::string& d : deltas) {
      e.push_back(R"({"type":"response.output_text.delta","sequence_number":)" + n() +
                  R"(,"item_id":"msg_ID","output_index":0,"content_index":0,"delta":")" + d +
                  R"(","logprobs":[]})");
    }
    return e;
  };
  auto textDone = [](int seq, const std::string& text) {
    std::vector<std::string> e;
    auto n = [&] { return std::to_string(seq++); };
    e.push_back(R"({"type":"response.output_text.done","sequence_number":)" + n() +
                R"(,"item_id":"msg_ID","output_index":0,"content_index":0,"text":")" + text +
                R"(","logprobs":[]})");
    e.push_back(
        R"({"type":"response.content_part.done","sequence_number":)" + n() +
        R"(,"item_id":"msg_ID","output_index":0,"content_index":0,"part":{"type":"output_text","text":")" +
        text + R"(","annotations":[]}})");
    e.push_back(
        R"({"type":"response.output_item.done","sequence_number":)" + n() +
        R"(,"output_index":0,"item":{"type":"message","id":"msg_ID","status":"completed","role":"assistant",)"
        R"("content":[{"type":"output_text","text":")" +
        text + R"(","annotations":[]}]}})");
    return e;
  };
  const std::string textItem =
      R"({"type":"message","id":"msg_ID","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello world","annotations":[]}]})";
  const std::string callDone =
      R"({"type":"function_call","id":"fc_ID","status":"completed","call_id":"call_ID","name":"get_weather","arguments":"{\"city\":\"Paris\"}"})";

  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string toolsJSON;  // "" for none
    std::function<std::vector<std::string>(std::int64_t promptTokens)> want;
  };
  const Case cases[] = {
      {"text",
       {AssistantLine("Hello"), AssistantLine(" world"), kResultLine},
       "",
       [&](std::int64_t in) {
         auto e = textEvents(2, {"Hello", " world"});
         for (auto& d : textDone(6, "Hello world")) e.push_back(d);
         e.push_back(R"({"type":"response.completed","sequence_number":9,"response":)" +
                     ResponseJSON("completed", textItem, "null", Usage(in, 3), "[]") + "}");
         return e;
       }},
      {"text then a call",
       {AssistantLine("Hello world\n<tool_use name=\"get_weather\">"),
        AssistantLine("\n{\"city\":\"Paris\"}\n</tool_use>"), kResultLine},
       tools,
       [&](std::int64_t in) {
         auto e = textEvents(2, {"Hello world"});
         for (auto& d : textDone(5, "Hello world")) e.push_back(d);
         e.push_back(
             R"({"type":"response.output_item.added","sequence_number":8,"output_index":1,"item":)"
             R"({"type":"function_call","id":"fc_ID","status":"in_progress","call_id":"call_ID","name":"get_weather","arguments":""}})");
         e.push_back(
             R"({"type":"response.function_call_arguments.delta","sequence_number":9,"item_id":"fc_ID",)"
             R"("output_index":1,"delta":"{\"city\":\"Paris\"}"})");
         e.push_back(
             R"({"type":"response.function_call_arguments.done","sequence_number":10,"item_id":"fc_ID",)"
             R"("output_index":1,"name":"get_weather","arguments":"{\"city\":\"Paris\"}"})");
         e.push_back(
             R"({"type":"response.output_item.done","sequence_number":11,"output_index":1,"item":)" +
             callDone + "}");
         e.push_back(
             R"({"type":"response.completed","sequence_number":12,"response":)" +
             ResponseJSON("completed", textItem + "," + callDone, "null", Usage(in, 7), tools) +
             "}");
         return e;
       }},
      {"a failure after text",
       {AssistantLine("Hello"), R"({"type":"result","is_error":true,"result":"quota"})"},
       "",
       [&](std::int64_t) {
         auto e = textEvents(2, {"Hello"});
         e.push_back(
             R"({"type":"response.failed","sequence_number":5,"response":)" +
             ResponseJSON(
                 "failed",
                 R"({"type":"message","id":"msg_ID","status":"in_progress","role":"assistant",)"
                 R"("content":[{"type":"output_text","text":"Hello","annotations":[]}]})",
                 R"({"code":"server_error","message":"cursor error: quota"})", "null", "[]") +
             "}");
         return e;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = Server(true);
    srv->fake().SetExecute({c.items});
    const std::string body =
        R"({"stream":true,)" +
        (c.toolsJSON.empty() ? std::string() : R"("tools":)" + c.toolsJSON + ",") +
        R"("input":"Weather?"})";
    HttpResponse r = srv->Fetch("POST", "/v1/responses", {}, body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
    const std::string prompt = srv->fake().ExecuteLog().at(0).prompt;
    const std::int64_t in = chat::estimateTokens(prompt.size());
    std::vector<std::string> want = {
        R"({"type":"response.created","sequence_number":0,"response":)" +
            ResponseJSON("in_progress", "", "null", "null",
                         c.toolsJSON.empty() ? "[]" : c.toolsJSON) +
            "}",
        R"({"type":"response.in_progress","sequence_number":1,"response":)" +
            ResponseJSON("in_progress", "", "null", "null",
                         c.toolsJSON.empty() ? "[]" : c.toolsJSON) +
            "}",
    };
    for (auto& e : c.want(in)) want.push_back(e);
    std::vector<std::string> got = Events(r.body);
    ASSERT_EQ(got.size(), want.size()) << r.body;
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "event " << i;
  }
}

}  // namespace
}  // namespace quorvane::testing
