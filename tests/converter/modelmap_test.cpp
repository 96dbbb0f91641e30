#include "converter/modelmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::converter {

void PrintTo(const ModelAlias& a, std::ostream* os) { *os << "(" << a.ID << ", " << a.Name << ")"; }

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ResolveToCursorModel, NamedCases) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"sonnet-4.6", "claude-4.6-sonnet-medium"},
      {"Sonnet-4.6", "claude-4.6-sonnet-medium"},
      {"  opus-4.6\t", "claude-4.6-opus-high"},
      {"\u00a0OPUS-4.6\n", "claude-4.6-opus-high"},  // Unicode white space is trimmed too
      {"claude-sonnet-4.5", "claude-4.5-sonnet"},
      {"claude-sonnet-4-5", "claude-4.5-sonnet"},
      // Non-ASCII capitals whose lower case is an ASCII letter.
      {"sonnet-4.6-thin\u212Aing", "claude-4.6-sonnet-medium-thinking"},
      {"GEM\u0130N\u0130-3.1", "gemini-3.1-pro"},
      {"claude-opus-4-20250514", "claude-4.5-opus-high"},
      {"opus-4.6-max", "claude-4.6-opus-max"},
      // Already a Cursor identifier: not a key, so unchanged.
      {"claude-4.5-sonnet", "claude-4.5-sonnet"},
      {"claude-4.6-opus-max", "claude-4.6-opus-max"},
      // Unlisted names come back byte for byte.
      {"  My-Model ", "  My-Model "},
      {"GPT-4o", "GPT-4o"},
      {"   ", "   "},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveToCursorModel(c.in), c.want) << "requested: \"" << c.in << "\"";
  }
}

// Every requested name, in its listed form and upper-cased, reaches its identifier.
TEST(ResolveToCursorModel, EveryListedName) {
  const std::pair<std::string, std::string> table[] = {
      {"sonnet-4.6", "claude-4.6-sonnet-medium"},
      {"sonnet-4.6-thinking", "claude-4.6-sonnet-medium-thinking"},
      {"opus-4.6", "claude-4.6-opus-high"},
      {"opus-4.6-thinking", "claude-4.6-opus-high-thinking"},
      {"opus-4.6-max", "claude-4.6-opus-max"},
      {"sonnet-4.5", "claude-4.5-sonnet"},
      {"sonnet-4.5-thinking", "claude-4.5-sonnet-thinking"},
      {"opus-4.5", "claude-4.5-opus-high"},
      {"opus-4.5-thinking", "claude-4.5-opus-high-thinking"},
      {"sonnet-4", "claude-4-sonnet"},
      {"sonnet-4-thinking", "claude-4-sonnet-thinking"},
      {"claude-opus-4-6", "claude-4.6-opus-high"},
      {"claude-opus-4.6", "claude-4.6-opus-high"},
      {"claude-sonnet-4-6", "claude-4.6-sonnet-medium"},
      {"claude-sonnet-4.6", "claude-4.6-sonnet-medium"},
      {"claude-opus-4-5", "claude-4.5-opus-high"},
      {"claude-opus-4.5", "claude-4.5-opus-high"},
      {"claude-sonnet-4-5", "claude-4.5-sonnet"},
      {"claude-sonnet-4.5", "claude-4.5-sonnet"},
      {"claude-sonnet-4", "claude-4-sonnet"},
      {"claude-opus-4-6-thinking", "claude-4.6-opus-high-thinking"},
      {"claude-sonnet-4-6-thinking", "claude-4.6-sonnet-medium-thinking"},
      {"claude-opus-4-5-thinking", "claude-4.5-opus-high-thinking"},
      {"claude-sonnet-4-5-thinking", "claude-4.5-sonnet-thinking"},
      {"claude-sonnet-4-thinking", "claude-4-sonnet-thinking"},
      {"claude-sonnet-4-20250514", "claude-4-sonnet"},
      {"claude-opus-4-20250514", "claude-4.5-opus-high"},
      {"gpt-5.4", "gpt-5.4-medium"},
      {"gpt-5.4-fast", "gpt-5.4-medium-fast"},
      {"gemini-3.1", "gemini-3.1-pro"},
  };
  for (const auto& [key, id] : table) {
    EXPECT_EQ(ResolveToCursorModel(key), id) << key;
    std::string upper = key;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(ResolveToCursorModel(upper), id) << upper;
  }
}

// The full alias table, in its order, whatever order and repetition the input has.
const std::vector<ModelAlias> kAllAliases = {
    {"claude-opus-4-6", "Claude 4.6 Opus"},
    {"claude-opus-4-6-thinking", "Claude 4.6 Opus (Thinking)"},
    {"claude-sonnet-4-6", "Claude 4.6 Sonnet"},
    {"claude-sonnet-4-6-thinking", "Claude 4.6 Sonnet (Thinking)"},
    {"claude-opus-4-5", "Claude 4.5 Opus"},
    {"claude-opus-4-5-thinking", "Claude 4.5 Opus (Thinking)"},
    {"claude-sonnet-4-5", "Claude 4.5 Sonnet"},
    {"claude-sonnet-4-5-thinking", "Claude 4.5 Sonnet (Thinking)"},
    {"claude-sonnet-4", "Claude 4 Sonnet"},
    {"claude-sonnet-4-thinking", "Claude 4 Sonnet (Thinking)"},
};
const std::vector<std::string> kAliasedIDsReversed = {
    "claude-4-sonnet-thinking",          "claude-4-sonnet",
    "claude-4.5-sonnet-thinking",        "claude-4.5-sonnet",
    "claude-4.5-opus-high-thinking",     "claude-4.5-opus-high",
    "claude-4.6-sonnet-medium-thinking", "claude-4.6-sonnet-medium",
    "claude-4.6-opus-high-thinking",     "claude-4.6-opus-high",
};

TEST(GetAnthropicModelAliases, Selection) {
  EXPECT_THAT(
      GetAnthropicModelAliases({"gpt-5.4-medium", "claude-4.6-opus-high", "claude-4-sonnet"}),
      ElementsAre(ModelAlias{"claude-opus-4-6", "Claude 4.6 Opus"},
                  ModelAlias{"claude-sonnet-4", "Claude 4 Sonnet"}));
  // Table order wins over input order; duplicates give one alias.
  EXPECT_THAT(
      GetAnthropicModelAliases({"claude-4-sonnet", "claude-4.6-opus-high", "claude-4-sonnet"}),
      ElementsAre(ModelAlias{"claude-opus-4-6", "Claude 4.6 Opus"},
                  ModelAlias{"claude-sonnet-4", "Claude 4 Sonnet"}));
  EXPECT_THAT(GetAnthropicModelAliases({"claude-4.6-opus-max"}), IsEmpty());
  EXPECT_THAT(GetAnthropicModelAliases({}), IsEmpty());
  // Identifiers are matched exactly.
  EXPECT_THAT(GetAnthropicModelAliases({"Claude-4-Sonnet", " claude-4-sonnet"}), IsEmpty());
  EXPECT_EQ(GetAnthropicModelAliases(kAliasedIDsReversed), kAllAliases);
}

// An advertised alias, when requested, reaches the identifier it was advertised for.
TEST(GetAnthropicModelAliases, EveryAliasResolvesBack) {
  for (const std::string& id : kAliasedIDsReversed) {
    const std::vector<ModelAlias> got = GetAnthropicModelAliases({id});
    ASSERT_EQ(got.size(), 1u) << id;
    EXPECT_EQ(ResolveToCursorModel(got[0].ID), id) << got[0].ID;
  }
}

}  // namespace
}  // namespace quorvane::converter
