// Anthropic-style records: decoding of messages requests (content and system
// in both forms, raw members kept verbatim) and the JSON text of replies.
#include "anthropic/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace quorvane::types;
using ::testing::HasSubstr;

namespace {

struct RequestCase {
  const char* name;
  std::string body;
  std::string want;  // the decoded request written back
};

TEST(DecodeAnthropicMessagesRequest, Reads) {
  const RequestCase cases[] = {
      {"content as string is one text block",
       R"({"model":"claude-3","max_tokens":10,"messages":[{"role":"user","content":"Hi"}]})",
       R"({"model":"claude-3","max_tokens":10,"messages":[{"role":"user",)"
       R"("content":[{"type":"text","text":"Hi"}]}],"stream":false})"},
      {"content null is one empty text block", R"({"messages":[{"role":"user","content":null}]})",
       R"({"model":"","max_tokens":0,"messages":[{"role":"user","content":[{"type":"text"}]}],)"
       R"("stream":false})"},
      {"content missing is empty", R"({"messages":[{"role":"user"}]})",
       R"({"model":"","max_tokens":0,"messages":[{"role":"user","content":[]}],"stream":false})"},
      {"empty content list", R"({"messages":[{"role":"user","content":[]}]})",
       R"({"model":"","max_tokens":0,"messages":[{"role":"user","content":[]}],"stream":false})"},
      {"system as string", R"({"system":"Be terse.","stream":true})",
       R"({"model":"","max_tokens":0,"messages":[],"system":[{"type":"text","text":"Be terse."}],)"
       R"("stream":true})"},
      {"system as list of blocks",
       R"({"system":[{"type":"text","text":"A"},{"type":"text","text":"B","cache_control":{"type":"ephemeral"}}]})",
       R"({"model":"","max_tokens":0,"messages":[],)"
       R"("system":[{"type":"text","text":"A"},{"type":"text","text":"B"}],"stream":false})"},
      {"system null is one empty text block", R"({"system":null})",
       R"({"model":"","max_tokens":0,"messages":[],"system":[{"type":"text"}],"stream":false})"},
      {"blocks of every type kept in order",
       R"({"messages":[{"role":"assistant","content":[)"
       R"({"type":"text","text":"calling"},)"
       R"({"type":"tool_use","id":"tu_1","name":"get_weather","input":{"city":"Oslo"}},)"
       R"({"type":"thinking","thinking":"hmm"}]},)"
       R"({"role":"user","content":[)"
       R"({"type":"tool_result","tool_use_id":"tu_1","content":"sunny","is_error":true},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},)"
       R"({"type":"document","title":"Spec","source":{"type":"text","data":"x"}}]}]})",
       R"({"model":"","max_tokens":0,"messages":[{"role":"assistant","content":[)"
       R"({"type":"text","text":"calling"},)"
       R"({"type":"tool_use","id":"tu_1","name":"get_weather","input":{"city":"Oslo"}},)"
       R"({"type":"thinking"}]},)"
       R"({"role":"user","content":[)"
       R"({"type":"tool_result","tool_use_id":"tu_1","content":"sunny","is_error":true},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},)"
       R"({"type":"document","source":{"type":"text","data":"x"},"title":"Spec"}]}],"stream":false})"},
      {"tools",
       R"({"tools":[{"name":"get_weather","description":"Weather now","input_schema":{"type":"object"}},)"
       R"({"name":"noop"}]})",
       R"({"model":"","max_tokens":0,"messages":[],"stream":false,"tools":[)"
       R"({"name":"get_weather","description":"Weather now","input_schema":{"type":"object"}},)"
       R"({"name":"noop"}]})"},
      {"names regardless of letter case, exact preferred",
       R"({"Max_Tokens":5,"max_tokens":6,"MODEL":"m","Messages":[{"Role":"user","CONTENT":"x"}]})",
       R"({"model":"m","max_tokens":6,"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],)"
       R"("stream":false})"},
      {"negative and largest max_tokens", R"({"max_tokens":-5})",
       R"({"model":"","max_tokens":-5,"messages":[],"stream":false})"},
      {"largest max_tokens", R"({"max_tokens":9223372036854775807})",
       R"({"model":"","max_tokens":9223372036854775807,"messages":[],"stream":false})"},
      {"null members stay empty",
       R"({"model":null,"max_tokens":null,"messages":null,"stream":null,"tools":null})",
       R"({"model":"","max_tokens":0,"messages":[],"stream":false})"},
      {"unknown members ignored, rest of body ignored",
       R"({"max_tokens":1,"metadata":{"user_id":"u"},"temperature":0.2,"top_k":3}{"max_tokens":2})",
       R"({"model":"","max_tokens":1,"messages":[],"stream":false})"},
      {"top-level null", "null", R"({"model":"","max_tokens":0,"messages":[],"stream":false})"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeAnthropicMessagesRequest(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(ToJSON(*got), c.want);
  }
}

TEST(DecodeAnthropicMessagesRequest, RawMembersKeepTheClientText) {
  const std::string body =
      R"({"messages":[{"role":"user","content":[)"
      R"({"type":"tool_use","id":"a","name":"f","input":{"b": 1,  "a":[2]}},)"
      R"({"type":"tool_use","id":"b","name":"g","input":null},)"
      R"({"type":"tool_use","id":"c","name":"h"},)"
      R"({"type":"tool_result","tool_use_id":"a","content":[ {"type":"text", "text":"r"} ]},)"
      R"({"type":"tool_result","tool_use_id":"b","content":"plain \u00e9"},)"
      R"({"type":"tool_result","tool_use_id":"c","content":12.50},)"
      R"({"type":"image","source":  {"url" : "u"}  }]}],)"
      R"("tools":[{"name":"t","input_schema":{ "type" : "object", "properties":{} }}]})";
  auto got = DecodeAnthropicMessagesRequest(body);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->Messages.size(), 1u);
  const AnthropicContent& blocks = got->Messages[0].Content;
  ASSERT_EQ(blocks.size(), 7u);
  EXPECT_EQ(blocks[0].Input, R"({"b": 1,  "a":[2]})");
  EXPECT_EQ(blocks[1].Input, "null");
  EXPECT_EQ(blocks[2].Input, "");
  EXPECT_EQ(blocks[3].Content, R"([ {"type":"text", "text":"r"} ])");
  EXPECT_EQ(blocks[4].Content, R"("plain \u00e9")");
  EXPECT_EQ(blocks[5].Content, "12.50");
  EXPECT_EQ(blocks[6].Source, R"({"url" : "u"})");
  ASSERT_EQ(got->Tools.size(), 1u);
  EXPECT_EQ(got->Tools[0].InputSchema, R"({ "type" : "object", "properties":{} })");
}

TEST(AnthropicContent, StringOrListOfBlocks) {
  struct Case {
    const char* raw;
    std::size_t blocks;  // number of blocks on success
    std::string first_type, first_text;
    const char* error;  // substring of the error, or nullptr
  };
  const Case cases[] = {
      {R"("hello")", 1, "text", "hello", nullptr},
      {"null", 1, "text", "", nullptr},
      {R"("")", 1, "text", "", nullptr},
      {"[]", 0, "", "", nullptr},
      {R"([{"type":"image"},{"type":"text","text":"t"}])", 2, "image", "", nullptr},
      {R"([null])", 1, "", "", nullptr},
      {"5", 0, "", "", "cannot unmarshal number 5 into field \"content\" of type []AnthropicBlock"},
      {R"({"type":"text","text":"x"})", 0, "", "",
       "cannot unmarshal object into field \"content\""},
      {R"(["a"])", 0, "", "",
       "cannot unmarshal string into field \"content\" of type AnthropicBlock"},
      {R"([{"type":"text","text":1}])", 0, "", "", "number 1 into field \"text\" of type string"},
      {R"([{"type":"tool_result","is_error":"true"}])", 0, "", "",
       "string into field \"is_error\" of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    AnthropicContent got;
    quorvane::base::Error err = DecodeAnthropicContent(std::string_view(c.raw), got);
    if (c.error != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(got.size(), c.blocks);
    if (c.blocks > 0) {
      EXPECT_EQ(got[0].Type, c.first_type);
      EXPECT_EQ(got[0].Text, c.first_text);
    }
  }
}

struct ErrorCase {
  const char* name;
  std::string body;
  const char* error;
};

TEST(DecodeAnthropicMessagesRequest, Errors) {
  const ErrorCase cases[] = {
      {"max_tokens with a fraction", R"({"max_tokens":1.5})",
       "json: cannot unmarshal number 1.5 into field \"max_tokens\" of type int64"},
      {"max_tokens with an exponent", R"({"max_tokens":1e3})",
       "number 1e3 into field \"max_tokens\""},
      {"max_tokens beyond 64 bits", R"({"max_tokens":9223372036854775808})",
       "number 9223372036854775808 into field \"max_tokens\""},
      {"max_tokens below 64 bits", R"({"max_tokens":-9223372036854775809})",
       "into field \"max_tokens\""},
      {"max_tokens as string", R"({"max_tokens":"10"})",
       "string into field \"max_tokens\" of type int64"},
      {"stream not a boolean", R"({"stream":"yes"})", "string into field \"stream\" of type bool"},
      {"content as number", R"({"messages":[{"role":"user","content":5}]})",
       "number 5 into field \"content\""},
      {"content as object", R"({"messages":[{"role":"user","content":{"type":"text"}}]})",
       "object into field \"content\""},
      {"content as list of strings", R"({"messages":[{"role":"user","content":["hi"]}]})",
       "string into field \"content\" of type AnthropicBlock"},
      {"system as number", R"({"system":1})", "number 1 into field \"system\""},
      {"system as list of strings", R"({"system":["a"]})", "string into field \"system\""},
      {"message as string", R"({"messages":["hi"]})",
       "string into field \"messages\" of type AnthropicMessage"},
      {"tools as object", R"({"tools":{}})", "object into field \"tools\" of type []AnthropicTool"},
      {"tool name as number", R"({"tools":[{"name":1}]})", "number 1 into field \"name\""},
      {"block id as bool", R"({"messages":[{"content":[{"type":"tool_use","id":true}]}]})",
       "bool into field \"id\" of type string"},
      {"top-level array", "[]",
       "cannot unmarshal array into value of type AnthropicMessagesRequest"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeAnthropicMessagesRequest(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
  auto empty = DecodeAnthropicMessagesRequest("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "unexpected end of JSON input");
}

TEST(WriteJSON, AnthropicReplies) {
  AnthropicMessagesResponse r;
  r.ID = "msg_1";
  r.Type = "message";
  r.Role = "assistant";
  r.Content.push_back(AnthropicTextBlock{"text", "Hello & <bye>", {}, {}, {}});
  r.Model = "claude-3-5-sonnet";
  r.StopReason = "end_turn";
  r.Usage = AnthropicUsage{3, 2};
  AnthropicMessagesResponse empty_answer = r;
  empty_answer.Content[0].Text = "";
  empty_answer.Usage.OutputTokens = 1;

  struct Case {
    const char* name;
    std::string got, want;
  };
  const Case cases[] = {
      {"whole reply", ToJSON(r),
       R"({"id":"msg_1","type":"message","role":"assistant",)"
       R"("content":[{"type":"text","text":"Hello \u0026 \u003cbye\u003e"}],)"
       R"("model":"claude-3-5-sonnet","stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":3,"output_tokens":2}})"},
      {"empty answer has a text block without text", ToJSON(empty_answer),
       R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text"}],)"
       R"("model":"claude-3-5-sonnet","stop_reason":"end_turn",)"
       R"("usage":{"input_tokens":3,"output_tokens":1}})"},
      {"text block without text", ToJSON(AnthropicTextBlock{"text", "", {}, {}, {}}),
       R"({"type":"text"})"},
      {"error envelope",
       ToJSON(NewErrorResponse("max_tokens is required", "invalid_request_error", "")),
       R"({"error":{"message":"max_tokens is required","type":"invalid_request_error"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

}  // namespace
