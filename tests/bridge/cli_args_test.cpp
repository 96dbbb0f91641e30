#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/cli_bridge.h"

namespace quorvane::bridge {
namespace {

using Args = std::vector<std::string>;

TEST(BuildCLICommandArgsTest, FixedOrderOfOptions) {
  struct Case {
    std::string name;
    std::string model, dir;
    bool chatOnly;
    Args want;
  };
  const std::string prompt = "user: hi";
  const Args output = {"--stream-partial-output", "--output-format", "stream-json", prompt};
  auto with = [&](Args head) {
    head.insert(head.end(), output.begin(), output.end());
    return head;
  };
  const Case cases[] = {
      {"chat-only", "gpt-5", "/tmp/ws", true,
       with({"--print", "--mode", "ask", "--trust", "--workspace", "/tmp/ws", "--model", "gpt-5"})},
      {"no chat-only", "gpt-5", "/srv", false,
       with({"--print", "--mode", "ask", "--workspace", "/srv", "--model", "gpt-5"})},
      {"empty model", "", "/srv", false, with({"--print", "--mode", "ask", "--workspace", "/srv"})},
      {"auto passed unchanged", "auto", "/srv", false,
       with({"--print", "--mode", "ask", "--workspace", "/srv", "--model", "auto"})},
      {"default not normalised", "default", "", false,
       with({"--print", "--mode", "ask", "--model", "default"})},
      {"chat-only without directory", "", "", true, with({"--print", "--mode", "ask", "--trust"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildCLICommandArgs(prompt, c.model, c.dir, c.chatOnly), c.want) << c.name;
  }
}

TEST(BuildCLICommandArgsTest, PromptIsOneLastArgumentEvenWhenItLooksLikeAnOption) {
  const std::string prompt = "--model x\n--trust \"quoted\" $HOME";
  Args args = buildCLICommandArgs(prompt, "", "", false);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), prompt);
  EXPECT_EQ(args.size(), 7u);
}

TEST(CheckModelArgumentTest, JudgesTheValueTheAgentIsGiven) {
  struct Case {
    std::string model;
    bool refused;
  };
  // Only a dash at the start of the trimmed value is refused, so "a-b--c" passes. The explicit
  // length 6 keeps the NUL and what follows it in the string; without it the value would end at
  // "gpt", which is acceptable.
  const Case cases[] = {
      {"", false},
      {"gpt-5", false},
      {"auto", false},
      {"  claude-4.5-sonnet\t", false},
      {"a-b--c", false},
      {"-x", true},
      {"--version", true},
      // Trimmed before it is passed: white space must not hide the dash.
      {"\t--version", true},
      {" \n\r--trust", true},
      {"\xc2\xa0-m", true},  // NO-BREAK SPACE counts as white space
      {std::string("gpt\0-5", 6), true},
  };
  for (const Case& c : cases) {
    const base::Error e = checkModelArgument(c.model);
    EXPECT_EQ(static_cast<bool>(e), c.refused) << "model: \"" << c.model << "\"";
    if (c.refused) {
      EXPECT_EQ(e.message(), "invalid model name");
    }
  }
}

TEST(ParseModelsOutputTest, KeepsIdentifiersInPrintedOrder) {
  struct Case {
    std::string name;
    std::string in;
    Args want;
  };
  // A line that holds a marker such as "Error" anywhere, in that exact case, is dropped; other
  // lines are cut at the first " - " and trimmed. In "- x - y" the leading hyphen has no space
  // before it, so the cut falls at the second one and leaves "- x".
  const Case cases[] = {
      {"typical listing",
       "\x1b[2K\x1b[1;32mLoading models...\x1b[0m\n"
       "\x1b[1mAvailable models\x1b[0m\n\n"
       "auto - Auto\n"
       "\x1b[36mgpt-5\x1b[0m - GPT 5\n"
       "Tip: use --model to pick one\n",
       {"auto", "gpt-5"}},
      {"leading hyphen stays whole", "- not a model\n- x - y\n", {"- not a model", "- x"}},
      {"no qualifying line", "Loading...\nError: not logged in\n\n  \n", {}},
      {"empty", "", {}},
      {"marker case matters",
       "error-model\nloading-fast\ntip: x\n",
       {"error-model", "loading-fast", "tip: x"}},
      {"marker anywhere", "gpt-Error-5\nmyAvailable\n", {}},
      {"crlf and padding", "  sonnet-4  \r\nopus-4 -   Opus\r\n", {"sonnet-4", "opus-4"}},
      {"duplicates and last line without feed", "a\na - A\nb", {"a", "a", "b"}},
      {"dash without spaces is part of the id", "gpt-5-mini\nx -y\n", {"gpt-5-mini", "x -y"}},
      {"only the first separator cuts", "m1 - one - two\n", {"m1"}},
      {"escape inside a word", "gp\x1b[0mt\n", {"gpt"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseModelsOutput(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::bridge
