#include "chat/toolcalls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "base/quote.h"
#include "base/utf8.h"

namespace quorvane::chat {
namespace {

ToolSet Tools(ToolChoice choice = ToolChoice::Auto, bool parallel = true) {
  ToolSet t;
  t.Tools = {{"get_weather", "", ""},
             {"read_file", "", ""},
             {"we\"ird\nname", "", ""},
             {"m\xc3\xa9t\xc3\xa9o", "", ""}};
  t.Choice = choice;
  t.Parallel = parallel;
  return t;
}

std::string Block(std::string_view name, std::string_view args) {
  return "<tool_use name=\"" + std::string(name) + "\">\n" + std::string(args) + "\n</tool_use>";
}

struct Want {
  std::string text;
  std::vector<AgentToolCall> calls;
};

void ExpectSplit(const SplitReply& got, const Want& want) {
  EXPECT_EQ(got.Text, want.text);
  ASSERT_EQ(got.Calls.size(), want.calls.size());
  for (std::size_t i = 0; i < want.calls.size(); ++i) {
    EXPECT_EQ(got.Calls[i].Name, want.calls[i].Name) << "call " << i;
    EXPECT_EQ(got.Calls[i].Arguments, want.calls[i].Arguments) << "call " << i;
  }
}

// Feeds the reply in the given pieces and joins what comes out.
SplitReply Stream(const ToolSet& tools, const std::vector<std::string>& pieces,
                  std::vector<ReplyEvent>* eventsOut = nullptr) {
  ToolCallSplitter s(tools);
  std::vector<ReplyEvent> events;
  for (const std::string& p : pieces) s.Feed(p, events);
  s.Finish(events);
  SplitReply out;
  for (const ReplyEvent& e : events) {
    if (e.IsCall) {
      out.Calls.push_back(e.Call);
    } else {
      out.Text += e.Text;
    }
  }
  if (eventsOut) *eventsOut = std::move(events);
  return out;
}

bool WholeUtf8(std::string_view s) {
  while (!s.empty()) {
    char32_t r;
    std::size_t n = base::DecodeUTF8(s, r);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

struct Case {
  const char* name;
  std::string reply;
  Want want;
  ToolSet tools = Tools();
};

std::vector<Case> Cases() {
  const std::string paris = Block("get_weather", R"({"city": "Paris"})");
  const std::string readme = Block("read_file", R"({"path":"README.md"})");
  const AgentToolCall parisCall{"get_weather", R"({"city":"Paris"})"};
  const AgentToolCall readmeCall{"read_file", R"({"path":"README.md"})"};
  return {
      {"plain text keeps every byte", "Hello\n\n  world  \n", {"Hello\n\n  world  \n", {}}},
      {"one call and nothing else", paris, {"", {parisCall}}},
      {"text before and after a call",
       "Let me check.\n" + paris + "\nDone.",
       {"Let me check.\nDone.", {parisCall}}},
      {"two calls separated by white space",
       paris + "\n\n" + readme + "\n",
       {"", {parisCall, readmeCall}}},
      {"id before the name",
       "<tool_use id=\"toolu_1\" name=\"get_weather\">\n{}\n</tool_use>",
       {"", {{"get_weather", "{}"}}}},
      {"id after the name",
       "<tool_use name=\"get_weather\" id=\"x\">\n{}\n</tool_use>",
       {"", {{"get_weather", "{}"}}}},
      {"white space around the arguments, on one line",
       "<tool_use name=\"get_weather\">  {\"city\":\"Paris\"}\t</tool_use>",
       {"", {parisCall}}},
      {"escaped name", Block(R"(we\"ird\nname)", "{}"), {"", {{"we\"ird\nname", "{}"}}}},
      {"non-ASCII name written as is and as \\u escapes",
       Block("m\xc3\xa9t\xc3\xa9o", "{}") + Block(R"(m\u00e9t\u00e9o)", "{}"),
       {"", {{"m\xc3\xa9t\xc3\xa9o", "{}"}, {"m\xc3\xa9t\xc3\xa9o", "{}"}}}},
      {"arguments re-encoded: order kept, first of a repeated name, tags escaped",
       Block("get_weather", R"({ "b" : 1, "a" : "</tool_use>", "b" : 2, "n": [1.50, null] })"),
       {"", {{"get_weather", R"({"b":1,"a":"\u003c/tool_use\u003e","n":[1.50,null]})"}}}},
      {"fence holding only calls goes with them",
       "Calling.\n```xml\n" + paris + "\n" + readme + "\n```\n",
       {"Calling.", {parisCall, readmeCall}}},
      {"fence of code stays text",
       "Try:\n```python\nprint('<tool_use')\n```\nok",
       {"Try:\n```python\nprint('<tool_use')\n```\nok", {}}},
      {"unknown name stays text",
       Block("launch_rockets", "{}"),
       {Block("launch_rockets", "{}"), {}}},
      {"broken JSON stays text",
       Block("get_weather", R"({"city": })"),
       {Block("get_weather", R"({"city": })"), {}}},
      {"arguments that are not an object stay text",
       Block("get_weather", R"(["Paris"])"),
       {Block("get_weather", R"(["Paris"])"), {}}},
      {"unclosed block stays text",
       "Hm.\n<tool_use name=\"get_weather\">\n{\"city\":\"Paris\"}",
       {"Hm.\n<tool_use name=\"get_weather\">\n{\"city\":\"Paris\"}", {}}},
      {"wrong closing tag stays text",
       "<tool_use name=\"get_weather\">\n{}\n</tool_us>",
       {"<tool_use name=\"get_weather\">\n{}\n</tool_us>", {}}},
      {"a tag over two lines stays text",
       "<tool_use\nname=\"get_weather\">\n{}\n</tool_use>",
       {"<tool_use\nname=\"get_weather\">\n{}\n</tool_use>", {}}},
      {"a name given twice stays text",
       "<tool_use name=\"get_weather\" name=\"read_file\">\n{}\n</tool_use>",
       {"<tool_use name=\"get_weather\" name=\"read_file\">\n{}\n</tool_use>", {}}},
      {"an unquoted name stays text",
       "<tool_use name=get_weather>\n{}\n</tool_use>",
       {"<tool_use name=get_weather>\n{}\n</tool_use>", {}}},
      {"other tags and comparisons are text",
       "a < b, <b>bold</b> and <tool_user>",
       {"a < b, <b>bold</b> and <tool_user>", {}}},
      {"arguments nested too deep stay text",
       Block("get_weather", std::string(40, '{') + "\"a\":" + std::string(30, '[') + "1" +
                                std::string(30, ']') + std::string(40, '}')),
       {Block("get_weather", std::string(40, '{') + "\"a\":" + std::string(30, '[') + "1" +
                                 std::string(30, ']') + std::string(40, '}')),
        {}}},
      {"a broken block, then a good one",
       Block("get_weather", "{oops}") + "\n" + paris,
       {Block("get_weather", "{oops}"), {parisCall}}},
      {"tool choice none: every block is text", paris, {paris, {}}, Tools(ToolChoice::None)},
      {"no tools declared: every block is text", paris, {paris, {}}, ToolSet{}},
      {"parallel calls off: the second block is text",
       paris + "\n" + readme,
       {"\n" + readme, {parisCall}},
       Tools(ToolChoice::Auto, false)},
      {"parallel calls off: a fence of two is judged block by block",
       "```\n" + paris + "\n" + readme + "\n```",
       {"```\n" + readme + "\n```", {parisCall}},
       Tools(ToolChoice::Auto, false)},
  };
}

TEST(ToolCallSplitTest, WholeRepliesAndEveryWayOfFeedingThem) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ExpectSplit(SplitToolCalls(c.reply, c.tools), c.want);
    // One byte at a time: a tag split anywhere, also inside a character.
    std::vector<std::string> bytes;
    for (char ch : c.reply) bytes.emplace_back(1, ch);
    std::vector<ReplyEvent> events;
    ExpectSplit(Stream(c.tools, bytes, &events), c.want);
    for (const ReplyEvent& e : events) {
      if (!e.IsCall) {
        EXPECT_TRUE(WholeUtf8(e.Text)) << "split character in " << e.Text;
      }
    }
  }
}

TEST(ToolCallSplitTest, EverySplitOfATwoCallReplyGivesTheSameResult) {
  const std::string reply = "Checking the m\xc3\xa9t\xc3\xa9o \xe2\x98\x80.\n```json\n" +
                            Block("get_weather", R"({"city":"Paris"})") + "\n```\n" +
                            Block(R"(m\u00e9t\u00e9o)", R"({"q":"a<b"})") + "\nBack soon.\n";
  const Want want{
      "Checking the m\xc3\xa9t\xc3\xa9o \xe2\x98\x80.\nBack soon.",
      {{"get_weather", R"({"city":"Paris"})"}, {"m\xc3\xa9t\xc3\xa9o", R"({"q":"a\u003cb"})"}}};
  const ToolSet tools = Tools();
  for (std::size_t i = 0; i <= reply.size(); ++i) {
    for (std::size_t j = i; j <= reply.size(); j += 7) {
      SCOPED_TRACE("split at " + std::to_string(i) + " and " + std::to_string(j));
      std::vector<ReplyEvent> events;
      ExpectSplit(
          Stream(tools, {reply.substr(0, i), reply.substr(i, j - i), reply.substr(j)}, &events),
          want);
      for (const ReplyEvent& e : events) {
        if (!e.IsCall) {
          EXPECT_TRUE(WholeUtf8(e.Text));
        }
      }
      if (HasFailure()) return;
    }
  }
}

TEST(ToolCallSplitTest, HoldsBackOnlyWhatCouldStillStartABlock) {
  struct Step {
    std::string piece;
    std::string out;  // text handed out by this piece
  };
  struct Flow {
    const char* name;
    std::vector<Step> steps;
  };
  const Flow flows[] = {
      {"text goes out at once", {{"Hello", "Hello"}, {", world.", ", world."}}},
      {"a '<' waits for the next byte", {{"a <", "a"}, {"b", " <b"}}},
      {"the start of the tag waits until it differs",
       {{"x <tool_u", "x"}, {"sed>", " <tool_used>"}}},
      {"white space at the end waits for what follows", {{"one \n", "one"}, {"two", " \ntwo"}}},
      {"an unknown name is text as soon as the tag closes",
       {{"<tool_use name=\"nope\"", ""}, {">\n{", "<tool_use name=\"nope\">\n{"}}},
      {"backticks at the start of a line wait for their first line",
       {{"Code:\n``", "Code:"}, {"`c\n", ""}, {"int x;", "\n```c\nint x;"}}},
      {"backticks inside a line are text", {{"use `x`", "use `x`"}}},
      {"half a character waits for the rest", {{"caf\xc3", "caf"}, {"\xa9!", "\xc3\xa9!"}}},
  };
  const ToolSet tools = Tools();
  for (const Flow& f : flows) {
    SCOPED_TRACE(f.name);
    ToolCallSplitter s(tools);
    for (const Step& step : f.steps) {
      std::vector<ReplyEvent> events;
      s.Feed(step.piece, events);
      std::string text;
      for (const ReplyEvent& e : events) {
        ASSERT_FALSE(e.IsCall);
        text += e.Text;
      }
      EXPECT_EQ(text, step.out) << "after " << step.piece;
    }
  }
}

TEST(ToolCallSplitTest, AnOversizeBlockIsTextAndIsNotHeldPastTheLimit) {
  const ToolSet tools = Tools();
  const std::string big = "{\"data\":\"" + std::string(kMaxCallBlockBytes, 'x') + "\"}";
  ExpectSplit(SplitToolCalls(Block("get_weather", big), tools), {Block("get_weather", big), {}});

  // Fed in pieces, the held text is handed out once it passes the limit,
  // without waiting for the end of the reply.
  ToolCallSplitter s(tools);
  std::vector<ReplyEvent> events;
  s.Feed("<tool_use name=\"get_weather\">\n{\"data\":\"", events);
  const std::string chunk(64 * 1024, 'y');
  std::size_t fed = 0;
  while (events.empty() && fed <= 2 * kMaxCallBlockBytes) {
    s.Feed(chunk, events);
    fed += chunk.size();
  }
  ASSERT_FALSE(events.empty());
  EXPECT_FALSE(events[0].IsCall);
  EXPECT_LE(fed, kMaxCallBlockBytes + chunk.size());
}

// Held white space is bounded as a block is: past the limit it goes out as
// text; and a call after white space fed a byte at a time still reads.
TEST(ToolCallSplitTest, HeldWhiteSpaceIsBoundedAndStillLaysOutACall) {
  const ToolSet tools = Tools();
  ToolCallSplitter s(tools);
  std::vector<ReplyEvent> events;
  s.Feed("Text.", events);
  auto text = [&] {
    std::size_t n = 0;
    for (const ReplyEvent& e : events) n += e.Text.size();
    return n;
  };
  const std::string chunk(64 * 1024, ' ');
  std::size_t fed = 0;
  while (text() <= 5 && fed <= 2 * kMaxCallBlockBytes) {
    s.Feed(chunk, events);
    fed += chunk.size();
  }
  EXPECT_GT(text(), kMaxCallBlockBytes) << "the held white space went out as text";
  EXPECT_LE(fed, kMaxCallBlockBytes + chunk.size());

  ToolCallSplitter again(tools);
  std::vector<ReplyEvent> out;
  again.Feed("Checking.", out);
  for (int i = 0; i < 1000; ++i) again.Feed(i % 2 ? "\n" : " ", out);
  again.Feed(Block("get_weather", R"({"city":"Paris"})"), out);
  again.Finish(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Text, "Checking.");
  EXPECT_TRUE(out[1].IsCall);
}

// The splitter's cost grows with the text, white space included: 400,000
// one-byte pieces of white space take about as long as as many letters
// (side by side, a generous factor apart; held white space that was
// looked at again on every piece took thousands of times as long).
TEST(ToolCallSplitTest, WhiteSpaceFedAByteAtATimeCostsWhatLettersCost) {
  const ToolSet tools = Tools();
  auto run = [&](char c) {
    const auto start = std::chrono::steady_clock::now();
    ToolCallSplitter s(tools);
    std::vector<ReplyEvent> events;
    const std::string piece(1, c);
    for (int i = 0; i < 400000; ++i) {
      s.Feed(piece, events);
      events.clear();
    }
    s.Finish(events);
    return std::chrono::steady_clock::now() - start;
  };
  auto best = [&](char c) {
    auto d = run(c);
    for (int i = 0; i < 2; ++i) d = std::min(d, run(c));
    return d;
  };
  const auto letters = best('x');
  const auto spaces = best(' ');
  EXPECT_LT(spaces, 20 * letters + std::chrono::milliseconds(50))
      << std::chrono::duration<double, std::milli>(spaces).count() << " ms against "
      << std::chrono::duration<double, std::milli>(letters).count() << " ms";
}

// Replies made of random pieces rich in what the splitter looks at: any way
// of feeding one gives what the whole gives, and a reply without calls
// comes out byte for byte.
TEST(ToolCallSplitTest, RandomRepliesSplitAnywhereAgreeWithTheWhole) {
  const std::vector<std::string> parts = {"<",
                                          "<tool_use",
                                          " name=\"get_weather\"",
                                          " name=\"nope\"",
                                          " id=\"x\"",
                                          ">",
                                          "\n",
                                          " ",
                                          "{",
                                          "}",
                                          "\"city\":\"Paris\"",
                                          "\"",
                                          "</tool_use>",
                                          "```",
                                          "```xml\n",
                                          "text",
                                          "\xc3\xa9",
                                          "[",
                                          "]",
                                          "\\",
                                          Block("get_weather", "{}"),
                                          Block("read_file", R"({"a":[1]})")};
  const ToolSet tools = Tools();
  std::mt19937 rng(20261222);
  for (int round = 0; round < 3000; ++round) {
    std::string reply;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) reply += parts[rng() % parts.size()];
    const SplitReply whole = SplitToolCalls(reply, tools);
    if (whole.Calls.empty()) {
      ASSERT_EQ(whole.Text, reply);
    }
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < reply.size();) {
      const std::size_t len = 1 + rng() % 6;
      pieces.push_back(reply.substr(at, len));
      at += len;
    }
    SCOPED_TRACE(reply);
    ExpectSplit(Stream(tools, pieces), {whole.Text, whole.Calls});
    if (HasFailure()) return;
  }
}

TEST(ToolCallSplitTest, UnquoteReadsWhatQuoteWrites) {
  struct Q {
    std::string quoted;
    std::optional<std::string> want;
  };
  const Q cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"("\a\b\f\n\r\t\v")", "\a\b\f\n\r\t\v"},
      {R"("\x7f\xff")", "\x7f\xff"},
      {R"("\u00e9\U0001f600")", "\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("")", ""},
      {R"("\q")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {R"("a"b")", std::nullopt},
      {R"("ends in \")", std::nullopt},
      {"unquoted", std::nullopt},
  };
  for (const Q& q : cases) EXPECT_EQ(UnquoteAttr(q.quoted), q.want) << q.quoted;
  // And every name the prompt quotes reads back as it was.
  for (std::string name :
       {"get_weather", "we\"ird\\\nname\t", "\x01\x7f\xff\xc3",
        "nbsp\xc2\xa0 zwsp\xe2\x80\x8b emoji\xf0\x9f\x98\x80 \xc3\xa9t\xc3\xa9"}) {
    EXPECT_EQ(UnquoteAttr(base::Quote(name)), name) << base::Quote(name);
  }
}

}  // namespace
}  // namespace quorvane::chat
