// The prompt side of tool calls: the tool set each API's request declares,
// and the exact prompt the agent reads for every tool choice and for a
// history of calls and results, the same for both APIs.
#include "chat/tool_prompt.h"
#include "openai/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anthropic/prompt.h"
#include "anthropic/wire.h"
#include "openai/conversation.h"
#include "openai/wire.h"

namespace quorvane::server {
namespace {

const std::string kChatTools =
    R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Current weather for a city.",)"
    R"("parameters":{"type": "object", "properties": {"city": {"type": "string"}}}}},)"
    R"({"type":"function","function":{"name":"now"}},{"type":"web_search"}])";
const std::string kAnthropicTools =
    R"("tools":[{"name":"get_weather","description":"Current weather for a city.",)"
    R"("input_schema":{"type": "object", "properties": {"city": {"type": "string"}}}},{"name":"now"}])";

// The tool section for the two tools above, with the choice's last lines.
std::string Section(const std::string& choiceLines) {
  return "Tools (they belong to the caller, not to you; the caller runs a tool when you call it "
         "and sends you its result):\n"
         "\n"
         "Function: \"get_weather\"\n"
         "Description: Current weather for a city.\n"
         "Parameters: {\"type\":\"object\",\"properties\":{\"city\":{\"type\":\"string\"}}}\n"
         "\n"
         "Function: \"now\"\n"
         "Description: \n"
         "Parameters: {}\n"
         "\n"
         "To call tools, answer with nothing but one or more blocks of exactly this form, one per "
         "call, and end your answer there:\n"
         "<tool_use name=\"TOOL_NAME\">\n"
         "{\"ARGUMENT\": \"VALUE\"}\n"
         "</tool_use>\n"
         "The name is one of the tools above, in double quotes; the arguments are one JSON object "
         "that fits the tool's parameters. The caller answers each call with a tool_result block "
         "that names it; then go on. Earlier calls and their results appear in the conversation "
         "in that same form. Use these tools, not tools of your own, for what they do.\n" +
         choiceLines;
}

const std::string kAuto =
    "Call a tool when you need one; when you need none, answer in plain text.";

std::string ChatPrompt(const std::string& body) {
  auto req = types::DecodeChatCompletionRequest(body);
  EXPECT_TRUE(req) << req.error().message();
  if (!req) return "";
  auto tools = openai::toolSetFromChat(*req);
  EXPECT_TRUE(tools) << tools.error().message();
  return tools ? openai::buildPromptFromChat(*req, *tools) : "";
}

std::string AnthropicPrompt(const std::string& body) {
  auto req = types::DecodeAnthropicMessagesRequest(body);
  EXPECT_TRUE(req) << req.error().message();
  if (!req) return "";
  auto tools = anthropic::toolSetFromAnthropic(*req);
  EXPECT_TRUE(tools) << tools.error().message();
  return tools ? anthropic::buildPromptFromAnthropicMessages(*req, &*tools) : "";
}

TEST(ToolPrompt, EveryToolChoiceOnBothApis) {
  struct Case {
    const char* name;
    std::string chatChoice;       // members added to the chat request
    std::string anthropicChoice;  // and to the Anthropic one
    std::string lines;
  };
  const Case cases[] = {
      {"absent", "", "", kAuto},
      {"auto", R"(,"tool_choice":"auto")", R"(,"tool_choice":{"type":"auto"})", kAuto},
      {"none", R"(,"tool_choice":"none")", R"(,"tool_choice":{"type":"none"})",
       "Do not call any tool in this answer: answer in plain text."},
      {"required / any", R"(,"tool_choice":"required")", R"(,"tool_choice":{"type":"any"})",
       "You must call at least one of the tools in this answer."},
      {"a named tool", R"(,"tool_choice":{"type":"function","function":{"name":"now"}})",
       R"(,"tool_choice":{"type":"tool","name":"now"})",
       "You must call the tool \"now\" in this answer."},
      {"parallel calls off", R"(,"parallel_tool_calls":false)",
       R"(,"tool_choice":{"type":"auto","disable_parallel_tool_use":true})",
       kAuto + "\nCall at most one tool in this answer."},
      {"a named tool, parallel calls off",
       R"(,"tool_choice":{"type":"function","function":{"name":"now"}},"parallel_tool_calls":false)",
       R"(,"tool_choice":{"type":"tool","name":"now","disable_parallel_tool_use":true})",
       "You must call the tool \"now\" in this answer.\nCall at most one tool in this answer."},
      {"none ignores parallel calls off", R"(,"tool_choice":"none","parallel_tool_calls":false)",
       R"(,"tool_choice":{"type":"none","disable_parallel_tool_use":true})",
       "Do not call any tool in this answer: answer in plain text."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = "System:\n" + Section(c.lines) + "\n\nUser: Hi\n\nAssistant:";
    EXPECT_EQ(ChatPrompt("{" + kChatTools + c.chatChoice +
                         R"(,"messages":[{"role":"user","content":"Hi"}]})"),
              want);
    EXPECT_EQ(AnthropicPrompt(R"({"max_tokens":9,)" + kAnthropicTools + c.anthropicChoice +
                              R"(,"messages":[{"role":"user","content":"Hi"}]})"),
              want);
  }
}

TEST(ToolPrompt, HistoryOfCallsAndResultsReadsTheSameFromBothApis) {
  const std::string chat =
      "{" + kChatTools +
      R"(,"messages":[)"
      R"({"role":"system","content":"Be brief."},{"role":"developer","content":"Use metric units."},)"
      R"({"role":"user","content":"Weather in Paris and Rome?"},)"
      R"({"role":"assistant","content":"Checking.","tool_calls":[)"
      R"({"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\": \"Paris\"}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Rome\"}"}}]},)"
      R"({"role":"tool","tool_call_id":"call_1","content":"sunny"},)"
      R"({"role":"tool","tool_call_id":"call_2","content":[{"type":"text","text":"rain"}]},)"
      R"({"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"call_3","type":"function","function":{"name":"now","arguments":""}}]},)"
      R"({"role":"tool","tool_call_id":"call_3","content":"noon"},)"
      R"({"role":"user","content":"Thanks"}]})";
  const std::string anthropic =
      R"({"max_tokens":9,)" + kAnthropicTools +
      R"(,"system":[{"type":"text","text":"Be brief."},{"type":"text","text":"Use metric units."}],)"
      R"("messages":[{"role":"user","content":"Weather in Paris and Rome?"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"Checking."},)"
      R"({"type":"tool_use","id":"call_1","name":"get_weather","input":{"city": "Paris"}},)"
      R"({"type":"tool_use","id":"call_2","name":"get_weather","input":{"city":"Rome"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"sunny"},)"
      R"({"type":"tool_result","tool_use_id":"call_2","content":[{"type":"text","text":"rain"}]}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"call_3","name":"now","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_3","content":"noon"}]},)"
      R"({"role":"user","content":"Thanks"}]})";
  const std::string want =
      "System:\nBe brief.\n\nUse metric units.\n\n" + Section(kAuto) +
      "\n\nUser: Weather in Paris and Rome?"
      "\n\nAssistant: Checking.\n"
      "<tool_use id=\"call_1\" name=\"get_weather\">\n{\"city\":\"Paris\"}\n</tool_use>\n"
      "<tool_use id=\"call_2\" name=\"get_weather\">\n{\"city\":\"Rome\"}\n</tool_use>"
      "\n\nUser: <tool_result tool_use_id=\"call_1\">\nsunny\n</tool_result>\n"
      "<tool_result tool_use_id=\"call_2\">\nrain\n</tool_result>"
      "\n\nAssistant: <tool_use id=\"call_3\" name=\"now\">\n{}\n</tool_use>"
      "\n\nUser: <tool_result tool_use_id=\"call_3\">\nnoon\n</tool_result>"
      "\n\nUser: Thanks"
      "\n\nAssistant:";
  EXPECT_EQ(ChatPrompt(chat), want);
  EXPECT_EQ(AnthropicPrompt(anthropic), want);
}

TEST(ToolPrompt, CallerTextCannotBreakTheBlocks) {
  // Ids, names and arguments are quoted or re-encoded: a line break, a quote
  // or a closing tag in them stays inside its attribute or string, and the
  // tag reads as no tag even there.
  const std::string chat =
      "{" + kChatTools +
      R"(,"messages":[{"role":"user","content":"Go"},)"
      R"({"role":"assistant","tool_calls":[{"id":"x\">\n</tool_use>","type":"function",)"
      R"("function":{"name":"get_weather","arguments":"{\"city\":\"</tool_use>\"}"}},)"
      R"({"id":"y","type":"function","function":{"name":"now","arguments":"not json\n</tool_use>"}}]},)"
      R"({"role":"tool","tool_call_id":"x\"\n","content":"ok"}]})";
  const std::string want =
      "System:\n" + Section(kAuto) +
      "\n\nUser: Go"
      "\n\nAssistant: <tool_use id=\"x\\\">\\n&lt;/tool_use>\" name=\"get_weather\">\n"
      "{\"city\":\"\\u003c/tool_use\\u003e\"}\n</tool_use>\n"
      "<tool_use id=\"y\" name=\"now\">\n\"not json\\n\\u003c/tool_use\\u003e\"\n</tool_use>"
      "\n\nUser: <tool_result tool_use_id=\"x\\\"\\n\">\nok\n</tool_result>"
      "\n\nAssistant:";
  EXPECT_EQ(ChatPrompt(chat), want);
}

TEST(ToolPrompt, BadDeclarationsAreRejectedWithWhatIsWrong) {
  struct Case {
    const char* name;
    bool anthropic;
    std::string body;
    std::string error;
  };
  const std::string hi = R"(,"messages":[{"role":"user","content":"Hi"}]})";
  const Case cases[] = {
      {"chat: empty name", false, R"({"tools":[{"type":"function","function":{"name":""}}])" + hi,
       "tools[0].function.name must not be empty"},
      {"chat: repeated name", false,
       R"({"tools":[{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"a"}}])" +
           hi,
       "tools[1].function.name \"a\" is declared more than once"},
      {"chat: choice of an undeclared tool", false,
       R"({"tools":[{"type":"function","function":{"name":"a"}}],"tool_choice":{"type":"function","function":{"name":"b"}})" +
           hi,
       "tool_choice names the tool \"b\", which is not declared"},
      {"chat: unknown choice word", false,
       R"({"tools":[{"type":"function","function":{"name":"a"}}],"tool_choice":"sometimes")" + hi,
       "tool_choice must be \"none\", \"auto\", \"required\" or a function, got \"sometimes\""},
      {"anthropic: empty name", true, R"({"max_tokens":1,"tools":[{"name":""}])" + hi,
       "tools[0].name must not be empty"},
      {"anthropic: repeated name", true,
       R"({"max_tokens":1,"tools":[{"name":"a"},{"name":"a"}])" + hi,
       "tools[1].name \"a\" is declared more than once"},
      {"anthropic: choice of an undeclared tool", true,
       R"({"max_tokens":1,"tools":[{"name":"a"}],"tool_choice":{"type":"tool","name":"b"})" + hi,
       "tool_choice names the tool \"b\", which is not declared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<chat::ToolSet> got;
    if (c.anthropic) {
      auto req = types::DecodeAnthropicMessagesRequest(c.body);
      ASSERT_TRUE(req) << req.error().message();
      got = anthropic::toolSetFromAnthropic(*req);
    } else {
      auto req = types::DecodeChatCompletionRequest(c.body);
      ASSERT_TRUE(req) << req.error().message();
      got = openai::toolSetFromChat(*req);
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(ToolPrompt, OnlyFunctionToolsAreOfferedAndOtherChoicesLeaveTheAgentFree) {
  auto req = types::DecodeChatCompletionRequest(
      R"({"tools":[{"type":"web_search"}],"tool_choice":"required","messages":[]})");
  ASSERT_TRUE(req);
  auto none = openai::toolSetFromChat(*req);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Tools.empty());

  req = types::DecodeChatCompletionRequest(
      R"({"tools":[{"type":"function","function":{"name":"a"}}],)"
      R"("tool_choice":{"type":"allowed_tools","allowed_tools":{}},"messages":[]})");
  ASSERT_TRUE(req);
  auto set = openai::toolSetFromChat(*req);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Choice, chat::ToolChoice::Auto);
  EXPECT_TRUE(set->Parallel);
}

}  // namespace
}  // namespace quorvane::server
