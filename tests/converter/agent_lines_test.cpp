// The parser on streams shaped as the real agent writes them: deltas,
// flushes before its own tool calls and at the end, its tool calls,
// reasoning and reconnect lines, and characters split across lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chat/toolcalls.h"
#include "converter/convert.h"
#include "support/agent_lines.h"

namespace quorvane::converter {
namespace {

namespace lines = testing::agent_lines;

// The pieces a client gets from the lines, read as the relay reads them:
// up to the result line, then what the parser still holds.
std::vector<std::string> Pieces(const std::vector<std::string>& in) {
  StreamParser parser;
  std::vector<std::string> pieces;
  for (const std::string& line : in) {
    const ItemResult r = parser.Read(line);
    EXPECT_FALSE(r.Error) << r.Error.message() << "\nline: " << line;
    if (r.Text) {
      EXPECT_FALSE(r.Text->empty()) << line;
      pieces.push_back(*r.Text);
    }
    if (r.Done) return pieces;
  }
  if (const ItemResult r = parser.Finish(); r.Text) pieces.push_back(*r.Text);
  return pieces;
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const std::string& p : pieces) text += p;
  return text;
}

TEST(AgentLines, EachShapeGivesTheAnswerOnce) {
  for (const lines::Row& row : lines::Rows()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Joined(Pieces(row.lines)), row.want);
  }
}

// The pieces go out as they come: the deltas of the reply with two tool
// calls are the pieces, a blank line ahead of each new segment.
TEST(AgentLines, DeltasGoOutAsTheyCome) {
  EXPECT_EQ(Pieces(lines::TwoToolCalls().lines),
            (std::vector<std::string>{"I'll read ", "README.md first.", "\n\nIt says the project ",
                                      "is **quorvane**.", "\n\nDone: nothing else to change."}));
}

// Once a stream is stamped, an unstamped assistant line is a flush even when
// it comes first: it repeats, and adds only what is new.
TEST(AgentLines, UnstampedLinesAfterTheFirstStampedOneAreFlushes) {
  EXPECT_EQ(Joined(Pieces({lines::AssistantLine("Hi"), lines::Delta(" there"),
                           lines::AssistantLine("Hi there"), lines::AssistantLine("Hi there!")})),
            "Hi there!");
}

TEST(AgentLines, ACallBlockBetweenTwoAgentToolCallsIsOneCall) {
  chat::ToolSet tools;
  tools.Tools.push_back({"get_weather", "", R"({"type":"object"})"});
  const lines::Row& row = lines::Rows().back();
  ASSERT_EQ(row.name, "a call block between two agent tool calls");
  chat::ToolCallSplitter splitter(tools);
  std::vector<chat::ReplyEvent> events;
  for (const std::string& piece : Pieces(row.lines)) splitter.Feed(piece, events);
  splitter.Finish(events);
  std::string text;
  std::vector<chat::AgentToolCall> calls;
  for (const chat::ReplyEvent& e : events) {
    if (e.IsCall) {
      calls.push_back(e.Call);
    } else {
      text += e.Text;
    }
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Name, "get_weather");
  EXPECT_EQ(calls[0].Arguments, R"({"city":"Paris"})");
  EXPECT_EQ(text, "Checking.");
}

// The fast reading of the usual lines and the full decoder agree on what
// tells a delta from a flush: the same stream with every line sent to the
// decoder (a nested value in a member nothing reads) gives the same pieces.
TEST(AgentLines, BothReadingsOfALineAgree) {
  for (const lines::Row& row : lines::Rows()) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> unusual;
    for (std::string line : row.lines) {
      line.insert(1, R"("extra":{"nested":[1]},)");
      unusual.push_back(std::move(line));
    }
    EXPECT_EQ(Pieces(unusual), Pieces(row.lines));
  }
}

// What the agent does besides answering comes as its own kind, in order:
// reasoning as it streams, one line per tool it runs (named by whichever of
// the call's two lines arrives first), and the result's counts with the
// cache tokens.
TEST(AgentLines, ReasoningToolsAndUsageComeAsTheirOwnKinds) {
  const std::string toolWithoutStart =
      R"({"type":"tool_call","subtype":"completed","call_id":"c9","tool_call":)"
      R"({"grepToolCall":{"args":{"pattern":"TODO","path":"src"},"result":{"success":{}}}},)"
      R"("timestamp_ms":1767366000009})";
  const std::string unnamed =
      R"({"type":"tool_call","subtype":"started","tool_call":{"shellToolCall":)"
      R"({"args":{"command":"ls -la\nrm -rf /"}}},"timestamp_ms":1767366000010})";
  const std::string unnamedEnd =
      R"({"type":"tool_call","subtype":"completed","tool_call":{"shellToolCall":)"
      R"({"args":{"command":"ls -la"},"result":{"success":{"stdout":"secret"}}}}})";
  const std::string result =
      R"({"type":"result","subtype":"success","is_error":false,"usage":{"inputTokens":120,)"
      R"("outputTokens":30,"cacheReadTokens":4000,"cacheWriteTokens":512}})";
  const std::vector<std::string> in = {lines::Init(),
                                       lines::Thinking("The user wants"),
                                       lines::Thinking(" a file."),
                                       lines::ThinkingDone(),
                                       lines::Delta("Reading."),
                                       lines::ToolStarted(1),
                                       lines::ToolCompleted(1),
                                       toolWithoutStart,
                                       unnamed,
                                       unnamedEnd,
                                       lines::Delta("Done."),
                                       result};
  StreamParser parser;
  std::vector<std::string> got;
  std::optional<CursorUsage> usage;
  for (const std::string& line : in) {
    const ItemResult r = parser.Read(line);
    ASSERT_FALSE(r.Error) << r.Error.message();
    if (r.Text) got.push_back("text: " + *r.Text);
    if (r.Thinking) got.push_back("thinking: " + *r.Thinking);
    if (r.Activity) got.push_back("activity: " + *r.Activity);
    if (r.Done) usage = r.Usage;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"thinking: The user wants", "thinking:  a file.",
                                           "text: Reading.", "activity: read README.md",
                                           R"(activity: grep "TODO")",
                                           "activity: shell ls -la rm -rf /", "text: \n\nDone."}));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->InputTokens, 120);
  EXPECT_EQ(usage->OutputTokens, 30);
  EXPECT_EQ(usage->CacheReadTokens, 4000);
  EXPECT_EQ(usage->CacheWriteTokens, 512);
}

}  // namespace
}  // namespace quorvane::converter
