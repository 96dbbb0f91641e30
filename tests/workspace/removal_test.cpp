// RemoveAll against what an agent may leave in its workspace: directories
// and files without write, read or search permission, and symbolic links
// out of the workspace; and the warning when removal still fails. The
// removals run without root's file-mode override, as a service run by an
// ordinary user would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/captured_log.h"
#include "workspace/without_file_capabilities.h"
#include "workspace/workspace.h"

namespace fs = std::filesystem;

namespace quorvane::testing {
namespace {

using ::testing::HasSubstr;

void Write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

void Chmod(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

class Removal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ws-removal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // Whatever a failed case left, with its modes put back.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(Removal, WhatTheAgentMadeInaccessibleGoesToo) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& ws)> make;
    std::string blocked;  // a file that a plain unlink cannot remove
  };
  const std::vector<Case> cases = {
      {"read-only directory with a read-only file",
       [](const fs::path& ws) {
         fs::create_directory(ws / "ro");
         Write(ws / "ro" / "f", "x");
         Chmod(ws / "ro" / "f", 0444);
         Chmod(ws / "ro", 0555);
       },
       "ro/f"},
      {"nested: read-only, then search-only, then no permission at all",
       [](const fs::path& ws) {
         fs::create_directories(ws / "a" / "b" / "c");
         Write(ws / "a" / "b" / "c" / "deep", "x");
         Write(ws / "a" / "b" / "mid", "x");
         Chmod(ws / "a" / "b" / "c", 0000);
         Chmod(ws / "a" / "b", 0100);
         Chmod(ws / "a", 0500);
       },
       "a/b/mid"},
      {"the workspace itself read-only",
       [](const fs::path& ws) {
         Write(ws / "top", "x");
         Chmod(ws, 0500);
       },
       "top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ws = root_ / "quorvane-ws-case";
    fs::create_directory(ws);
    c.make(ws);
    CapturedLog log;
    int unlinkErr = 0;
    ASSERT_TRUE(WithoutFileModeOverride([&] {
      // The fault is real here: the entry resists a plain removal...
      unlinkErr = ::unlink((ws / c.blocked).c_str()) == 0 ? 0 : errno;
      workspace::RemoveAll(ws.string());
    }));
    EXPECT_EQ(unlinkErr, EACCES);
    // ...and RemoveAll removes it all the same.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws))) << "left on disk";
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(Removal, SymbolicLinksAreRemovedNotFollowed) {
  const fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  Write(outside / "keep", "mine");
  Chmod(outside, 0500);
  const fs::path ws = root_ / "quorvane-ws-links";
  fs::create_directory(ws);
  fs::create_directory_symlink(outside, ws / "dir-link");
  fs::create_symlink(outside / "keep", ws / "file-link");
  fs::create_symlink(ws / "missing", ws / "dangling");
  ASSERT_TRUE(WithoutFileModeOverride([&] { workspace::RemoveAll(ws.string()); }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws)));
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u) << "the link's target keeps its mode";
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(Removal, WhatCannotBeRemovedIsLoggedWithItsPath) {
  // The directory that holds the workspace is not the workspace's to change.
  const fs::path parent = root_ / "locked";
  const fs::path ws = parent / "quorvane-ws-stuck";
  fs::create_directories(ws / "inner");
  Chmod(parent, 0555);
  CapturedLog log;
  ASSERT_TRUE(WithoutFileModeOverride([&] { workspace::RemoveAll(ws.string()); }));
  EXPECT_TRUE(fs::exists(ws));
  EXPECT_FALSE(fs::exists(ws / "inner")) << "what could go, went";
  EXPECT_THAT(log.text(), HasSubstr("level=WARN msg=\"workspace not removed\" path=" + ws.string() +
                                    " err=\"" + ws.string() + ": permission denied\"\n"));
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(Removal, EveryDescriptorOpenedIsClosed) {
  // A directory's descriptor lives until the directory itself is gone, on
  // the way down and on the way out of a failure alike.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& root)> make;  // the workspace
    bool removable;
  };
  const std::vector<Case> cases = {
      {"nested tree with a read-only level",
       [](const fs::path& root) {
         fs::path ws = root / "quorvane-ws-deep";
         fs::create_directories(ws / ".cursor" / "rules" / "a" / "b");
         Write(ws / ".cursor" / "cli-config.json", "{}");
         Write(ws / ".cursor" / "rules" / "a" / "b" / "f", "x");
         Chmod(ws / ".cursor" / "rules" / "a", 0500);
         return ws;
       },
       true},
      {"parent that forbids the removal",
       [](const fs::path& root) {
         const fs::path parent = root / "locked";
         fs::path ws = parent / "quorvane-ws-stuck";
         fs::create_directories(ws / "inner" / "more");
         Chmod(parent, 0555);
         return ws;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path ws = c.make(root_);
    CapturedLog log;
    const std::size_t before = OpenDescriptors();
    ASSERT_TRUE(WithoutFileModeOverride([&] { workspace::RemoveAll(ws.string()); }));
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(fs::exists(fs::symlink_status(ws)), !c.removable);
  }
}

TEST_F(Removal, MissingDirectoryIsNoError) {
  CapturedLog log;
  workspace::RemoveAll((root_ / "never-made").string());
  workspace::RemoveAll("");
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace quorvane::testing
