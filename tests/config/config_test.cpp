#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "config/test_files.h"

namespace quorvane::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::ScopedEnv;
using testing::TempDir;

// The values are written out instead of being taken from Defaults(), so a change there makes the
// tests fail. The function also fits the check field of the load table and is used there directly.
void ExpectDefaults(const Config& c) {
  EXPECT_EQ(c.Port, 8976);
  EXPECT_EQ(c.CursorCLIPath, "agent");
  EXPECT_EQ(c.DefaultModel, "auto");
  EXPECT_EQ(c.Timeout, 300);
  EXPECT_EQ(c.MaxConcurrent, 5);
  EXPECT_FALSE(c.UseACP);
  EXPECT_TRUE(c.ChatOnlyWorkspace);
  EXPECT_FALSE(c.ToolCalls);
  EXPECT_EQ(c.LogLevel, "INFO");
  EXPECT_TRUE(c.AvailableModels.empty());
  EXPECT_TRUE(c.AllowedOrigins.empty());
  EXPECT_TRUE(c.ModelAliases.empty());
}

TEST(ConfigTest, DefaultsHoldTheDocumentedValues) {
  ExpectDefaults(Defaults());
  // validate returns an error that is false when no rule is broken, so the defaults have to
  // satisfy the rules on port, path and timeout themselves.
  EXPECT_FALSE(Defaults().validate());
}

TEST(ConfigTest, LoadLaysFileKeysOverDefaults) {
  struct Case {
    const char* name;
    std::string yaml;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"empty file", "", ExpectDefaults},
      {"comments only", "# nothing here\n\n", ExpectDefaults},
      {"only port", "port: 9000\n",
       [](const Config& c) {
         Config want = Defaults();
         want.Port = 9000;
         EXPECT_EQ(c.Port, 9000);
         EXPECT_EQ(c.CursorCLIPath, want.CursorCLIPath);
         EXPECT_EQ(c.Timeout, want.Timeout);
         EXPECT_EQ(c.MaxConcurrent, want.MaxConcurrent);
         EXPECT_TRUE(c.ChatOnlyWorkspace);
       }},
      {"null values keep defaults", "port:\ncursor_cli_path: ~\nuse_acp: null\navailable_models:\n",
       ExpectDefaults},
      {"unknown keys ignored", "verbose: true\nnested: {a: [1, 2]}\nport: 9001\n",
       [](const Config& c) { EXPECT_EQ(c.Port, 9001); }},
      {"complete file",
       "port: 8080\ncursor_cli_path: /opt/cursor/agent\ndefault_model: sonnet-4.5\ntimeout: 60\n"
       "max_concurrent: 2\nuse_acp: true\nchat_only_workspace: false\ntool_calls: true\nlog_level: DEBUG\n"
       "available_models:\n  - gpt-5\n  - sonnet-4.5\nallowed_origins: [\"https://app.example\", \"*\"]\n",
       [](const Config& c) {
         EXPECT_EQ(c.Port, 8080);
         EXPECT_EQ(c.CursorCLIPath, "/opt/cursor/agent");
         EXPECT_EQ(c.DefaultModel, "sonnet-4.5");
         EXPECT_EQ(c.Timeout, 60);
         EXPECT_EQ(c.MaxConcurrent, 2);
         EXPECT_TRUE(c.UseACP);
         EXPECT_FALSE(c.ChatOnlyWorkspace);
         EXPECT_TRUE(c.ToolCalls);
         EXPECT_EQ(c.LogLevel, "DEBUG");
         EXPECT_EQ(c.AvailableModels, (std::vector<std::string>{"gpt-5", "sonnet-4.5"}));
         EXPECT_EQ(c.AllowedOrigins, (std::vector<std::string>{"https://app.example", "*"}));
       }},
      {"the keys of sessions, waiting and the key",
       "continue_conversations: false\nqueue_timeout: 30\napi_key: s3cret\n",
       [](const Config& c) {
         EXPECT_FALSE(c.ContinueConversations);
         EXPECT_EQ(c.QueueTimeout, 30);
         EXPECT_EQ(c.APIKey, "s3cret");
       }},
      {"max_concurrent zero is not validated", "max_concurrent: 0\n",
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrent, 0); }},
      {"no upper bound on port or timeout", "port: 70000\ntimeout: 9999999999\n",
       [](const Config& c) {
         EXPECT_EQ(c.Port, 70000);
         EXPECT_EQ(c.Timeout, 9999999999);
       }},
      {"yaml 1.1 booleans", "use_acp: yes\nchat_only_workspace: off\n",
       [](const Config& c) {
         EXPECT_TRUE(c.UseACP);
         EXPECT_FALSE(c.ChatOnlyWorkspace);
       }},
      {"numeric scalar as a string field", "default_model: 5\n",
       [](const Config& c) { EXPECT_EQ(c.DefaultModel, "5"); }},
      {"log_level stored as written", "log_level: whatever\n",
       [](const Config& c) { EXPECT_EQ(c.LogLevel, "whatever"); }},
      {"model aliases in file order",
       "model_aliases:\n  claude-opus-5-6: claude-4.6-opus-high\n  fast: gpt-5\n",
       [](const Config& c) {
         EXPECT_EQ(c.ModelAliases,
                   (std::vector<std::pair<std::string, std::string>>{
                       {"claude-opus-5-6", "claude-4.6-opus-high"}, {"fast", "gpt-5"}}));
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.Write("config.yaml", c.yaml);
    auto got = Load(path);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    c.check(*got);
  }
}

TEST(ConfigTest, LoadReportsTheFirstBrokenRuleOrTheParseError) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want_exact;   // whole message after the path prefix, or
    std::string want_prefix;  // only its start (the YAML reader's own wording follows)
  };
  const Case cases[] = {
      {"port zero", "port: 0\n", "validating config: port must be > 0, got 0", ""},
      {"port negative", "port: -1\n", "validating config: port must be > 0, got -1", ""},
      {"empty path wins over timeout", "cursor_cli_path: \"\"\ntimeout: 0\n",
       "validating config: cursor_cli_path must not be empty", ""},
      {"port wins over everything", "port: 0\ncursor_cli_path: \"\"\ntimeout: 0\n",
       "validating config: port must be > 0, got 0", ""},
      {"timeout zero", "timeout: 0\n", "validating config: timeout must be > 0, got 0", ""},
      {"timeout negative", "timeout: -30\n", "validating config: timeout must be > 0, got -30", ""},
      {"string for port", "port: abc\n", "", "parsing config file {}: yaml: line 1: "},
      {"quoted number for port", "port: \"9000\"\n", "", "parsing config file {}: yaml: line 1: "},
      {"fraction for timeout", "port: 1\ntimeout: 1.5\n", "",
       "parsing config file {}: yaml: line 2: "},
      {"not a boolean", "use_acp: maybe\n", "", "parsing config file {}: yaml: "},
      {"list for a string", "cursor_cli_path: [a, b]\n", "", "parsing config file {}: yaml: "},
      {"scalar for a list", "available_models: gpt-5\n", "", "parsing config file {}: yaml: "},
      {"mapping item in a list", "allowed_origins:\n  - {a: b}\n", "",
       "parsing config file {}: yaml: "},
      {"list for the model aliases", "model_aliases: [a, b]\n", "",
       "parsing config file {}: yaml: "},
      {"an alias to a list", "model_aliases:\n  a: [b]\n", "", "parsing config file {}: yaml: "},
      {"overflowing integer", "port: 99999999999999999999\n", "", "parsing config file {}: yaml: "},
      {"syntax error", "port: [1\n", "", "parsing config file {}: yaml: line "},
      {"document not a mapping", "- port\n- 9000\n", "", "parsing config file {}: yaml: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.Write("config.yaml", c.yaml);
    auto got = Load(path);
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string msg = got.error().message();
    // Validation messages do not name the file and can be compared whole. Parse messages do name
    // it, and the rest of their text comes from the YAML reader, so just their start is fixed.
    if (!c.want_exact.empty()) {
      EXPECT_EQ(msg, c.want_exact) << c.name;
    } else {
      std::string prefix = c.want_prefix;
      // The path differs from run to run, so the rows hold {} in its place and the two characters
      // are swapped for it here. A row that uses want_prefix therefore has to contain {}.
      prefix.replace(prefix.find("{}"), 2, path);
      EXPECT_THAT(msg, StartsWith(prefix)) << c.name;
      // A message equal to the prefix would pass the check above, yet it would not say what is
      // wrong.
      EXPECT_GT(msg.size(), prefix.size()) << c.name << ": the reader's message is missing";
    }
  }
}

TEST(ConfigTest, MissingFileGivesDefaultsWithoutValidation) {
  TempDir dir;
  // The directory exists and just the file is missing; this is the one failure to open that counts
  // as "no config" and not as an error.
  auto got = Load((dir.path() / "absent.yaml").string());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ExpectDefaults(*got);
}

TEST(ConfigTest, UnreadablePathsReportTheSystemError) {
  TempDir dir;
  const std::string sub = (dir.path() / "adir").string();
  fs::create_directory(sub);
  // A directory can be opened for reading and fails when it is read, which is why the message says
  // read where the later ones say open.
  auto got = Load(sub);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "reading config file " + sub + ": read " + sub + ": is a directory");

  // A path through a regular file is not "missing": ENOTDIR is reported.
  const std::string file = dir.Write("plain", "port: 1\n");
  got = Load(file + "/config.yaml");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(),
              StartsWith("reading config file " + file + "/config.yaml: open "));
  // Checked apart from the start of the message, so the text between open and the reason is left
  // free.
  EXPECT_THAT(got.error().message(), HasSubstr("not a directory"));

  if (::geteuid() != 0) {  // root reads files regardless of their mode
    // The content is a valid config, so the file mode is the only thing that can make Load fail.
    const std::string locked = dir.Write("locked.yaml", "port: 1\n");
    ::chmod(locked.c_str(), 0);
    got = Load(locked);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "reading config file " + locked + ": open " + locked + ": permission denied");
  }
}

TEST(ConfigTest, EmptyPathMeansTheFileUnderHome) {
  {
    // An empty HOME has to be treated like a missing one, which the next block checks against the
    // same message; otherwise the path would start at the root directory. The braces end one
    // ScopedEnv before the next is made.
    ScopedEnv home("HOME", "");
    auto got = Load("");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "resolving home directory: $HOME is not defined");
  }
  {
    ScopedEnv home("HOME", nullptr);
    auto got = Load("");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "resolving home directory: $HOME is not defined");
  }
  // Declared outside the blocks because the three below share it, each finding what was written
  // before it.
  TempDir dir;
  {
    // No config file has been written yet, so this is the missing-file case reached through HOME;
    // it has to come before the first Write.
    ScopedEnv home("HOME", dir.path().c_str());
    auto got = Load("");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ExpectDefaults(*got);
  }
  dir.Write(".quorvane/config.yaml", "port: 9100\n");
  {
    // A trailing slash on HOME does not double the separator.
    ScopedEnv home("HOME", (dir.path().string() + "/").c_str());
    auto got = Load("");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // 9100 is not the default 8976, so the file under HOME really was read and not taken as
    // missing.
    EXPECT_EQ(got->Port, 9100);
  }
  // Replaces the file just read, to show that a config found through HOME is validated like one
  // given by path.
  dir.Write(".quorvane/config.yaml", "port: 0\n");
  {
    ScopedEnv home("HOME", dir.path().c_str());
    auto got = Load("");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "validating config: port must be > 0, got 0");
  }
}

}  // namespace
}  // namespace quorvane::config
