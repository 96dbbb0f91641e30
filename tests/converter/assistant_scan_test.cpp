// The fast reading of assistant lines against the full decoder: wherever
// ScanAssistantLine takes a line, DecodeCursorLine must read it as an
// assistant line with the same text; the lines it must leave to the decoder
// are the ones whose reading a lookup or decoding rule settles.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "converter/convert.h"
#include "fuzz/corpus.h"
#include "fuzz/mutator.h"

namespace quorvane::converter {
namespace {

// What the full decoder makes of a line: the assistant text, or nothing for
// a line that is no assistant line or does not decode.
std::optional<std::string> DecodedText(std::string_view line) {
  base::Result<CursorLine> decoded = DecodeCursorLine(line);
  if (!decoded || decoded->Type != "assistant") return std::nullopt;
  return ExtractContent(decoded->Message);
}

// Empty when both readings agree; else what differs. `taken` counts the
// lines the fast path took.
template <class Fast>
std::string Disagreement(std::string_view line, Fast fastRead, int& taken) {
  std::string fast;
  AssistantShape shape;
  if (!fastRead(line, fast, shape)) return {};
  ++taken;
  const std::optional<std::string> full = DecodedText(line);
  if (!full) return "taken by the fast path, not an assistant line for the decoder";
  if (*full != fast) return "fast path read \"" + fast + "\", decoder \"" + *full + "\"";
  const base::Result<CursorLine> decoded = DecodeCursorLine(line);
  if (decoded->HasTimestamp != shape.timestamp || decoded->HasModelCallID != shape.modelCall) {
    return "the fast path and the decoder disagree on timestamp_ms or model_call_id";
  }
  return {};
}

struct Taken {
  const char* name;
  std::string line;
  std::string text;
};

const std::string kFlood =
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"7"}]},)"
    R"("session_id":"0e3c1a52-6f0b-4c47-9a8e-2d1f5b7c9e10"})";

std::vector<Taken> TakenLines() {
  return {
      {"usual", kFlood, "7"},
      {"string_content", R"({"type":"assistant","message":{"content":"Hi there"}})", "Hi there"},
      {"items_of_any_type",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"thinking","text":"b"},{"type":"tool_use"},{"text":"c"},null,{"text":null}]}})",
       "abc"},
      {"escapes",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"<b>\n\t\"q\" \\ \/ \u00e9\ud83d\ude00"}]}})",
       "<b>\n\t\"q\" \\ / \xc3\xa9\xf0\x9f\x98\x80"},
      {"lone_surrogate",
       R"({"type":"assistant","message":{"content":[{"text":"a\ud800b\udc00"}]}})",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {"raw_utf8", "{\"type\":\"assistant\",\"message\":{\"content\":\"h\xc3\xa9\xe6\x97\xa5\"}}",
       "h\xc3\xa9\xe6\x97\xa5"},
      {"white_space",
       " {\r\n\t\"type\" : \"assistant\" ,\n \"message\" : { \"content\" : [ { \"text\" : \"x\" } , "
       "null ] } } \n",
       "x"},
      {"known_members_of_an_assistant_line",
       R"({"message":{"role":null,"content":"m"},"subtype":"delta","result":null,"is_error":false,"usage":null,"type":"assistant"})",
       "m"},
      {"unknown_scalars_everywhere",
       R"({"type":"assistant","n":-12.5e+3,"z":0,"b":true,"f":false,"u":null,"s":"\"\u0041","message":{"id":"msg_1","t":1.0E-2,"content":[{"type":"text","index":3,"text":"ok","x":"y"}]},"timestamp_ms":1733000000000})",
       "ok"},
      {"no_content", R"({"type":"assistant","message":{"role":"assistant"}})", ""},
      {"null_content", R"({"type":"assistant","message":{"content":null}})", ""},
      {"empty_list", R"({"type":"assistant","message":{"content":[]}})", ""},
      {"empty_message", R"({"type":"assistant","message":{}})", ""},
      {"invalid_utf8",
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"text\":\"bad \xff byte\"},{\"text\":\" cut \xe6\x97\"}]}}",
       "bad \xef\xbf\xbd byte cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"kelvin_sign_name_nothing_reads",
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"\xe2\x84\xaaind\":1,\"text\":\"a\"}]}}",
       "a"},
      {"non_ascii_unknown_name",
       "{\"type\":\"assistant\",\"m\xc3\xa9ta\":1,\"message\":{\"content\":\"v\"}}", "v"},
  };
}

TEST(AssistantScan, TakesTheUsualShapesWithTheDecodersText) {
  for (const Taken& c : TakenLines()) {
    SCOPED_TRACE(c.name);
    std::string text = "left over";
    AssistantShape shape;
    ASSERT_TRUE(ScanAssistantLine(base::TrimSpace(c.line), text, shape));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(DecodedText(c.line), c.text);
  }
}

TEST(AssistantScan, LeavesWhatTheDecoderSettles) {
  const std::vector<std::string> lines = {
      // Member lookup: letter case, the folding characters, repeats.
      R"({"Type":"assistant","message":{"content":"a"}})",
      R"({"type":"assistant","MESSAGE":{"content":"a"}})",
      R"({"type":"assistant","message":{"Content":"a"}})",
      R"({"type":"assistant","message":{"content":[{"TEXT":"a"}]}})",
      "{\"type\":\"assistant\",\"\xc5\xbfubtype\":\"s\",\"message\":{\"content\":\"a\"}}",
      "{\"type\":\"assistant\",\"i\xc5\xbf_error\":\"no\",\"message\":{\"content\":\"a\"}}",
      R"({"type":"assistant","type":"assistant","message":{"content":"a"}})",
      R"({"type":"assistant","message":{"content":"a"},"message":{"content":"b"}})",
      R"({"type":"assistant","message":{"content":[{"text":"a","text":"b"}]}})",
      R"({"t\u0079pe":"assistant","message":{"content":"a"}})",
      // Values only the decoder reads, or rejects.
      R"({"type":"assist\u0061nt","message":{"content":"a"}})",
      "{\"type\":\"assistant\",\"message\":{\"bad \xff name\":1,\"content\":\"a\"}}",
      R"({"type":"assistant","message":null})",
      R"({"type":"assistant","message":{"content":"a"},"usage":{"inputTokens":1}})",
      R"({"type":"assistant","message":{"content":"a"},"extra":{"nested":true}})",
      R"({"type":"assistant","message":{"content":"a"},"list":[1,2]})",
      R"({"type":"assistant","message":{"content":5}})",
      R"({"type":"assistant","message":{"content":[{"text":5}]}})",
      R"({"type":"assistant","message":{"role":1,"content":"a"}})",
      R"({"type":"assistant","is_error":"no","message":{"content":"a"}})",
      R"({"type":1,"message":{"content":"a"}})",
      R"({"type":null,"message":{"content":"a"}})",
      // Other line types.
      R"({"type":"result","subtype":"success","is_error":false,"result":"x"})",
      R"({"type":"user","message":{"role":"user","content":"p"}})",
      R"({"type":"system","subtype":"init"})",
      "null",
      "[]",
      // Syntax.
      R"({"type":"assistant","message":{"content":"a"}} x)",
      R"({"type":"assistant","message":{"content":"a"}}})",
      R"({"type":"assistant","message":{"content":"a"})",
      R"({"type":"assistant","message":{"content":"a"},})",
      R"({"type":"assistant","message":{"content":"a"},"n":01})",
      R"({"type":"assistant","message":{"content":"a"},"n":-})",
      R"({"type":"assistant","message":{"content":"a"},"n":1.})",
      R"({"type":"assistant","message":{"content":"a"},"n":1e})",
      R"({"type":"assistant","message":{"content":"a"},"n":nul})",
      R"({"type":"assistant","message":{"content":"a\x"}})",
      R"({"type":"assistant","message":{"content":"a"},"s":"\u12g4"})",
      "{\"type\":\"assistant\",\"message\":{\"content\":\"tab\there\"}}",
      R"({"type":"assistant" "message":{"content":"a"}})",
      R"({"type":"assistant","message":{"content":["a"]}})",
  };
  for (const std::string& line : lines) {
    std::string text;
    AssistantShape shape;
    EXPECT_FALSE(ScanAssistantLine(base::TrimSpace(line), text, shape)) << line;
  }
}

TEST(AssistantScan, MutatedLinesReadAlikeOnBothPaths) {
  std::vector<std::string> corpus = fuzz::StreamJSONLines();
  for (const Taken& c : TakenLines()) corpus.push_back(c.line);
  fuzz::Mutator m(0x5ca9, corpus);
  const int rounds = fuzz::Rounds(4000);
  int taken = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string input = m.Input();
    fuzz::CurrentInput() = input;
    const std::string why = Disagreement(base::TrimSpace(input), ScanAssistantLine, taken);
    ASSERT_TRUE(why.empty()) << why << "\nline: " << fuzz::Shown(input);
  }
  // The comparison means something only if many mutated lines take the fast path.
  EXPECT_GT(taken, rounds / 10);
}

// The reader of a stream's lines compares the parts around the text with
// the line before: each line follows one that left its parts, changed
// there or with any bytes in the place of the text.
TEST(AssistantScan, LinesAfterAReadLineReadAlikeOnBothPaths) {
  std::vector<std::string> corpus = fuzz::StreamJSONLines();
  for (const Taken& c : TakenLines()) corpus.push_back(c.line);
  fuzz::Mutator m(0x71e5, corpus);
  const int rounds = fuzz::Rounds(4000);
  int taken = 0;
  const std::vector<Taken> table = TakenLines();
  AssistantLineReader reader;
  const auto read = [&](std::string_view line, std::string& text, AssistantShape& shape) {
    return reader.Read(line, text, shape);
  };
  for (int i = 0; i < rounds; ++i) {
    const Taken& base = table[m.Below(table.size())];
    std::vector<std::string> lines = {base.line, base.line};
    m.MutateOnce(lines[1]);
    if (const std::size_t at = base.line.find('"' + base.text + '"'); at != std::string::npos) {
      // Any bytes where the text stood, quotes and backslashes included.
      const std::string other = m.Pick().substr(0, m.Below(24));
      lines.push_back(base.line.substr(0, at + 1) + other +
                      base.line.substr(at + 1 + base.text.size()));
    }
    for (const std::string& line : lines) {
      fuzz::CurrentInput() = line;
      const std::string why = Disagreement(base::TrimSpace(line), read, taken);
      ASSERT_TRUE(why.empty()) << why << "\nline: " << fuzz::Shown(line);
    }
  }
  EXPECT_GT(taken, rounds);
}

// The parser gives the same deliveries whichever path reads a line: the
// same stream once as the usual lines and once with every line in a shape
// only the decoder reads.
TEST(AssistantScan, ParserDeliversTheSameOnBothPaths) {
  const std::vector<std::string> pieces = {"Hel", "Hello", "Hello", " wor", "ld\n", "", "\xc3\xa9"};
  StreamParser fast;
  StreamParser full;
  for (const std::string& piece : pieces) {
    std::string usual = R"({"type":"assistant","message":{"content":[{"type":"text","text":)";
    base::json::AppendString(usual, piece);
    usual += "}]}}";
    // A nested value in a member nothing reads sends the line to the decoder.
    std::string unusual = usual;
    unusual.insert(1, R"("SESSION_ID":{"x":1},)");
    std::string ignored;
    AssistantShape shape;
    ASSERT_TRUE(ScanAssistantLine(usual, ignored, shape)) << usual;
    ASSERT_FALSE(ScanAssistantLine(unusual, ignored, shape)) << unusual;
    const ItemResult a = fast.Read(usual);
    const ItemResult b = full.Read(unusual);
    ASSERT_EQ(a.Text != nullptr, b.Text != nullptr) << piece;
    if (a.Text) {
      EXPECT_EQ(*a.Text, *b.Text);
    }
    EXPECT_EQ(a.Skip, b.Skip);
    EXPECT_EQ(fast.Accumulated(), full.Accumulated());
  }
}

}  // namespace
}  // namespace quorvane::converter
