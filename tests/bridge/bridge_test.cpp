#include "bridge/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "bridge/acp_bridge.h"
#include "bridge/cli_bridge.h"

namespace quorvane::bridge {
namespace {

TEST(NormalizeModelTest, MapsEmptyAndDefaultToAutoAndTrimsTheRest) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Trimming comes before the comparison, so "  default\t" becomes "auto". The comparison itself
  // is exact: "Default" and "defaults" pass through. The bytes C2 A0 are a UTF-8 no-break space,
  // which is trimmed as well.
  const Case cases[] = {
      {"", "auto"},           {"   ", "auto"},
      {"default", "auto"},    {"  default\t", "auto"},
      {"Default", "Default"}, {"defaults", "defaults"},
      {"  gpt-5  ", "gpt-5"}, {"\xC2\xA0sonnet-4\n", "sonnet-4"},
      {"auto", "auto"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeModel(c.in), c.want) << "input: \"" << c.in << "\"";
  }
}

TEST(AnsiEscapeTest, DeletesColourAndCursorSequencesOnly) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"colour", "\x1b[1;32mgreen", "green"},
      {"reset", "text\x1b[0m", "text"},
      {"line clear", "\x1b[Kline", "line"},
      {"several", "\x1b[2K\x1b[1;32ma\x1b[0m b", "a b"},
      {"private mode stays", "\x1b[?25lx", "\x1b[?25lx"},
      {"no letter stays", "\x1b[12;", "\x1b[12;"},
      {"bracket without escape stays", "[1;32m", "[1;32m"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    re2::RE2::GlobalReplace(&s, ansiEscapeRe(), "");
    EXPECT_EQ(s, c.want) << c.name;
  }
}

TEST(NewBridgeTest, PoolSizeIsMaxConcurrentOrOne) {
  struct Case {
    std::int64_t maxConcurrent;
    std::size_t want;
  };
  const Case cases[] = {{0, 1}, {-3, 1}, {1, 1}, {5, 5}};
  const auto timeout = std::chrono::seconds(300);
  for (const Case& c : cases) {
    auto cli = NewBridge("agent", base::DefaultLogger(), /*useACP=*/false, /*chatOnly=*/true,
                         c.maxConcurrent, timeout);
    auto* asCLI = dynamic_cast<CLIBridge*>(cli.get());
    ASSERT_NE(asCLI, nullptr) << c.maxConcurrent;
    EXPECT_EQ(asCLI->slots(), c.want) << "cli, maxConcurrent " << c.maxConcurrent;
    EXPECT_EQ(asCLI->busySlots(), 0u);

    auto acp = NewBridge("agent", base::DefaultLogger(), /*useACP=*/true, /*chatOnly=*/true,
                         c.maxConcurrent, timeout);
    auto* asACP = dynamic_cast<ACPBridge*>(acp.get());
    ASSERT_NE(asACP, nullptr) << c.maxConcurrent;
    EXPECT_EQ(asACP->workers().size(), c.want) << "acp, maxConcurrent " << c.maxConcurrent;
  }
}

}  // namespace
}  // namespace quorvane::bridge
