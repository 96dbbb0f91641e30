// The stand-in agent CLI answers the command lines the CLI transport runs, in
// the forms the transport reads, and follows the directives tests give it.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "support/fake_agent_record.h"
#include "support/paths.h"

extern char** environ;

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;
using base::Error;
using ::testing::HasSubstr;
namespace json = base::json;

// Environment of the service with some variables set (value) or removed (nullopt).
std::vector<std::string> EnvWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  // Names listed in changes are skipped here whatever their new value is. A removed variable
  // therefore stays absent, and a replaced one is not left in the list twice, once with the old
  // value and once with the new.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The outcome of a finished run. exit is false and its message empty after status 0; otherwise the
// message reads like "exit status 3" or, when the context ended the process, "signal: killed".
struct AgentRun {
  std::string out, err;
  Error exit;
  std::vector<std::string> lines;  // out split at '\n' (the last line end dropped)
};

// Blocks until the process has ended, so a directive or mode that hangs needs a ctx that expires.
// A failed exit is handed back in the result and not reported here, because many cases expect one.
AgentRun RunAgent(std::vector<std::string> args,
                  const std::map<std::string, std::optional<std::string>>& env = {},
                  const Context& ctx = Context::Background(), std::string dir = "") {
  base::ProcessOptions o;
  o.program = FakeAgentPath();
  o.args = std::move(args);
  o.env = EnvWith(env);
  o.dir = std::move(dir);
  auto [output, err] = base::RunCollect(ctx, o, false);
  AgentRun r{output.out, output.err, err, {}};
  std::string_view rest = r.out;
  // Splits without losing blank lines: "a\n\nb\n" gives "a", "" and "b", and empty output gives no
  // lines at all. A carriage return before the line feed stays in the line, which the CRLF case
  // relies on.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    r.lines.emplace_back(rest.substr(0, nl));
    // An unterminated tail has just been stored whole. Without this break, npos + 1 would wrap to
    // 0, nothing would be removed from rest and the loop would never end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return r;
}

std::vector<std::string> StreamArgs(const std::string& prompt) {
  return {"--print",         "--mode",      "ask", "--stream-partial-output",
          "--output-format", "stream-json", prompt};
}

std::vector<std::string> TextArgs(const std::string& prompt) {
  return {"--print", "--mode", "ask", "--output-format", "text", prompt};
}

// What one stream-json line says, as far as the tests look.
struct Line {
  std::string type, text, result;
  bool is_error = false, has_usage = false;
  std::int64_t in = 0, out = 0;
};

// Fields that a line lacks keep their defaults, so one decoder serves system, user, assistant and
// result lines. A line that is not JSON is reported with EXPECT, since ASSERT cannot be used in a
// function that returns a value, and comes back as an empty Line whose type matches nothing.
Line Decode(const std::string& raw) {
  auto doc = json::ParseWhole(raw);
  EXPECT_TRUE(doc) << raw;
  Line l;
  if (!doc) return l;
  const json::Node& r = doc->root();
  if (const auto* t = r.Find("type")) l.type = t->str();
  if (const auto* m = r.Find("message")) {
    if (const auto* c = m->Find("content")) {
      // A message may hold several content items; their texts are joined in order, and items
      // without text add nothing.
      for (const auto& item : c->items()) {
        if (const auto* t = item.Find("text")) l.text += t->str();
      }
    }
  }
  if (const auto* res = r.Find("result")) l.result = res->str();
  if (const auto* e = r.Find("is_error")) l.is_error = e->boolean();
  if (const auto* u = r.Find("usage")) {
    l.has_usage = true;
    l.in = *u->Find("inputTokens")->AsInt64();
    l.out = *u->Find("outputTokens")->AsInt64();
  }
  return l;
}

// Gives one entry per assistant line, in output order and unjoined, so that tests can see where
// the pieces were cut. In cumulative mode the entries overlap, and a final repeat of the full text
// counts as an entry of its own.
std::vector<std::string> AssistantTexts(const AgentRun& r) {
  std::vector<std::string> texts;
  for (const auto& raw : r.lines) {
    Line l = Decode(raw);
    if (l.type == "assistant") texts.push_back(l.text);
  }
  return texts;
}

TEST(FakeAgentCliTest, StreamJSONFollowsDirectives) {
  using V = std::vector<std::string>;
  enum class End { Success, Error, None };
  struct Case {
    const char* name;
    std::string prompt;
    V want_texts;
    End want_end;
    std::string want_result;  // "result" text of the last line
    std::string want_exit;
  };
  const std::string hello = "Hello from the stand-in agent.";
  const Case cases[] = {
      {"unscripted", "user: hi", {hello}, End::Success, hello, ""},
      {"incremental pieces",
       "[[fake: reply=Hello world; pieces=3]]",
       {"Hel", "lo w", "orld"},
       End::Success,
       "Hello world",
       ""},
      {"cumulative pieces with final repeat",
       "[[fake: reply=Hello world; pieces=3; mode=cumulative; final_full]]",
       {"Hel", "Hello w", "Hello world", "Hello world"},
       End::Success,
       "Hello world",
       ""},
      {"pieces never split UTF-8",
       "[[fake: reply=\u00e9\u00e9\u00e9; pieces=2]]",
       {"\u00e9\u00e9", "\u00e9"},
       End::Success,
       "\u00e9\u00e9\u00e9",
       ""},
      {"escapes in values",
       "[[fake: reply=a\\;b\\nc\\]\\]\\s]]",
       {"a;b\nc]] "},
       End::Success,
       "a;b\nc]] ",
       ""},
      {"error result with text",
       "[[fake: reply=partial; end=error; error_text=quota exceeded]]",
       {"partial"},
       End::Error,
       "quota exceeded",
       ""},
      {"error result without text", "[[fake: error]]", {hello}, End::Error, "", ""},
      {"no result line", "[[fake: reply=x; end=none]]", {"x"}, End::None, "", ""},
      {"exit status after output",
       "[[fake: reply=two; pieces=2; exit=3; end=none]]",
       {"t", "wo"},
       End::None,
       "",
       "exit status 3"},
      {"echo",
       "user: repeat me [[fake: echo]]",
       {"user: repeat me [[fake: echo]]"},
       End::Success,
       "user: repeat me [[fake: echo]]",
       ""},
      {"later block wins",
       "[[fake: reply=first]] then [[fake: reply=second]]",
       {"second"},
       End::Success,
       "second",
       ""},
      {"markers of the real shape dropped",
       "[[fake: reply=a{tool}b{cut}c; pieces=2]]",
       {"a", "bc"},
       End::Success,
       "abc",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun r = RunAgent(StreamArgs(c.prompt));
    EXPECT_EQ(r.exit.message(), c.want_exit);
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(Decode(r.lines[0]).type, "system");
    EXPECT_EQ(Decode(r.lines[1]).type, "user");
    EXPECT_EQ(Decode(r.lines[1]).text, c.prompt);
    EXPECT_EQ(AssistantTexts(r), c.want_texts);
    Line last = Decode(r.lines.back());
    if (c.want_end == End::None) {
      EXPECT_NE(last.type, "result");
      continue;
    }
    ASSERT_EQ(last.type, "result");
    EXPECT_EQ(last.is_error, c.want_end == End::Error);
    EXPECT_EQ(last.result, c.want_result);
    EXPECT_FALSE(last.has_usage) << "the plain shape reports no counts unless asked";
  }
}

TEST(FakeAgentCliTest, UsageIsReportedWhereTheScriptOrTheRealShapeAsks) {
  struct Case {
    const char* prompt;
    bool has;
    std::int64_t in, out;
  };
  const Case cases[] = {
      {"[[fake: usage=5,7]]", true, 5, 7},
      {"[[fake: usage=5,7,100,3]]", true, 5, 7},
      {"[[fake: shape=real; usage=none]]", false, 0, 0},
      {"[[fake: shape=real; reply=abcdefgh]]", true, 9, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    AgentRun r = RunAgent(StreamArgs(c.prompt));
    ASSERT_FALSE(r.lines.empty());
    Line last = Decode(r.lines.back());
    ASSERT_EQ(last.type, "result");
    EXPECT_EQ(last.has_usage, c.has);
    if (!c.has) continue;
    EXPECT_EQ(last.in, c.in);
    EXPECT_EQ(last.out, c.out);
  }
}

// Checks the raw lines and not just decoded fields, because padding, blank lines, carriage returns
// and exact lengths are lost once a line has been parsed.
TEST(FakeAgentCliTest, LineShapes) {
  struct Case {
    const char* name;
    std::string directives;
    std::function<void(const AgentRun&)> check;
  };
  const Case cases[] = {
      {"line of exactly N bytes, valid JSON", "bigline=70000",
       [](const AgentRun& r) {
         ASSERT_GE(r.lines.size(), 2u);
         // The result line closes the output, so the big line is the one before it. Its 70000
         // bytes count the whole JSON line without the line feed, not just the text inside.
         const std::string& big = r.lines[r.lines.size() - 2];
         EXPECT_EQ(big.size(), 70000u);
         EXPECT_EQ(Decode(big).type, "assistant");
       }},
      {"noise and blank lines", "noise=2; blank=2",
       [](const AgentRun& r) {
         ASSERT_GE(r.lines.size(), 6u);
         EXPECT_FALSE(json::ParseWhole(r.lines[2]));
         EXPECT_FALSE(json::ParseWhole(r.lines[3]));
         EXPECT_EQ(r.lines[4], "");
         EXPECT_FALSE(r.lines[5].empty());
         EXPECT_EQ(r.lines[5].find_first_not_of(" \t"), std::string::npos);
       }},
      {"padded JSON lines", "pad",
       [](const AgentRun& r) {
         for (const auto& l : r.lines) {
           EXPECT_EQ(l.front(), ' ');
           EXPECT_TRUE(l.back() == ' ' || l.back() == '\t');
           EXPECT_TRUE(json::ParseWhole(l)) << l;  // surrounding white space only
         }
       }},
      {"CRLF line ends", "crlf",
       [](const AgentRun& r) {
         ASSERT_FALSE(r.lines.empty());
         // RunAgent splits at the line feed alone, so the carriage return is still the last
         // character of a line here.
         for (const auto& l : r.lines) EXPECT_EQ(l.back(), '\r');
       }},
      {"stderr text", "stderr=something odd; exit=5",
       [](const AgentRun& r) {
         EXPECT_EQ(r.err, "something odd\n");
         EXPECT_EQ(r.exit.ExitCode(), 5);
       }},
      {"bad directive", "pieces=zero",
       [](const AgentRun& r) {
         EXPECT_EQ(r.exit.message(), "exit status 2");
         EXPECT_THAT(r.err, HasSubstr("bad value \"zero\" for pieces"));
         // Empty output shows that the directives are checked before the first line is written; a
         // late check would leave the system and user lines behind.
         EXPECT_EQ(r.out, "");
       }},
      {"unknown directive key", "replly=x",
       [](const AgentRun& r) {
         // An unknown key ends the run instead of being skipped, so a misspelt directive in a test
         // cannot pass unnoticed.
         EXPECT_EQ(r.exit.message(), "exit status 2");
         EXPECT_THAT(r.err, HasSubstr("unknown directive key \"replly\""));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plain text before the block shows that directives are found inside a prompt and need not
    // start it.
    c.check(RunAgent(StreamArgs("q [[fake: " + c.directives + "]]")));
  }
}

TEST(FakeAgentCliTest, FloodWritesManyLinesFast) {
  // Has to equal the number in the flood directive below.
  const int n = 20000;
  auto t0 = Clock::now();
  AgentRun r = RunAgent(StreamArgs("[[fake: flood=20000]]"));
  auto elapsed = Clock::now() - t0;
  ASSERT_FALSE(r.exit) << r.exit.message();
  std::vector<std::string> texts = AssistantTexts(r);
  // An ASSERT, because the index 12345 used below must exist.
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(texts[0], "0");
  // Each flood line carries the last digit of its number: 12345 % 10 is 5.
  EXPECT_EQ(texts[12345], "5");
  Line last = Decode(r.lines.back());
  EXPECT_EQ(last.type, "result");
  // The result joins the texts of the flood, one digit per line, so its length equals the line
  // count.
  EXPECT_EQ(last.result.size(), static_cast<std::size_t>(n));
  // The time is put in the test report as a property and compared with nothing, so a slow machine
  // does not fail the test.
  RecordProperty(
      "flood_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

TEST(FakeAgentCliTest, DelaySlowsEveryLine) {
  // Taken before the process starts. Start-up time can only add to the measured span, so the lower
  // bound of 360 ms holds on a slow machine too.
  auto t0 = Clock::now();
  AgentRun r = RunAgent(StreamArgs("[[fake: reply=abc; pieces=3; delay=60]]"));
  // init, user, three pieces, result: six delayed lines.
  EXPECT_GE(Clock::now() - t0, 6 * 60ms);
  EXPECT_EQ(AssistantTexts(r), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(FakeAgentCliTest, TextOutput) {
  struct Case {
    const char* name;
    std::string prompt;
    std::string want_out, want_err, want_exit;
  };
  const Case cases[] = {
      {"unscripted", "hi", "Hello from the stand-in agent.\n", "", ""},
      {"scripted reply in pieces", "[[fake: reply=whole answer; pieces=4]]", "whole answer\n", "",
       ""},
      {"error result", "[[fake: error=model unavailable]]", "Hello from the stand-in agent.\n",
       "model unavailable\n", "exit status 1"},
      {"exit with message", "[[fake: reply=; exit=4; stderr=went wrong]]", "\n", "went wrong\n",
       "exit status 4"},
      {"exit with default message", "[[fake: exit=7]]", "Hello from the stand-in agent.\n",
       "fake agent: exiting with status 7\n", "exit status 7"},
      {"real shape: the text after the last tool call",
       "[[fake: shape=real; reply=Looking.{tool}Still.{tool}Found{cut} it.; pieces=3]]",
       "Found it.\n", "", ""},
      {"real shape without tool calls: the whole reply", "[[fake: shape=real; reply=a{cut}b]]",
       "ab\n", "", ""},
      {"plain shape: the markers dropped", "[[fake: reply=Looking.{tool}Found{cut} it.]]",
       "Looking.Found it.\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun r = RunAgent(TextArgs(c.prompt));
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(r.exit.message(), c.want_exit);
  }
}

// The variables that would change how the stand-in answers, removed so that
// a test's own directives are all that counts.
const std::map<std::string, std::optional<std::string>> kNoAgentDefaults = {
    {"FAKE_AGENT_DIRECTIVES", std::nullopt},
    {"FAKE_AGENT_ACP_SCRIPT", std::nullopt},
    {"FAKE_AGENT_ACP_RECORD", std::nullopt},
};

// A tool result as the service writes it into the prompt.
std::string ResultBlock(const std::string& quoted_id, const std::string& body,
                        bool is_error = false) {
  return "<tool_result tool_use_id=\"" + quoted_id + "\"" + (is_error ? " is_error=\"true\"" : "") +
         ">\n" + body + "\n</tool_result>\n";
}

// Written out by hand, so that a fault in the stand-in's rendering shows.
const std::string kWeatherCall =
    "<tool_use name=\"get_weather\">\n{\"city\":\"Paris\"}\n</tool_use>";
// Scripts both halves of a tool exchange. While the prompt holds no result block the answer is the
// call; once it does, the answer is result_reply, with {result} replaced by the body of the last
// result and {results} by their number.
const std::string kWeatherDirectives =
    R"([[fake: call=get_weather {"city":"Paris"}; result_reply=It is {result} in Paris ({results} results).]])";
// An earlier turn of the conversation as the service repeats it.
const std::string kEarlierCall =
    "\n<tool_use id=\"c1\" name=\"get_weather\">\n{\"city\":\"Paris\"}\n</tool_use>\n";

struct ToolCase {
  const char* name;
  std::string prompt;
  std::string want;  // the whole answer
};

// Shared by both transports: what the answer is, whatever the pieces.
const std::vector<ToolCase>& SharedToolCases() {
  // Built on the first call, while a test is running, so the namespace-scope strings it joins
  // already have their values. It lives until the program ends, which keeps the returned reference
  // valid.
  static const std::vector<ToolCase> cases = {
      {"one call", R"([[fake: call=get_weather {"city":"Paris"}]])", kWeatherCall},
      {"result reply with the last of two results",
       kWeatherDirectives + kEarlierCall + ResultBlock("c1", "rain") +
           ResultBlock("c2", "18 C\nand sunny"),
       "It is 18 C\nand sunny in Paris (2 results)."},
      {"prose mentioning the tag holds no result",
       kWeatherDirectives +
           "\nTool results come back as <tool_result tool_use_id=\"ID\"> blocks, closed by "
           "</tool_result>.\n" +
           kEarlierCall,
       kWeatherCall},
  };
  return cases;
}

// Joins without a separator, which restores the answer from incremental pieces. Cumulative pieces
// repeat earlier text and would not give the answer this way.
std::string Joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

TEST(FakeAgentCliTest, ToolCallsAndResultReplies) {
  std::vector<ToolCase> cases = SharedToolCases();
  const std::string time_call = "<tool_use name=\"get_time\">\n{\"tz\":\"CET\"}\n</tool_use>";
  const std::vector<ToolCase> more = {
      {"two calls in order",
       R"([[fake: call=get_weather {"city":"Paris"}; call=get_time {"tz":"CET"}]])",
       kWeatherCall + "\n" + time_call},
      {"reply text comes first, whatever the item order",
       R"([[fake: call=get_weather {"city":"Paris"}; reply=Let me check.]])",
       "Let me check.\n" + kWeatherCall},
      {"name quoted with escapes, arguments verbatim",
       R"([[fake: call=a"b\\c\nd {"q":"x\;y","l":[1\]}]])",
       "<tool_use name=\"a\\\"b\\\\c\\nd\">\n{\"q\":\"x;y\",\"l\":[1]}\n</tool_use>"},
      {"name without arguments", "[[fake: call=list_files]]",
       "<tool_use name=\"list_files\">\n{}\n</tool_use>"},
      {"calls of the last block holding a call count",
       "[[fake: call=old; reply=one]] [[fake: call=get_time {\"tz\":\"CET\"}]] [[fake: reply=three]]",
       "three\n" + time_call},
      {"an empty call drops earlier calls", "[[fake: call=old]] [[fake: call=]]",
       "Hello from the stand-in agent."},
      {"result reply replaces the reply text too",
       "[[fake: reply=checking; call=f; result_reply=done: {result}]]" + kEarlierCall +
           ResultBlock("c1", "ok"),
       "done: ok"},
      {"error result with a quoted id counts",
       kWeatherDirectives + kEarlierCall + ResultBlock(R"(call \"1\")", "timeout", true),
       "It is timeout in Paris (1 results)."},
      {"no result yet: the calls", kWeatherDirectives + kEarlierCall, kWeatherCall},
      {"opening tag not followed by a line feed",
       kWeatherDirectives + "<tool_result tool_use_id=\"c1\"> 18 C\n</tool_result>", kWeatherCall},
      {"body not closed on a line of its own",
       kWeatherDirectives + "<tool_result tool_use_id=\"c1\">\n18 C</tool_result>", kWeatherCall},
      {"call blocks in place of {calls}", "[[fake: reply=Calling:\\n{calls}\\nDone.; call=f]]",
       "Calling:\n<tool_use name=\"f\">\n{}\n</tool_use>\nDone."},
      {"{calls} without calls is dropped", "[[fake: reply=a{calls}b]]", "ab"},
      {"substitution is one pass",
       "[[fake: result_reply=got {result} of {results}]]" + ResultBlock("c1", "{results}"),
       "got {results} of 1"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun stream = RunAgent(StreamArgs(c.prompt), kNoAgentDefaults);
    ASSERT_FALSE(stream.exit) << stream.exit.message() << ": " << stream.err;
    EXPECT_EQ(Joined(AssistantTexts(stream)), c.want);
    EXPECT_EQ(Decode(stream.lines.back()).result, c.want);
    AgentRun text = RunAgent(TextArgs(c.prompt), kNoAgentDefaults);
    ASSERT_FALSE(text.exit) << text.exit.message() << ": " << text.err;
    EXPECT_EQ(text.out, c.want + "\n");
  }
}

// Each byte (or each character) alone, as a client's parser of call blocks
// must cope with a split anywhere.
std::vector<std::string> Singles(const std::string& s) {
  std::vector<std::string> out;
  // The string constructor takes a count and a character, so this stores a string of length one. A
  // multi-byte character falls apart into single bytes here, and the caller has to join them
  // again.
  for (char ch : s) out.emplace_back(1, ch);
  return out;
}

TEST(FakeAgentCliTest, PiecesSplitCallBlocksAnywhere) {
  using V = std::vector<std::string>;
  // 34 bytes long, so the first case below asks for 34 pieces and wants one byte in each.
  const std::string ascii = "<tool_use name=\"f\">\n{}\n</tool_use>";
  const std::string accented = "<tool_use name=\"\u00e9\">\n{}\n</tool_use>";
  V accented_pieces = Singles(accented);
  // The two bytes of the e-acute are one piece.
  accented_pieces[16] += accented_pieces[17];
  // The opening tag up to and including the first quote takes 16 bytes, indexes 0 to 15, which
  // puts the two bytes of the letter at 16 and 17. The second was appended to the first above, so
  // its own entry has to go. The prompt asks for 35 pieces, the byte count, yet 34 are wanted,
  // because no piece may end inside the letter.
  accented_pieces.erase(accented_pieces.begin() + 17);
  struct Case {
    const char* name;
    std::string prompt;
    V want;
  };
  // In the last case the result is put in before the cut: ab{result} becomes "abcd", cut at 2, and
  // cumulative mode sends "ab" and then the full "abcd".
  const Case cases[] = {
      {"one byte per piece", "[[fake: call=f; pieces=" + std::to_string(ascii.size()) + "]]",
       Singles(ascii)},
      {"never inside a UTF-8 sequence",
       "[[fake: call=\u00e9; pieces=" + std::to_string(accented.size()) + "]]", accented_pieces},
      {"result reply in cumulative pieces",
       "[[fake: call=f; result_reply=ab{result}; pieces=2; mode=cumulative]]" +
           ResultBlock("c1", "cd"),
       {"ab", "abcd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun r = RunAgent(StreamArgs(c.prompt), kNoAgentDefaults);
    ASSERT_FALSE(r.exit) << r.exit.message() << ": " << r.err;
    EXPECT_EQ(AssistantTexts(r), c.want);
  }
}

// The member at a dotted path ("usage.inputTokens"), or nullptr.
const json::Node* At(const json::Node& n, std::string_view path) {
  const json::Node* at = &n;
  for (std::size_t start = 0; at && start <= path.size();) {
    const std::size_t dot = std::min(path.find('.', start), path.size());
    at = at->FindExact(path.substr(start, dot - start));
    start = dot + 1;
  }
  return at;
}

std::string MemberText(const json::Node& n, std::string_view path) {
  const json::Node* at = At(n, path);
  return at ? at->str() : "<none>";
}

std::int64_t MemberInt(const json::Node& n, std::string_view path) {
  const json::Node* at = At(n, path);
  return at ? at->AsInt64().value_or(-1) : -1;
}

// A line of the real agent's shape, told apart as a client must: an
// assistant line is a delta, the flush before a tool call or the final
// flush by its timestamp_ms and model_call_id alone. The members every line
// of a type must (or must not) carry are checked on the way.
std::string Describe(const std::string& raw, const std::string& session_id) {
  auto doc = json::ParseWhole(raw);
  EXPECT_TRUE(doc) << raw;
  if (!doc) return "not JSON: " + raw;
  const json::Node& r = doc->root();
  const std::string type = MemberText(r, "type"), subtype = MemberText(r, "subtype");
  const json::Node* stamp = r.FindExact("timestamp_ms");
  const json::Node* call = r.FindExact("model_call_id");
  EXPECT_EQ(MemberText(r, "session_id"), session_id) << raw;
  if (stamp) {
    EXPECT_GT(MemberInt(r, "timestamp_ms"), 0) << raw;
  }
  if (type != "assistant") {
    EXPECT_EQ(stamp != nullptr, type == "thinking" || type == "tool_call") << raw;
  }
  if (type == "assistant") {
    std::string text;
    if (const auto* content = At(r, "message.content")) {
      for (const auto& item : content->items()) text += MemberText(item, "text");
    }
    const char* kind = stamp && !call ? "delta" : stamp ? "flush" : call ? "odd" : "final";
    return std::string("assistant ") + kind + (call ? " " + call->str() : "") + ": " + text;
  }
  if (type == "thinking") {
    return "thinking " + subtype + (r.FindExact("text") ? ": " + MemberText(r, "text") : "");
  }
  if (type == "tool_call") {
    const json::Node* result = At(r, "tool_call.readToolCall.result");
    return "tool_call " + subtype + " " + MemberText(r, "call_id") + " " +
           MemberText(r, "model_call_id") + " " +
           MemberText(r, "tool_call.readToolCall.args.path") +
           (result ? " -> " + MemberText(*result, "success.content") : "");
  }
  if (type == "retry") {
    return "retry " + subtype + " " + std::to_string(MemberInt(r, "attempt"));
  }
  if (type == "result") {
    EXPECT_EQ(MemberText(r, "request_id"),
              "req-" + session_id.substr(std::string_view("fake-session-").size()));
    EXPECT_GT(MemberInt(r, "usage.inputTokens"), 0) << raw;
    EXPECT_GT(MemberInt(r, "usage.outputTokens"), 0) << raw;
    EXPECT_EQ(MemberInt(r, "usage.cacheReadTokens"), 0) << raw;
    EXPECT_EQ(MemberInt(r, "usage.cacheWriteTokens"), 0) << raw;
    return "result " + subtype + ": " + MemberText(r, "result");
  }
  return type + (r.FindExact("subtype") ? " " + subtype : "");
}

std::string Delta(const std::string& text) { return "assistant delta: " + text; }
std::string Flush(int n, const std::string& text) {
  return "assistant flush mc-" + std::to_string(n) + ": " + text;
}
std::string Final(const std::string& text) { return "assistant final: " + text; }
std::string Started(int n) {
  return "tool_call started toolu_" + std::to_string(n) + "\nread mc-" + std::to_string(n) +
         " README.md";
}
std::string Completed(int n) {
  return "tool_call completed toolu_" + std::to_string(n) + "\nread mc-" + std::to_string(n) +
         " README.md -> # quorvane\n";
}
std::string Success(const std::string& text) { return "result success: " + text; }

TEST(FakeAgentCliTest, RealShapeStreamsAsTheRealAgent) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string directives;         // after "shape=real; "
    V want;                         // the lines after the init and user lines
    std::string conversation = "";  // after the block
  };
  const std::string looking = "Looking at <README> & co.";
  const std::string cjk = "谢谢！很高兴帮到你。😀";
  const Case cases[] = {
      {"two tool calls end two segments",
       "reply=" + looking + "{tool}Still looking.{tool}Here it is.",
       {Delta(looking), Flush(1, looking), Started(1), Completed(1), Delta("Still looking."),
        Flush(2, "Still looking."), Started(2), Completed(2), Delta("Here it is."),
        Final(looking + "Still looking.Here it is."),
        Success(looking + "Still looking.Here it is.")}},
      {"pieces split each segment",
       "reply=abcd{tool}efgh; pieces=2",
       {Delta("ab"), Delta("cd"), Flush(1, "abcd"), Started(1), Completed(1), Delta("ef"),
        Delta("gh"), Final("abcdefgh"), Success("abcdefgh")}},
      {"cuts split exactly, whatever the pieces",
       "reply=谢{cut}谢！很高兴{cut}帮到你。😀; pieces=5",
       {Delta("谢"), Delta("谢！很高兴"), Delta("帮到你。😀"), Final(cjk), Success(cjk)}},
      {"final flush of the last segment",
       "reply=ab{tool}cd; final_flush=segment",
       {Delta("ab"), Flush(1, "ab"), Started(1), Completed(1), Delta("cd"), Final("cd"),
        Success("abcd")}},
      {"no final flush",
       "reply=ab{tool}cd; final_flush=none",
       {Delta("ab"), Flush(1, "ab"), Started(1), Completed(1), Delta("cd"), Success("abcd")}},
      {"a lost delta, counted over all segments, is still in the flushes",
       "reply=ab{tool}cd; pieces=2; drop_delta=3",
       {Delta("a"), Delta("b"), Flush(1, "ab"), Started(1), Completed(1), Delta("d"), Final("abcd"),
        Success("abcd")}},
      {"thinking in two pieces, never inside a character",
       "thinking=想一想; reply=ok",
       {"thinking delta: 想一", "thinking delta: 想", "thinking completed", Delta("ok"),
        Final("ok"), Success("ok")}},
      {"thinking of one character",
       "thinking=x; reply=ok",
       {"thinking delta: x", "thinking completed", Delta("ok"), Final("ok"), Success("ok")}},
      {"a reconnect inside each tool call",
       "reply=a{tool}b{tool}; reconnect",
       {Delta("a"), Flush(1, "a"), Started(1), "connection reconnecting", "retry starting 1",
        Completed(1), Delta("b"), Flush(2, "b"), Started(2), "connection reconnecting",
        "retry starting 1", Completed(2), Final("ab"), Success("ab")}},
      {"no flush of an empty segment",
       "reply={tool}b; final_flush=segment",
       {Started(1), Completed(1), Delta("b"), Final("b"), Success("b")}},
      {"call blocks in place of {calls}",
       R"(reply=Reading.{tool}Calling:\n{calls}\nDone.; call=get_weather {"city":"Paris"})",
       {Delta("Reading."), Flush(1, "Reading."), Started(1), Completed(1),
        Delta("Calling:\n" + kWeatherCall + "\nDone."),
        Final("Reading.Calling:\n" + kWeatherCall + "\nDone."),
        Success("Reading.Calling:\n" + kWeatherCall + "\nDone.")}},
      {"call blocks after the last segment",
       R"(reply=Reading.{tool}Calling:; call=get_weather {"city":"Paris"})",
       {Delta("Reading."), Flush(1, "Reading."), Started(1), Completed(1),
        Delta("Calling:\n" + kWeatherCall), Final("Reading.Calling:\n" + kWeatherCall),
        Success("Reading.Calling:\n" + kWeatherCall)}},
      {"markers in a tool result are text",
       "result_reply=Got {result}{tool}ok",
       {Delta("Got a{cut}b{tool}c"), Flush(1, "Got a{cut}b{tool}c"), Started(1), Completed(1),
        Delta("ok"), Final("Got a{cut}b{tool}cok"), Success("Got a{cut}b{tool}cok")},
       ResultBlock("c1", "a{cut}b{tool}c")},
      {"error result",
       "reply=partial; error=usage limit",
       {Delta("partial"), Final("partial"), "result error: usage limit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRun r = RunAgent(StreamArgs("[[fake: shape=real; " + c.directives + "]]" + c.conversation),
                          kNoAgentDefaults);
    ASSERT_FALSE(r.exit) << r.exit.message() << ": " << r.err;
    ASSERT_GE(r.lines.size(), 2u);
    auto init = json::ParseWhole(r.lines[0]);
    ASSERT_TRUE(init) << r.lines[0];
    const std::string session_id = MemberText(init->root(), "session_id");
    EXPECT_EQ(Describe(r.lines[0], session_id), "system init");
    EXPECT_EQ(Describe(r.lines[1], session_id), "user");
    V got;
    for (std::size_t i = 2; i < r.lines.size(); ++i)
      got.push_back(Describe(r.lines[i], session_id));
    EXPECT_EQ(got, c.want);
    for (const std::string& line : r.lines) {
      // Characters raw, as the real agent writes them; the prompt's
      // markers only in its echo (and in a tool result, where they are text).
      EXPECT_EQ(line.find("\\u"), std::string::npos) << line;
      if (&line != &r.lines[1] && c.conversation.empty()) {
        EXPECT_EQ(line.find("{tool}"), std::string::npos) << line;
        EXPECT_EQ(line.find("{cut}"), std::string::npos) << line;
      }
    }
  }
}

// One prompt turn of the stand-in in ACP mode, driven over its pipes.
struct AcpTurn {
  std::vector<std::string> chunks;  // text of the agent_message_chunk updates
  std::string outcome;              // the stop reason, or "error: <message>"
};

// Writes a JSON string with its surrounding quotes, so the result can be placed directly after a
// colon. Prompts hold quotes and line feeds, and an unescaped line feed would break a request in
// two, as messages are sent one per line.
std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// Adds one message to the turn, told apart by the field it has: params for an update, result or
// error for a reply. Updates of other kinds are passed over. A failed ASSERT leaves just this
// function, so the caller goes on with the next line.
void TakeLine(const std::string& line, AcpTurn& turn) {
  auto doc = json::ParseWhole(line);
  ASSERT_TRUE(doc) << line;
  const json::Node& msg = doc->root();
  if (const auto* params = msg.Find("params")) {
    const auto* update = params->Find("update");
    if (update && update->Find("sessionUpdate")->str() == "agent_message_chunk") {
      turn.chunks.push_back(update->Find("content")->Find("text")->str());
    }
  } else if (const auto* result = msg.Find("result")) {
    turn.outcome = result->Find("stopReason")->str();
  } else if (const auto* error = msg.Find("error")) {
    turn.outcome = "error: " + error->Find("message")->str();
  }
}

// Sends both requests at once, closes the input and then reads until the output ends. Afterwards
// it expects a clean exit, including for turns that end with an error reply.
AcpTurn RunAcpTurn(const std::string& prompt) {
  base::ProcessOptions o;
  o.program = FakeAgentPath();
  o.args = {"acp"};
  o.env = EnvWith(kNoAgentDefaults);
  o.stdin_mode = base::StdinMode::Pipe;
  o.stdout_mode = base::StdoutMode::Pipe;
  auto p = base::Process::Start(o);
  AcpTurn turn;
  EXPECT_TRUE(p) << p.error().message();
  // A function that returns a value cannot use ASSERT. The empty turn handed back has an empty
  // outcome, which matches no case, so the caller's checks fail as well.
  if (!p) return turn;
  // A stand-in that hangs fails the test instead of holding it.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), 10s);
  (*p)->BindContext(ctx);
  const std::string sid = "sess-" + std::to_string((*p)->pid()) + "-1";
  const std::string in =
      R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":)" +
      Quoted(sid) + R"(,"prompt":[{"type":"text","text":)" + Quoted(prompt) + "}]}}\n";
  EXPECT_TRUE(base::WriteAll((*p)->stdin_pipe().get(), in.data(), in.size()));
  (*p)->stdin_pipe().Close();
  base::LineReader reader((*p)->stdout_pipe().get(), 4096, 1 << 20);
  bool session_reply_seen = false;
  for (;;) {
    auto line = reader.Next(ctx);
    EXPECT_TRUE(line) << line.error().message();
    // Two ways out: a read error, which the line above has already reported, and an empty
    // optional, which marks the normal end of the output.
    if (!line || !*line) break;
    // The first line is the reply to session/new.
    if (!session_reply_seen) {
      session_reply_seen = true;
      continue;
    }
    TakeLine(**line, turn);
  }
  cancel();
  EXPECT_FALSE((*p)->Wait());
  return turn;
}

TEST(FakeAgentAcpTest, ToolCallsAndResultReplies) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string prompt;
    V want_chunks;
    std::string want_outcome = "end_turn";
  };
  std::vector<Case> cases;
  for (const ToolCase& c : SharedToolCases()) cases.push_back({c.name, c.prompt, {c.want}});
  const std::vector<Case> more = {
      {"a call block in pieces",
       "[[fake: call=f; pieces=2]]",
       {"<tool_use name=\"f", "\">\n{}\n</tool_use>"}},
      {"each call after answer text on lines of its own",
       R"([[fake: chunk=Checking.; call=get_weather {"city":"Paris"}; call=f]])",
       {"Checking.", "\n" + kWeatherCall, "\n<tool_use name=\"f\">\n{}\n</tool_use>"}},
      {"result reply in pieces, the other steps dropped",
       "[[fake: chunk=x; call=f; error=boom; result_reply=It is {result}.; pieces=2]]" +
           kEarlierCall + ResultBlock("c1", "rain") + ResultBlock("c2", "18 C"),
       {"It is", " 18 C."}},
      {"without a result the steps run and result_reply does nothing",
       "[[fake: call=f; error=boom; result_reply=It is {result}.]]" + kEarlierCall,
       {"<tool_use name=\"f\">\n{}\n</tool_use>"},
       "error: boom"},
      {"the keys of the real shape are ignored",
       "[[fake: reply=hi; shape=real; thinking=t; final_flush=none; drop_delta=1; reconnect]]",
       {"hi"}},
      {"a flood: one digit per chunk, then the reply",
       "[[fake: chunk=a; flood=12]]",
       {"a", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "1"}},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcpTurn turn = RunAcpTurn(c.prompt);
    EXPECT_EQ(turn.chunks, c.want_chunks);
    EXPECT_EQ(turn.outcome, c.want_outcome);
  }
}

TEST(FakeAgentCliTest, VersionAndModelsFollowEnvironment) {
  using Env = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* name;
    std::string arg;
    Env env;
    std::string want_out_part, want_err_part, want_exit;
  };
  const Case cases[] = {
      {"version", "--version", {}, "stand-in agent", "", ""},
      {"version fails",
       "--version",
       {{"FAKE_AGENT_VERSION_MODE", "fail"}},
       "",
       "version check failed",
       "exit status 1"},
      {"version hangs until the context ends",
       "--version",
       {{"FAKE_AGENT_VERSION_MODE", "hang"}},
       "",
       "",
       "signal: killed"},
      {"models listing", "models", {}, "\x1b[36mgpt-5\x1b[0m - GPT 5\n", "", ""},
      {"models listing has heading and tip", "models", {}, "Available models", "", ""},
      {"custom models", "models", {{"FAKE_AGENT_MODELS", "a - A\\nb - B"}}, "a - A\nb - B", "", ""},
      {"models exit status",
       "models",
       {{"FAKE_AGENT_MODELS_EXIT", "4"}},
       "auto",
       "",
       "exit status 4"},
      {"models fail",
       "models",
       {{"FAKE_AGENT_MODELS_MODE", "fail"}},
       "",
       "Error:",
       "exit status 1"},
      {"models hang", "models", {{"FAKE_AGENT_MODELS_MODE", "hang"}}, "", "", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh limit for each case. It is what ends the hanging ones, which then show "signal:
    // killed"; the others have to finish within the second.
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), 1s);
    AgentRun r = RunAgent({c.arg}, c.env, ctx);
    cancel();
    EXPECT_THAT(r.out, HasSubstr(c.want_out_part));
    EXPECT_THAT(r.err, HasSubstr(c.want_err_part));
    EXPECT_EQ(r.exit.message(), c.want_exit);
  }
}

TEST(FakeAgentCliTest, RejectsCommandLinesItDoesNotKnow) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string want_err;
  };
  // The last argument counts as the prompt even when an option stands before it: in "--model p"
  // the p is the prompt, and --model is left without a value. --trust is accepted along with
  // --print, as the record test shows, but not in front of acp.
  const Case cases[] = {
      {{}, "no command given"},
      {{"chat"}, "unknown command line"},
      {{"--print"}, "no prompt given"},
      {{"--print", "--output-format", "text", "p"}, "--mode is required"},
      {{"--print", "--mode", "agent", "--output-format", "text", "p"},
       "unsupported --mode \"agent\""},
      {{"--print", "--mode", "ask", "p"}, "--output-format is required"},
      {{"--print", "--mode", "ask", "--output-format", "json", "p"},
       "unsupported --output-format \"json\""},
      {{"--print", "--mode", "ask", "--stream-partial-output", "--output-format", "text", "p"},
       "--stream-partial-output needs --output-format stream-json"},
      {{"--print", "--mode", "ask", "--force", "--output-format", "text", "p"},
       "unknown option --force"},
      {{"--print", "--mode", "ask", "extra", "--output-format", "text", "p"},
       "unexpected argument \"extra\""},
      {{"--print", "--mode", "ask", "--model", "p"}, "option --model needs a value"},
      {{"--trust", "acp"}, "unknown option --trust"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the argument list itself labels a failure.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    AgentRun r = RunAgent(c.args);
    EXPECT_EQ(r.exit.message(), "exit status 2");
    EXPECT_THAT(r.err, HasSubstr(c.want_err));
    EXPECT_EQ(r.out, "");
  }
}

// Gives a test its own directory, removed afterwards with all that is in it, and the path of a
// record file inside it.
class TempDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "qv-fake-agent-test-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs a modifiable
    // buffer, and the path may be copied to dir_ only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    record_ = dir_ + "/record.jsonl";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, record_;
};

using FakeAgentRecordTest = TempDirFixture;

TEST_F(FakeAgentRecordTest, RecordsArgumentsDirectoryEnvironmentAndPid) {
  // The prompt mixes a line feed, quotes, angle brackets and an ampersand, characters that the
  // record must escape and give back unchanged.
  const std::vector<std::string> args = {"--print",
                                         "--mode",
                                         "ask",
                                         "--trust",
                                         "--workspace",
                                         dir_,
                                         "--model",
                                         "gpt-5",
                                         "--output-format",
                                         "text",
                                         "line one\nline \"two\" <&> [[fake: reply=ok]]"};
  // Started directly and not through RunAgent, because the pid is needed to compare with the
  // recorded one.
  base::ProcessOptions o;
  o.program = FakeAgentPath();
  o.args = args;
  o.dir = dir_;
  // Covers the three states a variable can have: set to a value, set but empty, and not set.
  o.env = EnvWith({{"FAKE_AGENT_RECORD", record_},
                   {"CURSOR_CONFIG_DIR", dir_ + "/.cursor"},
                   {"HOME", dir_},
                   {"USERPROFILE", std::nullopt},
                   {"XDG_CONFIG_HOME", ""},
                   {"CURSOR_API_KEY", std::nullopt}});
  o.stdout_mode = base::StdoutMode::Pipe;
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  const int pid = (*p)->pid();
  base::LineReader reader((*p)->stdout_pipe().get(), 4096, 65535);
  auto line = reader.Next();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "ok");
  EXPECT_FALSE((*p)->Wait());

  auto rec = ReadFakeAgentRecord(record_);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_EQ(rec->size(), 1u);
  const FakeAgentInvocation& inv = rec->front();
  EXPECT_EQ(inv.argv, args);
  EXPECT_EQ(inv.Prompt(), args.back());
  EXPECT_EQ(inv.OptionValue("--workspace"), dir_);
  EXPECT_EQ(inv.OptionValue("--model"), "gpt-5");
  EXPECT_TRUE(inv.HasArg("--trust"));
  // The child reports its directory with symbolic links resolved, while the temporary path may run
  // through one, so the expected path is resolved as well.
  EXPECT_EQ(inv.cwd, std::filesystem::canonical(dir_).string());
  EXPECT_EQ(inv.pid, pid);
  EXPECT_EQ(inv.stdin_kind, "null");
  EXPECT_EQ(inv.Env("CURSOR_CONFIG_DIR"), dir_ + "/.cursor");
  EXPECT_EQ(inv.Env("HOME"), dir_);
  // Not set and set to an empty string must stay distinct in the record, hence nullopt here and ""
  // for the next variable.
  EXPECT_EQ(inv.Env("USERPROFILE"), std::nullopt);
  EXPECT_EQ(inv.Env("XDG_CONFIG_HOME"), "");
  EXPECT_EQ(inv.Env("CURSOR_API_KEY"), std::nullopt);
  // Keeps the record to a small fixed set: an inherited variable that found its way into it would
  // raise the count.
  EXPECT_EQ(inv.env.size(), 5u);
}

// The writers are separate processes sharing one file, so a lock inside a single process could not
// keep their lines apart.
TEST_F(FakeAgentRecordTest, ConcurrentAgentsWriteWholeLines) {
  const int n = 16;
  // Long prompts make each record line far larger than a pipe's atomic write.
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // i is captured by value, because the loop goes on changing it while the thread runs; the rest
    // is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // Each prompt is one letter repeated 20000 times, from 'a' for thread 0 to 'p' for thread
      // 15, so text from another record can be recognised.
      AgentRun r = RunAgent(TextArgs(std::string(20000, static_cast<char>('a' + i))),
                            {{"FAKE_AGENT_RECORD", record_}});
      EXPECT_FALSE(r.exit) << r.exit.message();
    });
  }
  for (auto& t : threads) t.join();
  auto rec = ReadFakeAgentRecord(record_);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_EQ(rec->size(), static_cast<std::size_t>(n));
  std::set<char> seen;
  for (const auto& inv : *rec) {
    ASSERT_EQ(inv.Prompt().size(), 20000u);
    // Finds the first character that differs from the opening one; npos means the prompt is one
    // letter throughout, with nothing of another writer mixed in.
    EXPECT_EQ(inv.Prompt().find_first_not_of(inv.Prompt()[0]), std::string::npos);
    seen.insert(inv.Prompt()[0]);
  }
  // Sixteen different letters in sixteen records mean that no record was lost and none was written
  // twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
}

TEST_F(FakeAgentRecordTest, HangingAgentIsFoundByPidAndKilled) {
  struct Case {
    const char* name;
    std::string directives;
    std::size_t stdout_lines;  // lines written before the hang
    bool stderr_first;         // the hang follows a line on standard error
  };
  // The first case writes three lines before it hangs: system, user and one assistant piece. The
  // second writes nothing to standard output, so its line on standard error is the sign that it is
  // running.
  const Case cases[] = {
      {"after output", "reply=partial; hang", 3, false},
      {"before output", "stderr=ready; hang=before", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records are added to the file and not written over it, so without this the second case would
    // find two entries where one is expected.
    std::filesystem::remove(record_);
    base::ProcessOptions o;
    o.program = FakeAgentPath();
    o.args = StreamArgs("[[fake: " + c.directives + "]]");
    o.env = EnvWith({{"FAKE_AGENT_RECORD", record_}});
    o.stdout_mode = base::StdoutMode::Pipe;
    o.stderr_mode = base::StderrMode::Pipe;
    auto p = base::Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    // The record line is written before any output, so it is complete once
    // the first output has arrived.
    base::LineReader out((*p)->stdout_pipe().get(), 4096, 65535);
    for (std::size_t i = 0; i < c.stdout_lines; ++i) {
      auto line = out.Next();
      ASSERT_TRUE(line && *line);
    }
    if (c.stderr_first) {
      base::LineReader err((*p)->stderr_pipe().get(), 4096, 65535);
      auto line = err.Next();
      ASSERT_TRUE(line && *line);
      EXPECT_EQ(**line, "ready");
    }
    auto rec = ReadFakeAgentRecord(record_);
    ASSERT_TRUE(rec) << rec.error().message();
    ASSERT_EQ(rec->size(), 1u);
    const int pid = rec->front().pid;
    EXPECT_EQ(pid, (*p)->pid());
    EXPECT_TRUE(ProcessAlive(pid));
    // Bound only now, so that nothing but the cancel below can end the process while its record is
    // being checked.
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    (*p)->BindContext(ctx);
    cancel();
    // Wait has to come before the last check: a killed process keeps its pid until its parent has
    // waited for it.
    EXPECT_EQ((*p)->Wait().message(), "signal: killed");
    EXPECT_FALSE(ProcessAlive(pid));
  }
}

}  // namespace
}  // namespace quorvane::testing
