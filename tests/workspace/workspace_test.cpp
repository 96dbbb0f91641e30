// Chat-only workspaces on disk, their environment overrides, and MergeEnv.
#include "workspace/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace quorvane::workspace;
using quorvane::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The exact bytes expected in cli-config.json: 77 of them with no trailing newline, the size the
// mode test also checks on disk.
constexpr char kCliConfig[] =
    R"({"editor":{"vimMode":false},"permissions":{"allow":[],"deny":[]},"version":1})";

// Masking with 07777 drops the file type bits and keeps the permission, setuid, setgid and sticky
// bits. A failed stat is reported without stopping the test, and the zeroed struct then yields
// mode 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, so a missing config shows up as a
// mismatch with kCliConfig.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Directory iteration has no set order and leaves out "." and "..", so callers compare against a
// single expected name.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// Every test gets its own temporary root as TMPDIR, removed afterwards, so it
// can see exactly what a call left behind.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base path is read before TMPDIR is overridden. mkdtemp writes the chosen suffix over the
    // X's in place, which is why the pattern is a mutable string.
    std::string pattern = (fs::temp_directory_path() / "ws-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    tmpdir_.emplace("TMPDIR", root_.c_str());
  }
  void TearDown() override {
    // Destroys the override before the directory it names is deleted; left to the fixture's
    // destructor, that would happen after TearDown.
    tmpdir_.reset();
    fs::remove_all(root_);
  }

  fs::path root_;
  // Optional because the value, root_, is known only once SetUp has made the directory.
  std::optional<ScopedEnv> tmpdir_;
};

TEST_F(WorkspaceTest, EachCallMakesAFreshWorkspaceWithExactModes) {
  // A key inherited from the developer's shell would add .config and break the check below that
  // .cursor is the sole entry.
  ScopedEnv key("CURSOR_API_KEY", nullptr);
  // A restrictive umask must not narrow the modes.
  mode_t old_mask = ::umask(0277);
  // Under umask 0277 a plain mkdir with 0755 would give 0500, and a file created with 0644 would
  // get 0400. The old mask is put back before the first ASSERT, since the umask is process-wide
  // and an early return would leave it in force for later tests.
  auto a = ChatOnly("");
  auto b = ChatOnly("");
  ::umask(old_mask);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_NE(a->dir, b->dir);

  for (const Workspace* ws : {&*a, &*b}) {
    fs::path dir = ws->dir;
    // Shows that TMPDIR, which SetUp points at root_, decides where the workspace goes.
    EXPECT_EQ(dir.parent_path(), root_);
    EXPECT_THAT(dir.filename().string(), StartsWith("quorvane-ws-"));
    EXPECT_GT(dir.filename().string().size(), std::string("quorvane-ws-").size());
    EXPECT_EQ(ModeOf(dir), 0700u);
    EXPECT_EQ(ModeOf(dir / ".cursor"), 0755u);
    EXPECT_EQ(ModeOf(dir / ".cursor/rules"), 0755u);
    EXPECT_TRUE(fs::is_empty(dir / ".cursor/rules"));
    EXPECT_EQ(ModeOf(dir / ".cursor/cli-config.json"), 0644u);
    EXPECT_EQ(fs::file_size(dir / ".cursor/cli-config.json"), 77u);
    EXPECT_EQ(ReadFile(dir / ".cursor/cli-config.json"), kCliConfig);
    EXPECT_THAT(Entries(dir), ElementsAre(".cursor"));
  }
  RemoveAll(a->dir);
  RemoveAll(b->dir);
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(WorkspaceTest, OverridesFollowAuthDirAndApiKey) {
  struct Case {
    const char* name;
    std::string auth_dir;
    // Keeps an unset variable (nullopt) apart from one set to the empty string; both must give the
    // same overrides.
    std::optional<std::string> api_key;
    // True just when auth_dir is empty and the key is non-empty. An auth directory wins over a
    // key: with both set, CURSOR_CONFIG_DIR is the sole override.
    bool home_overridden;  // HOME, USERPROFILE, XDG_CONFIG_HOME and .config
  };
  const Case cases[] = {
      {"key unset", "", std::nullopt, false},
      {"key empty", "", "", false},
      {"key set", "", "sk-test", true},
      {"auth dir, key unset", "/srv/cursor-auth", std::nullopt, false},
      {"auth dir, key set", "/srv/cursor-auth", "sk-test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv key("CURSOR_API_KEY", c.api_key ? c.api_key->c_str() : nullptr);
    auto ws = ChatOnly(c.auth_dir);
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    const fs::path dir = ws->dir;
    // The workspace files are made in every case.
    EXPECT_EQ(ReadFile(dir / ".cursor/cli-config.json"), kCliConfig);

    EnvOverrides want;
    want["CURSOR_CONFIG_DIR"] = c.auth_dir.empty() ? (dir / ".cursor").string() : c.auth_dir;
    if (c.home_overridden) {
      want["HOME"] = dir.string();
      want["USERPROFILE"] = dir.string();
      want["XDG_CONFIG_HOME"] = (dir / ".config").string();
    }
    // Comparing the whole map also catches an override that should not be there, such as HOME when
    // the key is empty.
    EXPECT_EQ(ws->env, want);
    EXPECT_EQ(fs::is_directory(dir / ".config"), c.home_overridden);
    if (c.home_overridden) {
      EXPECT_EQ(ModeOf(dir / ".config"), 0755u);
    }
    RemoveAll(ws->dir);
  }
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(WorkspaceTest, UnusableTempDirFailsWithMkdtemp) {
  const fs::path file = root_ / "not-a-dir";
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // cases run.
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::string tmpdir;
    const char* cause;
  };
  const Case cases[] = {
      {"missing", (root_ / "missing").string(), "no such file or directory"},
      {"regular file", file.string(), "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv tmp("TMPDIR", c.tmpdir.c_str());
    auto ws = ChatOnly("");
    ASSERT_FALSE(ws.has_value());
    EXPECT_THAT(ws.error().message(), StartsWith("mkdtemp: "));
    EXPECT_THAT(ws.error().message(), HasSubstr(c.cause));
    // The missing directory must not be created as a side effect, so root_ still holds just the
    // file made above.
    EXPECT_THAT(Entries(root_), ElementsAre("not-a-dir"));
  }
}

TEST_F(WorkspaceTest, FailingLaterStepRemovesTheWorkspace) {
  // Something already in the way makes the real mkdir or write fail.
  auto make_file = [](const std::string& path) { std::ofstream(path) << "x"; };
  struct Case {
    const char* name;
    // Each hook receives the workspace path and runs just before the step it is named for.
    // before_config can count on .cursor existing, as its create_directory call needs that parent.
    internal::Hooks hooks;
    const char* prefix;
  };
  const Case cases[] = {
      {".cursor is a file",
       {.before_rules = [&](const std::string& d) { make_file(d + "/.cursor"); },
        .before_config = nullptr},
       "mkdir .cursor/rules: "},
      {"rules is a file",
       {.before_rules =
            [&](const std::string& d) {
              // The parent has to exist first, or the file named rules could not be created in it.
              fs::create_directory(d + "/.cursor");
              make_file(d + "/.cursor/rules");
            },
        .before_config = nullptr},
       "mkdir .cursor/rules: "},
      {"cli-config.json is a directory",
       {.before_rules = nullptr,
        .before_config =
            [](const std::string& d) { fs::create_directory(d + "/.cursor/cli-config.json"); }},
       "write cli-config.json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = internal::chatOnlyIn(root_.string(), "", c.hooks);
    ASSERT_FALSE(ws.has_value());
    EXPECT_THAT(ws.error().message(), StartsWith(c.prefix));
    // GoogleTest evaluates the streamed text only when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(fs::is_empty(root_)) << "left behind: " << Entries(root_).front();
  }
}

TEST(TempRoot, TmpdirElseTmp) {
  {
    ScopedEnv tmp("TMPDIR", "/var/scratch");
    EXPECT_EQ(internal::TempRoot(), "/var/scratch");
  }
  // The cast gives both list elements the type const char*; a bare nullptr beside "" would leave
  // the loop's list type undeducible. Unset and empty must both fall back to /tmp.
  for (const char* v : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv tmp("TMPDIR", v);
    EXPECT_EQ(internal::TempRoot(), "/tmp");
  }
}

TEST(MergeEnv, ReplacesInPlaceAndAppendsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> base;
    EnvOverrides overrides;
    std::vector<std::string> want;  // appended overrides in map order
  };
  // In the absent-names case, HOME is replaced at its own position, then CURSOR_CONFIG_DIR and
  // XDG_CONFIG_HOME follow the base entries in key order. A bare "HOME" has no value to replace,
  // so it stays and HOME=/ws is appended.
  const Case cases[] = {
      {"no overrides", {"A=1", "NOEQ", "A=2"}, {}, {"A=1", "NOEQ", "A=2"}},
      {"name twice replaced at both places",
       {"HOME=/root", "PATH=/bin", "HOME=/other"},
       {{"HOME", "/ws"}},
       {"HOME=/ws", "PATH=/bin", "HOME=/ws"}},
      {"entry without = copied",
       {"JUSTTEXT", "HOME=/root"},
       {{"HOME", "/ws"}},
       {"JUSTTEXT", "HOME=/ws"}},
      {"entry equal to an override name but without = is not replaced",
       {"HOME"},
       {{"HOME", "/ws"}},
       {"HOME", "HOME=/ws"}},
      {"absent names appended after base",
       {"PATH=/bin", "HOME=/root"},
       {{"CURSOR_CONFIG_DIR", "/ws/.cursor"}, {"HOME", "/ws"}, {"XDG_CONFIG_HOME", "/ws/.config"}},
       {"PATH=/bin", "HOME=/ws", "CURSOR_CONFIG_DIR=/ws/.cursor", "XDG_CONFIG_HOME=/ws/.config"}},
      {"value with = split at the first",
       {"OPTS=a=b=c", "X=1"},
       {{"OPTS", "new=v"}},
       {"OPTS=new=v", "X=1"}},
      {"prefix of a name is a different name",
       {"HOMEDIR=/h", "HOME_X=/x"},
       {{"HOME", "/ws"}},
       {"HOMEDIR=/h", "HOME_X=/x", "HOME=/ws"}},
      {"empty name and empty value",
       {"=weird", "EMPTY="},
       {{"EMPTY", "set"}},
       {"=weird", "EMPTY=set"}},
      {"empty base", {}, {{"HOME", "/ws"}}, {"HOME=/ws"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = c.base;
    EXPECT_EQ(MergeEnv(c.base, c.overrides), c.want);
    // The caller's list must come through the merge unchanged.
    EXPECT_EQ(c.base, before);
  }
}

TEST(IndexOf, FirstOccurrenceOrMinusOne) {
  EXPECT_EQ(indexOf("A=b=c", '='), 1);
  // Index 0 is a real match, here an empty name before the "=", so callers must test for a
  // negative result and not for zero.
  EXPECT_EQ(indexOf("=x", '='), 0);
  EXPECT_EQ(indexOf("none", '='), -1);
  EXPECT_EQ(indexOf("", '='), -1);
}

}  // namespace
