// The line that names one of the agent's own tools.
#include "converter/activity.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace quorvane::converter {
namespace {

TEST(ActivityLine, NamesTheToolAndItsMainArgument) {
  struct Case {
    const char* name;
    const char* tool;
    std::string args;  // JSON, or empty for none
    std::string want;
  };
  const std::string longPath(400, 'a');
  const Case cases[] = {
      {"read by path", "readToolCall", R"({"path":"README.md","limit":20})", "read README.md"},
      {"grep quotes its pattern", "grepToolCall", R"({"path":"src","pattern":"TODO"})",
       R"(grep "TODO")"},
      {"the command comes first", "shellToolCall", R"({"command":"ls .","cwd":"/w"})",
       "shell ls ."},
      {"camel case as words", "webSearchToolCall", R"({"searchTerm":"re2 syntax"})",
       R"(web search "re2 syntax")"},
      {"an ACP kind", "read", R"({"path":"a.txt"})", "read a.txt"},
      {"no arguments", "updateTodosToolCall", "", "update todos"},
      {"arguments without a main one", "lsToolCall", R"({"ignore":["x"],"path":7})", "ls"},
      {"a blank argument is passed over", "editToolCall", R"({"path":"  ","pattern":"x"})",
       R"(edit "x")"},
      {"line breaks and controls become one space", "shellToolCall",
       R"({"command":"echo a\n\n\tb\u0007c"})", "shell echo a b c"},
      {"cut at the limit", "readToolCall", R"({"path":")" + longPath + R"("})",
       "read " + std::string(kMaxActivityBytes - 3 - 5, 'a') + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.args.empty()) {
      EXPECT_EQ(activityLine(c.tool, nullptr), c.want);
      continue;
    }
    auto doc = base::json::ParseWhole(c.args);
    ASSERT_TRUE(doc);
    const std::string got = activityLine(c.tool, &doc->root());
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), kMaxActivityBytes);
  }
}

TEST(ActivityLine, ACutNeverSplitsACharacter) {
  // Three-byte characters: the cut must fall between two of them.
  std::string title;
  for (int i = 0; i < 100; ++i) title += "\xE2\x82\xAC";  // €
  const std::string got = activityTitle("x" + title);
  ASSERT_LE(got.size(), kMaxActivityBytes);
  ASSERT_TRUE(got.ends_with("\xE2\x80\xA6"));
  EXPECT_EQ((got.size() - 1 - 3) % 3, 0u) << got;
  EXPECT_EQ(activityTitle("  \n "), "");
}

}  // namespace
}  // namespace quorvane::converter
