#include "converter/convert.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quorvane::converter {
namespace {

// An assistant line whose content is a list holding one text item.
std::string Assistant(std::string_view text) {
  std::string line =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":)";
  // Appends the text as a quoted, escaped JSON string, so quotes or line breaks in it cannot break
  // the line built around it.
  base::json::AppendString(line, text);
  line += "}]}}";
  return line;
}

// The four outcomes a ConvertResult can stand for; a step names the one it expects.
enum class Want { Skip, Chunk, Done, Error };

const char* Name(Want w) {
  switch (w) {
    case Want::Skip: return "Skip";
    case Want::Chunk: return "Chunk";
    case Want::Done: return "Done";
    case Want::Error: return "Error";
  }
  // Reached only for a value outside the enumerators; each case above returns.
  return "?";
}

// Exactly one outcome must hold; returns the one that does.
std::optional<Want> Outcome(const ItemResult& r) {
  int n = 0;
  Want w = Want::Skip;
  if (r.Skip) ++n, w = Want::Skip;
  if (r.Text) ++n, w = Want::Chunk;
  if (r.Done) ++n, w = Want::Done;
  if (r.Error) ++n, w = Want::Error;
  if (n != 1) return std::nullopt;
  if (!r.Done && r.Usage) return std::nullopt;  // usage only comes with Done
  return w;
}

std::string DeltaText(const ItemResult& r) { return r.Text ? *r.Text : std::string(); }

// Which entry point a step uses: Parse for JSON lines, ParseRawText for plain text.
enum class Via { Parse, Raw };

// Steps are written as positional aggregates, so field order matters: a row that sets via or
// accumulated but expects no text must pass {} for text. On a Skip step the text is not looked at.
struct Step {
  std::string item;
  Want want;
  // The delta of a Chunk, the message of an Error (empty: any decoding error).
  std::string text = {};
  Via via = Via::Parse;
  // Compared with Accumulated() even on a Raw step, which lets a step show that raw text left the
  // Parse side alone.
  std::optional<std::string> accumulated = std::nullopt;  // checked when set
};

void RunSteps(StreamParser& p, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + s.item);
    const ItemResult r = s.via == Via::Parse ? p.Read(s.item) : p.ReadRawText(s.item);
    const std::optional<Want> got = Outcome(r);
    ASSERT_TRUE(got.has_value()) << "not exactly one outcome";
    ASSERT_EQ(Name(*got), std::string(Name(s.want))) << "error: " << r.Error.message();
    if (s.want == Want::Chunk) {
      EXPECT_EQ(DeltaText(r), s.text);
    } else if (s.want == Want::Error && s.text.empty()) {
      EXPECT_TRUE(r.Error.message().starts_with("unmarshal error: ")) << r.Error.message();
    } else if (s.want == Want::Error) {
      EXPECT_EQ(r.Error.message(), s.text);
    }
    if (s.accumulated) {
      EXPECT_EQ(p.Accumulated(), *s.accumulated);
    }
  }
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Scenario's namespace;
// without it a failing parameter would be printed as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class ParserScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(ParserScenario, Steps) {
  StreamParser p = NewStreamParser();
  RunSteps(p, GetParam().steps);
}

// Becomes part of the test's name, so scenario names must be unique within a suite and use only
// letters, digits and underscores.
std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

// A piece that starts with the text so far yields only its remainder: after "Hel", "Hello" gives
// "lo", and a second "Hello" leaves nothing and is skipped. Any other piece is appended whole:
// after "Hel", "lo" makes "Hello", so the full text arriving next is skipped too.
INSTANTIATE_TEST_SUITE_P(
    Assistant, ParserScenario,
    ::testing::Values(
        Scenario{"cumulative",
                 {{Assistant("Hel"), Want::Chunk, "Hel"},
                  {Assistant("Hello"), Want::Chunk, "lo", Via::Parse, "Hello"},
                  {Assistant("Hello"), Want::Skip, {}, Via::Parse, "Hello"}}},
        Scenario{"incremental_then_full_text",
                 {{Assistant("Hel"), Want::Chunk, "Hel"},
                  {Assistant("lo"), Want::Chunk, "lo", Via::Parse, "Hello"},
                  {Assistant("Hello"), Want::Skip, {}, Via::Parse, "Hello"}}},
        Scenario{"unrelated_piece_appended",
                 {{Assistant("Hello"), Want::Chunk, "Hello"},
                  {Assistant("World"), Want::Chunk, "World", Via::Parse, "HelloWorld"}}},
        // A piece that begins with everything so far reads as cumulative.
        Scenario{"tie_break_favours_cumulative",
                 {{Assistant("a"), Want::Chunk, "a"},
                  {Assistant("ab"), Want::Chunk, "b", Via::Parse, "ab"}}},
        // Shorter than the text so far and a prefix of it: still a new piece.
        Scenario{"prefix_of_text_so_far_is_new",
                 {{Assistant("Hello"), Want::Chunk, "Hello"},
                  {Assistant("Hel"), Want::Chunk, "Hel", Via::Parse, "HelloHel"}}},
        Scenario{"string_content",
                 {{R"({"type":"assistant","message":{"role":"assistant","content":"Hi there"}})",
                   Want::Chunk, "Hi there", Via::Parse, "Hi there"}}},
        Scenario{"items_of_any_type_joined",
                 {{R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},)"
                   R"({"type":"thinking","text":"b"},{"type":"tool_use"},{"text":"c"},null]}})",
                   Want::Chunk, "abc"}}},
        Scenario{"line_padded_with_white_space",
                 {{"\t " + Assistant("x") + "\r\n", Want::Chunk, "x"},
                  {"\u00a0\u3000" + Assistant("xy") + "\u2029", Want::Chunk, "y"}}},
        Scenario{
            "non_ascii_text_compared_by_bytes",
            {{Assistant("h\u00e9"), Want::Chunk, "h\u00e9"},
             {Assistant("h\u00e9\u65e5"), Want::Chunk, "\u65e5", Via::Parse, "h\u00e9\u65e5"}}}),
    ScenarioName);

// Type matching is exact, so "Assistant" is skipped like an unknown type, and a bare null decodes
// to a line without a type instead of failing. An assistant line whose joined text is empty is a
// skip, not an empty chunk.
INSTANTIATE_TEST_SUITE_P(
    Skips, ParserScenario,
    ::testing::Values(
        Scenario{"empty_and_blank_items",
                 {{"", Want::Skip},
                  {" \t\r\n", Want::Skip},
                  {"\u00a0\u2003\u3000", Want::Skip},
                  {"", Want::Skip, {}, Via::Raw},
                  {"  \n\t", Want::Skip, {}, Via::Raw},
                  {"\u00a0\u3000", Want::Skip, {}, Via::Raw}}},
        Scenario{"other_line_types",
                 {{R"({"type":"system","subtype":"init","model":"x"})", Want::Skip},
                  {R"({"type":"user","message":{"content":"the prompt"}})", Want::Skip},
                  {R"({"type":"","message":{"content":"x"}})", Want::Skip},
                  {R"({"type":"tool_call","message":{"content":"x"}})", Want::Skip},
                  {R"({"type":"Assistant","message":{"content":"x"}})", Want::Skip},
                  {R"({"message":{"content":"x"}})", Want::Skip},
                  {"{}", Want::Skip},
                  {"null", Want::Skip},
                  {" null\n", Want::Skip}}},
        Scenario{"assistant_without_text",
                 {{R"({"type":"assistant"})", Want::Skip},
                  {R"({"type":"assistant","message":null})", Want::Skip},
                  {R"({"type":"assistant","message":{"role":"assistant"}})", Want::Skip},
                  {R"({"type":"assistant","message":{"content":null}})", Want::Skip},
                  {R"({"type":"assistant","message":{"content":""}})", Want::Skip},
                  {R"({"type":"assistant","message":{"content":[]}})", Want::Skip},
                  {R"({"type":"assistant","message":{"content":[{"type":"text","text":""},)"
                   R"({"type":"tool_use"}]}})",
                   Want::Skip,
                   {},
                   Via::Parse,
                   ""}}}),
    ScenarioName);

// A missing result and an empty one give the same fallback message. In errors_keep_state the last
// line yields just "lo", which is possible only if "Hel" survived both errors.
INSTANTIATE_TEST_SUITE_P(
    Results, ParserScenario,
    ::testing::Values(
        Scenario{"failed_without_text",
                 {{R"({"type":"result","is_error":true})", Want::Error,
                   "cursor error: unknown cursor error"},
                  {R"({"type":"result","is_error":true,"result":""})", Want::Error,
                   "cursor error: unknown cursor error"}}},
        Scenario{
            "failed_with_text",
            {{R"({"type":"result","subtype":"error","is_error":true,"result":"quota used up"})",
              Want::Error, "cursor error: quota used up"}}},
        // The subtype is never consulted, and a result text alone is no failure.
        Scenario{"success_whatever_subtype",
                 {{R"({"type":"result","subtype":"error","result":"all good"})", Want::Done}}},
        // Neither a failure nor a decoding error disturbs the text so far.
        Scenario{"errors_keep_state",
                 {{Assistant("Hel"), Want::Chunk, "Hel"},
                  {R"({"type":"result","is_error":true,"result":"x"})", Want::Error,
                   "cursor error: x", Via::Parse, "Hel"},
                  {"not json", Want::Error, {}, Via::Parse, "Hel"},
                  {Assistant("Hello"), Want::Chunk, "lo"}}}),
    ScenarioName);

TEST(StreamParserResult, DoneCarriesUsage) {
  StreamParser p = NewStreamParser();
  ItemResult with =
      p.Read(R"({"type":"result","subtype":"success","is_error":false,"result":"Hello",)"
             R"("usage":{"inputTokens":12,"outputTokens":34,"cacheReadTokens":5}})");
  ASSERT_EQ(Outcome(with), Want::Done) << with.Error.message();
  ASSERT_TRUE(with.Usage.has_value());
  EXPECT_EQ(with.Usage->InputTokens, 12);
  EXPECT_EQ(with.Usage->OutputTokens, 34);

  for (const char* line :
       {R"({"type":"result","is_error":false})", R"({"type":"result","usage":null})"}) {
    ItemResult without = p.Read(line);
    ASSERT_EQ(Outcome(without), Want::Done) << line;
    EXPECT_FALSE(without.Usage.has_value()) << line;
  }
}

// Items that cannot be decoded: the message names the failure and keeps the
// decoder's error as its cause.
TEST(StreamParserDecoding, ErrorsWrapTheDecoderError) {
  const std::string items[] = {
      "Hello, plain text",
      R"({"type":"assistant"} trailing)",
      R"({"type":"system"}{"type":"system"})",
      R"({"type":"assistant")",
      "[1,2]",
      R"("a string")",
      "42",
      "true",
      R"({"type":5})",
      R"({"type":"assistant","message":"hi"})",
      R"({"type":"assistant","message":{"content":5}})",
      R"({"type":"assistant","message":{"content":{"type":"text","text":"x"}}})",
      R"({"type":"assistant","message":{"content":["x"]}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":7}]}})",
      R"({"type":"result","is_error":"yes"})",
      R"({"type":"result","usage":{"inputTokens":1.5}})",
      R"({"type":"result","usage":[1]})",
  };
  for (const std::string& item : items) {
    StreamParser p = NewStreamParser();
    const ItemResult r = p.Read(item);
    ASSERT_EQ(Outcome(r), Want::Error) << item;
    const std::string msg = r.Error.message();
    EXPECT_TRUE(msg.starts_with("unmarshal error: ")) << item << " -> " << msg;
    const base::Error cause = r.Error.Unwrap();
    ASSERT_TRUE(cause) << item;
    EXPECT_FALSE(cause.message().empty()) << item;
    EXPECT_EQ(msg, "unmarshal error: " + cause.message()) << item;
    EXPECT_EQ(p.Accumulated(), "") << item;
  }
}

// What the streaming endpoints do with an item Parse cannot decode: retry it
// as plain text.
TEST(StreamParserDecoding, FallsBackToRawText) {
  const std::string badContent = R"({"type":"assistant","message":{"content":5}})";
  StreamParser p = NewStreamParser();
  RunSteps(p, {
                  {"Hello there", Want::Chunk, "Hello there", Via::Raw},
                  {"  Hello there \n", Want::Skip, {}, Via::Raw},
                  {"second answer", Want::Chunk, "second answer", Via::Raw},
                  {"Hello there", Want::Chunk, "Hello there", Via::Raw},
                  {badContent, Want::Chunk, badContent, Via::Raw},
              });
  EXPECT_EQ(p.LastRawText(), badContent);
  EXPECT_EQ(p.Accumulated(), "");
}

// The two entry points keep separate state.
TEST(StreamParserState, PathsAreIndependent) {
  StreamParser p = NewStreamParser();
  RunSteps(p, {
                  {Assistant("Hello"), Want::Chunk, "Hello"},
                  {"Hello", Want::Chunk, "Hello", Via::Raw, "Hello"},
                  {Assistant("Hello"), Want::Skip},
                  {"x", Want::Chunk, "x", Via::Raw, "Hello"},
                  {Assistant("Hellox"), Want::Chunk, "x", Via::Parse, "Hellox"},
                  {"x", Want::Skip, {}, Via::Raw},
              });
  EXPECT_EQ(p.LastRawText(), "x");
}

// No message and an empty item list both give an empty string. Texts are joined in order with no
// separator and whatever the item type, even an empty one: "a", "", "b", "c" make "abc".
TEST(ExtractContent, Texts) {
  EXPECT_EQ(ExtractContent(std::nullopt), "");
  EXPECT_EQ(ExtractContent(CursorMessage{"assistant", {}}), "");
  EXPECT_EQ(ExtractContent(CursorMessage{
                "assistant", {{"text", "a"}, {"image", ""}, {"reasoning", "b"}, {"", "c"}}}),
            "abc");
}

}  // namespace
}  // namespace quorvane::converter
