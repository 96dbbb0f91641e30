// OpenAI-style records: exact JSON text of replies, chunks and the error
// envelope; decoding of chat-completion requests and their content members.
#include "openai/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace quorvane::types;
using ::testing::HasSubstr;

namespace {

struct WriteCase {
  const char* name;
  std::string got;
  std::string want;
};

Delta ContentDelta(std::string s) {
  Delta d;
  d.Content = std::move(s);
  return d;
}

ChatCompletionChunk FinalChunk() {
  ChatCompletionChunk c = NewChatCompletionChunk("chatcmpl-7", 1700000000, "auto", Delta{});
  c.Choices[0].FinishReason = "stop";
  c.Usage = Usage{4, 2, 6};
  return c;
}

ChatCompletionResponse WholeReply() {
  ChatCompletionResponse r;
  r.ID = "chatcmpl-9";
  r.Object = "chat.completion";
  r.Created = 1700000001;
  r.Model = "gpt-4o";
  Choice c;
  c.Message = ChatMessage{"assistant", "Hi <there> & \"you\"\n", {}, {}};
  c.FinishReason = "stop";
  r.Choices.push_back(c);
  r.Usage = Usage{1, 3, 4};
  return r;
}

ModelList Models() {
  ModelList l;
  l.Object = "list";
  l.Data.push_back(ModelInfo{"auto", "model", 1700000002, "cursor"});
  l.Data.push_back(ModelInfo{"claude-3-opus", "model", 1700000002, "anthropic"});
  return l;
}

TEST(WriteJSON, ExactText) {
  Delta role;
  role.Role = "assistant";
  const WriteCase cases[] = {
      {"parser chunk: no model, null finish reason, no usage",
       ToJSON(NewChatCompletionChunk("chatcmpl-1", 0, "", ContentDelta("Hel"))),
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":0,)"
       R"("choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})"},
      {"role chunk with model", ToJSON(NewChatCompletionChunk("chatcmpl-1", 5, "auto", role)),
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":5,"model":"auto",)"
       R"("choices":[{"index":0,"delta":{"role":"assistant"},"finish_reason":null}]})"},
      {"final chunk: empty delta, stop, usage", ToJSON(FinalChunk()),
       R"({"id":"chatcmpl-7","object":"chat.completion.chunk","created":1700000000,"model":"auto",)"
       R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})"},
      {"delta with present empty content", ToJSON(ContentDelta("")), R"({"content":""})"},
      {"empty delta", ToJSON(Delta{}), "{}"},
      {"delta with both", ToJSON(Delta{"assistant", "x", {}}),
       R"({"role":"assistant","content":"x"})"},
      {"whole reply, escaped content", ToJSON(WholeReply()),
       R"({"id":"chatcmpl-9","object":"chat.completion","created":1700000001,"model":"gpt-4o",)"
       R"("choices":[{"index":0,"message":{"role":"assistant",)"
       R"("content":"Hi \u003cthere\u003e \u0026 \"you\"\n"},"finish_reason":"stop"}],)"
       R"("usage":{"prompt_tokens":1,"completion_tokens":3,"total_tokens":4}})"},
      {"choice without finish reason", ToJSON(Choice{}),
       R"({"index":0,"message":{"role":"","content":""},"finish_reason":null})"},
      {"reply without choices", ToJSON(ChatCompletionResponse{}),
       R"({"id":"","object":"","created":0,"model":"","choices":[],)"
       R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
      {"error envelope without code",
       ToJSON(NewErrorResponse("messages must not be empty", "invalid_request_error", "")),
       R"({"error":{"message":"messages must not be empty","type":"invalid_request_error"}})"},
      {"error envelope with code", ToJSON(NewErrorResponse("boom", "internal_error", "E1")),
       R"({"error":{"message":"boom","type":"internal_error","code":"E1"}})"},
      {"model list", ToJSON(Models()),
       R"({"object":"list","data":[{"id":"auto","object":"model","created":1700000002,)"
       R"("owned_by":"cursor"},{"id":"claude-3-opus","object":"model","created":1700000002,)"
       R"("owned_by":"anthropic"}]})"},
      {"empty model list", ToJSON(ModelList{"list", {}}), R"({"object":"list","data":[]})"},
      {"content part without text", ToJSON(ChatMessageContentPart{"image_url", ""}),
       R"({"type":"image_url"})"},
  };
  for (const WriteCase& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// Raw JSON of a "content" value, and the text it flattens to or a piece of
// the error it gives.
struct ContentCase {
  const char* raw;
  std::string want;
  const char* error;  // substring of the error, or nullptr for success
};

TEST(ChatMessageContent, StringOrListOfParts) {
  const ContentCase cases[] = {
      {R"("hello")", "hello", nullptr},
      {R"([{"type":"text","text":"hello"}])", "hello", nullptr},
      // Attachments leave a mark in their place among the text parts.
      {R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},)"
       R"({"type":"text","text":"b"}])",
       "a[Image]b", nullptr},
      {R"([{"type":"image_url","image_url":{"url":"u"}}])", "[Image]", nullptr},
      {R"([{"type":"input_audio","input_audio":{}},{"type":"text","text":" and "},{"type":"file","file":{}}])",
       "[File] and [File]", nullptr},
      {R"([{"type":"refusal","refusal":"no"}])", "", nullptr},
      {"[]", "", nullptr},
      {"null", "", nullptr},
      {R"("")", "", nullptr},
      // The part type is compared exactly; member names are not.
      {R"([{"type":"Text","text":"x"},{"TYPE":"text","Text":"y"}])", "y", nullptr},
      {R"([{"type":"text"},{"type":"text","text":null},null,{"type":"text","text":"z"}])", "z",
       nullptr},
      {R"([{"type":"input_text","text":"skip"},{"type":"text","text":"keep"}])", "keep", nullptr},
      {"42", "",
       "cannot unmarshal number 42 into field \"content\" of type []ChatMessageContentPart"},
      {R"({"type":"text","text":"x"})", "", "cannot unmarshal object into field \"content\""},
      {R"(["a","b"])", "",
       "cannot unmarshal string into field \"content\" of type ChatMessageContentPart"},
      {"true", "", "cannot unmarshal bool"},
      {R"([{"type":"text","text":5}])", "",
       "cannot unmarshal number 5 into field \"text\" of type string"},
      {R"([{"type":["text"]}])", "", "cannot unmarshal array into field \"type\" of type string"},
  };
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.raw);
    ChatMessageContent got = "unchanged";
    quorvane::base::Error err = DecodeChatMessageContent(std::string_view(c.raw), got);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(c.error));
    }
  }
}

// A body and the decoded request, shown as the request written back.
struct RequestCase {
  const char* name;
  std::string body;
  std::string want;
};

TEST(DecodeChatCompletionRequest, Reads) {
  const RequestCase cases[] = {
      {"all members, both content forms",
       R"({"model":"gpt-4","messages":[{"role":"system","content":"be brief"},)"
       R"({"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":true,"temperature":0.5})",
       R"({"model":"gpt-4","messages":[{"role":"system","content":"be brief"},)"
       R"({"role":"user","content":"hi"}],"stream":true,"temperature":0.5})"},
      {"nothing", "{}", R"({"model":"","messages":[],"stream":false})"},
      {"top-level null is the empty record", "null",
       R"({"model":"","messages":[],"stream":false})"},
      {"names regardless of letter case",
       R"({"MODEL":"m","Messages":[{"ROLE":"user","Content":"x"}],"STREAM":true,"Temperature":1})",
       R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":true,"temperature":1})"},
      {"exact name preferred, before", R"({"model":"exact","MODEL":"folded"})",
       R"({"model":"exact","messages":[],"stream":false})"},
      {"exact name preferred, after", R"({"Model":"folded","model":"exact"})",
       R"({"model":"exact","messages":[],"stream":false})"},
      {"unknown members ignored",
       R"({"model":"m","user":"u1","logprobs":true,"seed":7,)"
       R"("messages":[{"role":"user","content":"x","name":"bob","tool_calls":[]}]})",
       R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":false})"},
      {"tool members read: arguments as text or as an object, tool_choice raw",
       R"({"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"},"strict":true}},)"
       R"({"type":"custom","custom":{"name":"c"}}],"tool_choice":{"type":"function","function":{"name":"f"}},)"
       R"("parallel_tool_calls":false,"messages":[{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
       R"({"id":"call_2","type":"function","function":{"name":"f","arguments":{"a": 2}}}]},)"
       R"({"role":"tool","tool_call_id":"call_1","content":[{"type":"text","text":"ok"}]}]})",
       R"({"model":"","messages":[{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},)"
       R"({"id":"call_2","type":"function","function":{"name":"f","arguments":"{\"a\": 2}"}}]},)"
       R"({"role":"tool","content":"ok","tool_call_id":"call_1"}],"stream":false,)"
       R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}},)"
       R"({"type":"custom","function":{"name":""}}],)"
       R"("tool_choice":{"type":"function","function":{"name":"f"}},"parallel_tool_calls":false})"},
      {"null members stay empty",
       R"({"model":null,"messages":null,"stream":null,"temperature":null})",
       R"({"model":"","messages":[],"stream":false})"},
      {"null and empty messages",
       R"({"messages":[null,{},{"role":"user"},{"role":"user","content":null}]})",
       R"({"model":"","messages":[{"role":"","content":""},{"role":"","content":""},)"
       R"({"role":"user","content":""},{"role":"user","content":""}],"stream":false})"},
      {"n, stream_options and response_format read",
       R"({"n":2,"stream_options":{"include_usage":true},"response_format":{"type":"json_object"}})",
       R"({"model":"","messages":[],"stream":false,"n":2,"stream_options":{"include_usage":true},)"
       R"("response_format":{"type":"json_object"}})"},
      {"temperature zero is present", R"({"temperature":0})",
       R"({"model":"","messages":[],"stream":false,"temperature":0})"},
      {"rest of the body ignored", R"({"model":"first"} {"model":"second"} trailing garbage)",
       R"({"model":"first","messages":[],"stream":false})"},
      {"white space around", " \n\t{\"model\":\"m\"}\n",
       R"({"model":"m","messages":[],"stream":false})"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeChatCompletionRequest(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(ToJSON(*got), c.want);
  }
}

struct ErrorCase {
  const char* name;
  std::string body;
  const char* error;  // substring of the error text
};

TEST(DecodeChatCompletionRequest, Errors) {
  const ErrorCase cases[] = {
      {"top-level array", "[1]", "cannot unmarshal array into value of type ChatCompletionRequest"},
      {"top-level string", R"("hi")", "cannot unmarshal string into value"},
      {"top-level number", "7", "cannot unmarshal number 7 into value"},
      {"stream as string", R"({"stream":"yes"})",
       "json: cannot unmarshal string into field \"stream\" of type bool"},
      {"stream as number", R"({"stream":1})",
       "json: cannot unmarshal number 1 into field \"stream\" of type bool"},
      {"model as number", R"({"model":5})", "number 5 into field \"model\" of type string"},
      {"messages as object", R"({"messages":{"role":"user"}})",
       "object into field \"messages\" of type []ChatMessage"},
      {"message as string", R"({"messages":["hi"]})",
       "string into field \"messages\" of type ChatMessage"},
      {"role as number", R"({"messages":[{"role":1}]})", "number 1 into field \"role\""},
      {"content as number", R"({"messages":[{"role":"user","content":3}]})",
       "number 3 into field \"content\""},
      {"content as object", R"({"messages":[{"role":"user","content":{"text":"x"}}]})",
       "object into field \"content\""},
      {"content as list of strings", R"({"messages":[{"role":"user","content":["a"]}]})",
       "string into field \"content\" of type ChatMessageContentPart"},
      {"temperature as string", R"({"temperature":"hot"})",
       "string into field \"temperature\" of type float64"},
      {"error after good members", R"({"model":"m","messages":[],"stream":"no"})",
       "field \"stream\""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeChatCompletionRequest(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
}

TEST(DecodeChatCompletionRequest, SyntaxErrors) {
  auto empty = DecodeChatCompletionRequest("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "unexpected end of JSON input");
  for (const char* body : {"   ", "{", R"({"model":)", R"({"model" "m"})", "nope"}) {
    SCOPED_TRACE(body);
    auto got = DecodeChatCompletionRequest(body);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().message().empty());
  }
}

}  // namespace
