#include "base/surrogates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace quorvane::base {
namespace {

TEST(LiteralLoneSurrogates, EndsOfALiteral) {
  struct Case {
    const char* literal;
    char16_t leading, trailing;
  };
  const Case cases[] = {
      {R"("plain")", 0, 0},
      {R"("a\ud83d")", 0, 0xD83D},
      {R"("\ude00b")", 0xDE00, 0},
      {R"("\ude00\ud83d")", 0xDE00, 0xD83D},
      {R"("\ud83d")", 0, 0xD83D},
      {R"("\ude00")", 0xDE00, 0},
      // A whole pair is no lone half, at either end.
      {R"("\ud83d\ude00")", 0, 0},
      {R"("x\ud83d\ude00")", 0, 0},
      // Two high halves: only the last stands before the quote.
      {R"("\ud83d\ud83d")", 0, 0xD83D},
      // An escaped backslash followed by "u" is text, not an escape.
      {R"("a\\ud83d")", 0, 0},
      {R"("\\ude00")", 0, 0},
      // Upper-case hex digits; a high half that is not last.
      {R"("\uD83Dx")", 0, 0},
      {R"("\uDBFF")", 0, 0xDBFF},
      // Not a literal.
      {R"(abc)", 0, 0},
      {R"(")", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    const LoneSurrogates e = LiteralLoneSurrogates(c.literal);
    EXPECT_EQ(e.leading, c.leading);
    EXPECT_EQ(e.trailing, c.trailing);
  }
}

// Pieces given as JSON literals, decoded as the reader does, then joined.
std::string JoinedPieces(const std::vector<std::string>& literals) {
  SurrogateJoiner joiner;
  std::string out;
  for (const std::string& literal : literals) {
    auto doc = json::ParseWhole(literal);
    EXPECT_TRUE(doc) << literal;
    if (!doc) continue;
    std::string text = doc->root().str();
    joiner.Join(text, LiteralLoneSurrogates(literal));
    out += text;
  }
  joiner.Release(out);
  return out;
}

TEST(SurrogateJoiner, PairsSplitBetweenPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> literals;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"split pair", {R"("smile \ud83d")", R"("\ude00 ok")"}, "smile \xF0\x9F\x98\x80 ok"},
      {"pair alone in two pieces", {R"("\ud83d")", R"("\ude00")"}, "\xF0\x9F\x98\x80"},
      {"two split pairs in a row",
       {R"("\ud83d")", R"("\ude00\ud83d")", R"("\ude01")"},
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
      {"high half then other text", {R"("a\ud83d")", R"("b")"}, "a" + fffd + "b"},
      {"high half at the end", {R"("a\ud83d")"}, "a" + fffd},
      {"lone low half", {R"("a")", R"("\ude00b")"}, "a" + fffd + "b"},
      {"a whole pair in one piece", {R"("\ud83d\ude00")"}, "\xF0\x9F\x98\x80"},
      {"high half then an empty piece then the low half",
       {R"("a\ud83d")", R"("")", R"("\ude00")"},
       "a\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinedPieces(c.literals), c.want);
  }
}

}  // namespace
}  // namespace quorvane::base
