#include "chat/modelmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::chat {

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

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// The name with each k as KELVIN SIGN and each i as I WITH DOT ABOVE.
std::string NonAsciiCapitals(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == 'k') {
      out += "\u212A";
    } else if (ch == 'i') {
      out += "\u0130";
    } else {
      out += ch;
    }
  }
  return out;
}

// Every built-in name reaches its identifier in any case and with any white
// space around it.
TEST(ResolveToCursorModel, EveryBuiltinName) {
  const auto names = BuiltinModelNames();
  ASSERT_FALSE(names.empty());
  std::set<std::string_view> seen;
  for (const auto& [key, id] : names) {
    SCOPED_TRACE(key);
    // A name listed in another form could never match, a repeated one shadows its twin.
    EXPECT_EQ(ModelKey(key), key);
    EXPECT_TRUE(seen.insert(key).second) << "listed twice";
    EXPECT_EQ(ResolveToCursorModel(key), id);
    EXPECT_EQ(ResolveToCursorModel(AsciiUpper(key)), id);
    EXPECT_EQ(ResolveToCursorModel(NonAsciiCapitals(key)), id);
    for (const char* pad : {" ", "\t\r\n", "\u00a0", "\u3000", "\u2028 \u2003"}) {
      EXPECT_EQ(ResolveToCursorModel(pad + AsciiUpper(key) + pad), id)
          << "padded with \"" << pad << "\"";
    }
  }
}

// A Cursor identifier, whether a name leads to it or the listing advertises it,
// is no built-in name: it reaches the agent unchanged.
TEST(ResolveToCursorModel, IdentifiersPassThrough) {
  std::vector<std::string_view> ids;
  for (const BuiltinModelName& n : BuiltinModelNames()) ids.push_back(n.CursorID);
  for (const BuiltinModelAlias& a : BuiltinModelAliases()) ids.push_back(a.CursorID);
  ASSERT_FALSE(ids.empty());
  for (std::string_view id : ids) EXPECT_EQ(ResolveToCursorModel(id), id);
}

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
}

// Every advertised identifier, given in reverse order and twice among unlisted
// ones, lists the whole table once each and in table order.
TEST(GetAnthropicModelAliases, WholeTableInTableOrder) {
  const auto table = BuiltinModelAliases();
  ASSERT_FALSE(table.empty());
  std::vector<std::string> available = {"gpt-5.4-medium"};
  for (int round = 0; round < 2; ++round) {
    for (auto it = table.rbegin(); it != table.rend(); ++it) available.emplace_back(it->CursorID);
  }
  available.emplace_back("claude-4.6-opus-max");
  std::vector<ModelAlias> want;
  for (const BuiltinModelAlias& a : table) {
    want.push_back({std::string(a.AliasID), std::string(a.Name)});
  }

  const std::vector<ModelAlias> got = GetAnthropicModelAliases(available);
  EXPECT_EQ(got, want);
  std::set<std::string> ids;
  std::set<std::string> names;
  for (const ModelAlias& a : got) {
    EXPECT_TRUE(ids.insert(a.ID).second) << "alias listed twice: " << a.ID;
    EXPECT_TRUE(names.insert(a.Name).second) << "display name listed twice: " << a.Name;
  }
}

// An advertised alias, when requested, reaches the identifier it was advertised for.
TEST(GetAnthropicModelAliases, EveryAliasResolvesBack) {
  for (const BuiltinModelAlias& a : BuiltinModelAliases()) {
    SCOPED_TRACE(a.CursorID);
    EXPECT_THAT(GetAnthropicModelAliases({std::string(a.CursorID)}),
                ElementsAre(ModelAlias{std::string(a.AliasID), std::string(a.Name)}));
    EXPECT_EQ(ResolveToCursorModel(a.AliasID), a.CursorID);
  }
}

}  // namespace
}  // namespace quorvane::chat
