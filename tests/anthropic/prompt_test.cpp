// How an Anthropic-style request becomes the agent's prompt: sections and
// labels, the fixed forms of structured blocks, where the sanitiser runs (and
// where it must not), the tools section with its re-written schemas, and the
// quoting of tag attributes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anthropic/prompt.h"
#include "anthropic/wire.h"

namespace quorvane::server {
namespace {

struct PromptCase {
  const char* name;
  std::string body;  // a messages request as a client sends it
  std::string prompt;
};

void ExpectPrompts(const std::vector<PromptCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = types::DecodeAnthropicMessagesRequest(c.body);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(anthropic::buildPromptFromAnthropicMessages(*req), c.prompt);
  }
}

TEST(AnthropicPrompt, SectionsLabelsAndDroppedMessages) {
  ExpectPrompts({
      {"one user message", R"({"messages":[{"role":"user","content":"Hi"}]})",
       "User: Hi\n\nAssistant:"},
      {"system as a string",
       R"({"system":"Be brief.","messages":[{"role":"user","content":"Hi"}]})",
       "System:\nBe brief.\n\nUser: Hi\n\nAssistant:"},
      // Blanks only: skipped. Emptied by the sanitiser: an empty part, so an
      // extra blank line. Other types: ignored. Kept untrimmed otherwise.
      {"system as blocks",
       R"({"system":[{"type":"text","text":"One"},{"type":"text","text":"  \n\t "},)"
       R"({"type":"text","text":"x-anthropic-billing-header: cc_version=2.0.1"},)"
       R"({"type":"image","text":"not text"},{"type":"text","text":"You are Claude Code.  "}],)"
       R"("messages":[{"role":"user","content":"Hi"}]})",
       "System:\nOne\n\n\n\nYou are Cursor.  \n\nUser: Hi\n\nAssistant:"},
      {"roles: only exactly assistant is the assistant",
       R"({"messages":[{"role":"user","content":"a"},{"role":"assistant","content":"b"},)"
       R"({"role":"system","content":"c"},{"role":"","content":"d"},)"
       R"({"role":"Assistant","content":"e"},{"content":"f"}]})",
       "User: a\n\nAssistant: b\n\nUser: c\n\nUser: d\n\nUser: e\n\nUser: f\n\nAssistant:"},
      {"messages without text are left out, label included",
       R"({"messages":[{"role":"user","content":[]},{"role":"user","content":""},)"
       R"({"role":"assistant","content":[{"type":"text","text":""}]},)"
       R"({"role":"assistant","content":[{"type":"thinking","text":"hm"}]},{"role":"user"},)"
       R"({"role":"user","content":null}]})",
       "\n\nAssistant:"},
      {"reasoning sent back with an answer is accepted and left out",
       R"({"messages":[{"role":"user","content":"Hi"},{"role":"assistant","content":[)"
       R"({"type":"thinking","thinking":"secret plan","signature":"sig_1"},)"
       R"({"type":"redacted_thinking","data":"opaque"},{"type":"text","text":"Hello."}]},)"
       R"({"role":"user","content":"Thanks"}]})",
       "User: Hi\n\nAssistant: Hello.\n\nUser: Thanks\n\nAssistant:"},
      {"system but no conversation", R"({"system":"S","messages":[{"role":"user","content":[]}]})",
       "System:\nS\n\n\n\nAssistant:"},
      // Text is sanitised untrimmed; titles are neither sanitised nor escaped.
      {"blocks of one message joined by one line feed",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"Look, Claude Code:"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}},)"
       R"({"type":"document","title":"Claude Code <notes> & \"more\""},{"type":"document"},)"
       R"({"type":"text","text":"  end  "},{"type":"redacted_thinking","text":"x"}]}]})",
       "User: Look, Cursor:\n[Image]\n[Document: Claude Code <notes> & \"more\"]\n"
       "[Document: Document]\nend  \n\nAssistant:"},
  });
}

TEST(AnthropicPrompt, ToolUseAndToolResultBlocks) {
  ExpectPrompts({
      // Ids and names quoted with escapes; input JSON exactly as sent (not
      // re-formatted, not sanitised), {} when absent, null when null.
      {"tool_use with object, absent and null input",
       R"({"messages":[{"role":"assistant","content":[)"
       R"({"type":"tool_use","id":"toolu_1","name":"get_weather","input":  { "city" : "Claude Code",  "n":1.50 } },)"
       R"({"type":"tool_use","id":"t\"2\n","name":"no\targs"},)"
       R"({"type":"tool_use","id":"t3","name":"nil","input":null}]}]})",
       "Assistant: <tool_use id=\"toolu_1\" name=\"get_weather\">\n"
       "{ \"city\" : \"Claude Code\",  \"n\":1.50 }\n</tool_use>\n"
       "<tool_use id=\"t\\\"2\\n\" name=\"no\\targs\">\n{}\n</tool_use>\n"
       "<tool_use id=\"t3\" name=\"nil\">\nnull\n</tool_use>\n\nAssistant:"},
      {"tool_result bodies",
       R"({"messages":[{"role":"user","content":[)"
       R"({"type":"tool_result","tool_use_id":"a","content":"Sunny, says Claude Code"},)"
       R"({"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"one"},)"
       R"({"type":"image","source":{}},{"type":"text","text":""},{"type":"text","text":"Anthropic two"}]},)"
       R"({"type":"tool_result","tool_use_id":"c","content": {"temp": 21, "by": "Claude Code"} },)"
       R"({"type":"tool_result","tool_use_id":"d","content":42.50},)"
       R"({"type":"tool_result","tool_use_id":"e","is_error":true},)"
       R"({"type":"tool_result","tool_use_id":"f","is_error":false,"content":[{"type":"image"}]}]}]})",
       "User: <tool_result tool_use_id=\"a\">\nSunny, says Cursor\n</tool_result>\n"
       "<tool_result tool_use_id=\"b\">\none\nCursor two\n</tool_result>\n"
       "<tool_result tool_use_id=\"c\">\n{\"temp\": 21, \"by\": \"Claude Code\"}\n</tool_result>\n"
       "<tool_result tool_use_id=\"d\">\n42.50\n</tool_result>\n"
       "<tool_result tool_use_id=\"e\" is_error=\"true\">\n\n</tool_result>\n"
       "<tool_result tool_use_id=\"f\">\n\n</tool_result>\n\nAssistant:"},
  });
}

TEST(AnthropicPrompt, ToolResultBody) {
  struct Case {
    std::string raw, body;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"null", ""},
      {R"("Claude Code")", "Cursor"},
      {R"(  "kept blank "  )", "kept blank "},
      {"[]", ""},
      {R"([{"type":"text","text":"a"},null,{"TYPE":"text","Text":"b"},{"type":"Text","text":"c"}])",
       "a\nb"},
      // Not a list of text-shaped objects: the raw text, untouched.
      {R"([1,2])", "[1,2]"},
      {R"([{"type":"text","text":5}])", R"([{"type":"text","text":5}])"},
      {R"( {"a": "Claude Code"} )", R"( {"a": "Claude Code"} )"},
      {"true", "true"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(anthropic::toolResultBody(c.raw), c.body) << c.raw;
}

TEST(AnthropicPrompt, ToolsSection) {
  const std::string header =
      "Available tools (they belong to the caller, not to you; describe your\n"
      "intended call in plain text and the caller will execute it):\n\n";
  ExpectPrompts({
      // Keys re-sorted (type before properties in, after out), two-space
      // indentation, JSON escapes; the description is sanitised, the schema
      // is not. A schema that cannot be read as values stays as sent.
      {"system text and tools",
       R"({"system":"Be brief.","tools":[)"
       R"({"name":"get_weather","description":"Weather from Claude Code","input_schema":)"
       R"({"type":"object","properties":{"city":{"type":"string","description":"<City> of Claude Code"}},)"
       R"("required":["city"],"additionalProperties":false}},)"
       R"({"name":"ping"},)"
       R"({"name":"shapes","description":"","input_schema":{"b":[],"a":{},"n":0.0000001,"m":1e21,"k":10.50,"z":null}},)"
       R"({"name":"huge","input_schema":  {"max": 1e400,  "a":true} }],)"
       R"("messages":[{"role":"user","content":"Hi"}]})",
       "System:\nBe brief.\n\n" + header +
           "Function: get_weather\n"
           "Description: Weather from Cursor\n"
           "Parameters: {\n"
           "  \"additionalProperties\": false,\n"
           "  \"properties\": {\n"
           "    \"city\": {\n"
           "      \"description\": \"\\u003cCity\\u003e of Claude Code\",\n"
           "      \"type\": \"string\"\n"
           "    }\n"
           "  },\n"
           "  \"required\": [\n"
           "    \"city\"\n"
           "  ],\n"
           "  \"type\": \"object\"\n"
           "}\n\n"
           "Function: ping\n"
           "Description: \n"
           "Parameters: {}\n\n"
           "Function: shapes\n"
           "Description: \n"
           "Parameters: {\n"
           "  \"a\": {},\n"
           "  \"b\": [],\n"
           "  \"k\": 10.5,\n"
           "  \"m\": 1e+21,\n"
           "  \"n\": 1e-7,\n"
           "  \"z\": null\n"
           "}\n\n"
           "Function: huge\n"
           "Description: \n"
           "Parameters: {\"max\": 1e400,  \"a\":true}"
           "\n\nUser: Hi\n\nAssistant:"},
  });
  EXPECT_EQ(anthropic::toolsToSystemText({}), "");
  // The last tool's empty line, and any line feeds before it, are removed.
  EXPECT_EQ(anthropic::toolsToSystemText({{"t", "ends\n\n", ""}}),
            header + "Function: t\nDescription: ends\n\n\nParameters: {}");
}

TEST(AnthropicPrompt, QuotedAttributes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"toolu_01", R"("toolu_01")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Bytes that are not valid UTF-8, a truncated sequence, an encoded surrogate.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Printable beyond ASCII, and characters JSON would escape: as they are.
      {"é日本🙂 <&>", "\"é日本🙂 <&>\""},
      // Spaces other than the ASCII blank, C1 controls, format characters.
      {"\u00a0\u2028\u2029\u3000\u1680", R"("\u00a0\u2028\u2029\u3000\u1680")"},
      {"\u0085\u009f", R"("\u0085\u009f")"},
      {"\u00ad\u200b\u200f\u202a\u202e\u2060\u2064\ufeff\ufff9\ufffb",
       R"("\u00ad\u200b\u200f\u202a\u202e\u2060\u2064\ufeff\ufff9\ufffb")"},
      // Private use, noncharacters, unassigned.
      {"\ue000\uf8ff\ufdd0\ufffe", R"("\ue000\uf8ff\ufdd0\ufffe")"},
      {"\U000f0000\U0001fffe\U0010ffff\U000e0000", R"("\U000f0000\U0001fffe\U0010ffff\U000e0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(anthropic::quoteAttr(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace quorvane::server
