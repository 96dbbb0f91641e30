// The one prompt builder: one conversation in each form it writes, what the
// content layout hands the sanitiser, the model's reasoning left out of every
// form, and the same history from each API's request giving the same prompt.
#include "chat/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "anthropic/prompt.h"
#include "anthropic/wire.h"
#include "chat/conversation.h"
#include "chat/tool_prompt.h"
#include "openai/conversation.h"
#include "openai/tools.h"
#include "openai/wire.h"
#include "responses/convert.h"
#include "responses/wire.h"

namespace quorvane::chat {
namespace {

Message Msg(Role role, std::string sentRole, std::vector<Part> parts) {
  Message m;
  m.Role = role;
  m.SentRole = std::move(sentRole);
  m.Parts = std::move(parts);
  return m;
}

ToolSet Weather() {
  ToolSet set;
  set.Tools = {{"get_weather", "Current weather.", R"({"type":"object"})"}};
  return set;
}

// Every kind of message: system text apart and as a message, a user's text
// with an attachment, an answer that calls a tool with arguments as the
// client wrote them, two results sent one after the other, and a role that
// only the chat form writes as sent.
Conversation History() {
  Conversation c;
  c.System = {"Be brief."};
  c.Messages = {
      Msg(Role::System, "developer", {textPart("Metric units.")}),
      Msg(Role::User, "user", {textPart("Weather in Paris?"), attachmentPart(PartKind::Image, "")}),
      Msg(Role::Assistant, "assistant",
          {textPart("Checking."), callPart("call_1", "get_weather", R"({"city": "Paris"})")}),
      Msg(Role::Tool, "tool", {resultPart("call_1", false, {textPart("sunny")})}),
      Msg(Role::Tool, "tool", {resultPart("call_2", true, {textPart("rain")})}),
      Msg(Role::User, "critic", {textPart("Thanks")}),
  };
  c.ListedTools = Weather().Tools;
  return c;
}

TEST(BuildPrompt, OneConversationInEveryForm) {
  const std::string json = "Answer with JSON.";
  const std::string blocks =
      "\n\nUser: Weather in Paris?\n[Image]"
      "\n\nAssistant: Checking.\n<tool_use id=\"call_1\" name=\"get_weather\">\n";
  const std::string results =
      "\n</tool_use>"
      "\n\nUser: <tool_result tool_use_id=\"call_1\">\nsunny\n</tool_result>\n"
      "<tool_result tool_use_id=\"call_2\" is_error=\"true\">\nrain\n</tool_result>"
      "\n\nUser: Thanks";
  const std::string offered = "System:\nBe brief.\n\nMetric units.\n\n" +
                              toolCallSection(Weather()) + blocks + "{\"city\":\"Paris\"}" +
                              results;
  const std::string labelled =
      "system: Be brief.\n"
      "system: Metric units.\n"
      "user: Weather in Paris?\n[Image]\n"
      "assistant: Checking.\n"
      "assistant: [called \"get_weather\" with {\"city\":\"Paris\"}, call id \"call_1\"]\n"
      "tool: [result of call \"call_1\"] sunny\n"
      "tool: [result of call \"call_2\"] rain\n"
      "user: Thanks";
  struct Case {
    const char* name;
    bool offersCalls;
    PlainForm plain;
    bool jsonOutput;
    std::string want;
  };
  const Case cases[] = {
      // Offered calls decide the form, whatever the plain one; the
      // arguments read as the agent's own calls do.
      {"calls offered", true, PlainForm::RoleLines, false, offered + "\n\nAssistant:"},
      {"calls offered, JSON output", true, PlainForm::LabelledLines, true,
       offered + "\n\n" + json + "\n\nAssistant:"},
      // Not offered: the tools are listed instead, and the arguments stay
      // as the client wrote them.
      {"sectioned without calls", false, PlainForm::Sectioned, false,
       "System:\nBe brief.\n\nMetric units.\n\n" + toolListing(Weather().Tools) + blocks +
           "{\"city\": \"Paris\"}" + results + "\n\nAssistant:"},
      {"role lines", false, PlainForm::RoleLines, false,
       "system: Be brief.\n"
       "developer: Metric units.\n"
       "user: Weather in Paris?\n[Image]\n"
       "assistant: Checking.\n"
       "tool: sunny\n"
       "tool: rain\n"
       "critic: Thanks"},
      {"labelled lines", false, PlainForm::LabelledLines, false, labelled},
      {"labelled lines, JSON output", false, PlainForm::LabelledLines, true,
       labelled + "\n\n" + json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conversation = History();
    if (c.offersCalls) conversation.Tools = Weather();
    if (c.jsonOutput) conversation.JSONOutput = json;
    EXPECT_EQ(buildPrompt(conversation, c.plain), c.want);
  }
}

TEST(BuildPrompt, TheLayoutSaysWhatTheSanitiserReadsAsOneText) {
  // A name split over two text parts, and one in an attachment's name.
  const std::vector<Part> parts = {textPart("Claude"),
                                   textPart(" Code"),
                                   textPart(""),
                                   attachmentPart(PartKind::File, "Anthropic.pdf"),
                                   attachmentPart(PartKind::Document, ""),
                                   textPart("end")};
  struct Case {
    ContentLayout layout;
    std::string want;
  };
  const Case cases[] = {
      // Each piece alone: the halves stay, the placeholder is no caller text.
      {ContentLayout::Pieces, "Claude\nCode\n[File: Anthropic.pdf]\n[Document: Document]\nend"},
      // One text: the halves run together into the name, which goes, and
      // the file's name is part of that text.
      {ContentLayout::Runs, "Cursor\n[File: Cursor.pdf]\n[Document: Document]\nend"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contentText(parts, c.layout), c.want) << static_cast<int>(c.layout);
  }
  // Text that is no caller text is written as it came, in either layout.
  for (ContentLayout layout : {ContentLayout::Pieces, ContentLayout::Runs}) {
    EXPECT_EQ(contentText({textPart("Anthropic"), verbatimPart(R"({"by":"Anthropic"})")}, layout),
              "Cursor\n{\"by\":\"Anthropic\"}");
  }
}

TEST(BuildPrompt, ReasoningIsLeftOutOfEveryForm) {
  // Reasoning between two halves of a text, before a call, and as the only
  // part of an answer: every form writes what it writes without it.
  const Part reasoning = [] {
    Part p;
    p.Kind = PartKind::Reasoning;
    p.Text = "Let me think about Claude Code.";
    return p;
  }();
  auto conversation = [&](bool withReasoning) {
    auto r = [&](std::vector<Part> parts) {
      if (!withReasoning) return parts;
      std::vector<Part> out;
      for (Part& p : parts) {
        out.push_back(reasoning);
        out.push_back(std::move(p));
      }
      return out;
    };
    Conversation c;
    c.Messages = {
        Msg(Role::User, "user", r({textPart("Claude"), textPart(" Code?")})),
        Msg(Role::Assistant, "assistant",
            r({textPart("Checking."), callPart("c1", "get_weather", "{}")})),
        Msg(Role::Tool, "tool", {resultPart("c1", false, {textPart("sunny")})}),
        Msg(Role::Assistant, "assistant",
            withReasoning ? std::vector<Part>{reasoning} : std::vector<Part>{}),
        Msg(Role::User, "user", {textPart("Thanks")}),
    };
    return c;
  };
  for (ContentLayout layout : {ContentLayout::Pieces, ContentLayout::Runs}) {
    for (bool offers : {false, true}) {
      for (PlainForm plain :
           {PlainForm::Sectioned, PlainForm::RoleLines, PlainForm::LabelledLines}) {
        SCOPED_TRACE(::testing::Message() << "layout " << static_cast<int>(layout) << ", plain "
                                          << static_cast<int>(plain) << ", offers " << offers);
        Conversation with = conversation(true);
        Conversation without = conversation(false);
        for (Conversation* c : {&with, &without}) {
          c->Content = layout;
          if (offers) c->Tools = Weather();
        }
        const std::string got = buildPrompt(with, plain);
        EXPECT_EQ(got, buildPrompt(without, plain));
        EXPECT_EQ(got.find("think"), std::string::npos) << got;
      }
    }
  }
}

// The same turns as each API's client sends them.
TEST(BuildPrompt, TheSameHistoryFromEveryApiIsTheSamePrompt) {
  const std::string chatBody =
      R"({"tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}],)"
      R"("messages":[{"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":"Weather in Paris and Rome?"},)"
      R"({"role":"assistant","content":"Checking.","tool_calls":[)"
      R"({"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\": \"Paris\"}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Rome\"}"}}]},)"
      R"({"role":"tool","tool_call_id":"call_1","content":"sunny"},)"
      R"({"role":"tool","tool_call_id":"call_2","content":"rain"},)"
      R"({"role":"user","content":"Thanks"}]})";
  const std::string anthropicBody =
      R"({"max_tokens":9,"tools":[{"name":"get_weather","input_schema":{"type":"object"}}],)"
      R"("system":"Be brief.","messages":[{"role":"user","content":"Weather in Paris and Rome?"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"Checking."},)"
      R"({"type":"tool_use","id":"call_1","name":"get_weather","input":{"city": "Paris"}},)"
      R"({"type":"tool_use","id":"call_2","name":"get_weather","input":{"city":"Rome"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"sunny"},)"
      R"({"type":"tool_result","tool_use_id":"call_2","content":"rain"}]},)"
      R"({"role":"user","content":"Thanks"}]})";
  const std::string responsesBody =
      R"({"tools":[{"type":"function","name":"get_weather","parameters":{"type":"object"}}],)"
      R"("instructions":"Be brief.","input":[{"role":"user","content":"Weather in Paris and Rome?"},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Checking."}]},)"
      R"({"type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{\"city\": \"Paris\"}"},)"
      R"({"type":"function_call","call_id":"call_2","name":"get_weather","arguments":"{\"city\":\"Rome\"}"},)"
      R"({"type":"function_call_output","call_id":"call_1","output":"sunny"},)"
      R"({"type":"function_call_output","call_id":"call_2","output":"rain"},)"
      R"({"role":"user","content":"Thanks"}]})";

  auto chatReq = types::DecodeChatCompletionRequest(chatBody);
  ASSERT_TRUE(chatReq) << chatReq.error().message();
  auto chatTools = openai::toolSetFromChat(*chatReq);
  ASSERT_TRUE(chatTools);
  auto anthropicReq = types::DecodeAnthropicMessagesRequest(anthropicBody);
  ASSERT_TRUE(anthropicReq) << anthropicReq.error().message();
  auto anthropicTools = anthropic::toolSetFromAnthropic(*anthropicReq);
  ASSERT_TRUE(anthropicTools);
  auto responsesReq = types::DecodeResponsesRequest(responsesBody);
  ASSERT_TRUE(responsesReq) << responsesReq.error().message();
  auto responsesTools = responses::toolSetFromResponses(*responsesReq);
  ASSERT_TRUE(responsesTools);

  const std::string want =
      "System:\nBe brief.\n\n" + toolCallSection(*chatTools) +
      "\n\nUser: Weather in Paris and Rome?"
      "\n\nAssistant: Checking.\n"
      "<tool_use id=\"call_1\" name=\"get_weather\">\n{\"city\":\"Paris\"}\n</tool_use>\n"
      "<tool_use id=\"call_2\" name=\"get_weather\">\n{\"city\":\"Rome\"}\n</tool_use>"
      "\n\nUser: <tool_result tool_use_id=\"call_1\">\nsunny\n</tool_result>\n"
      "<tool_result tool_use_id=\"call_2\">\nrain\n</tool_result>"
      "\n\nUser: Thanks\n\nAssistant:";
  EXPECT_EQ(buildPrompt(openai::conversationFromChat(*chatReq, *chatTools), openai::kChatPlainForm),
            want);
  EXPECT_EQ(buildPrompt(anthropic::conversationFromAnthropic(*anthropicReq, *anthropicTools),
                        anthropic::kAnthropicPlainForm),
            want);
  EXPECT_EQ(buildPrompt(responses::conversationFromResponses(*responsesReq, *responsesTools),
                        responses::kResponsesPlainForm),
            want);
}

}  // namespace
}  // namespace quorvane::chat
