// The chat-only workspace: a fresh, empty temporary directory with its own
// minimal Cursor CLI configuration, in which an agent process runs so that it
// sees neither project files nor the user's own Cursor configuration; and the
// environment handed to agent processes.
//
// Layout of a workspace (tempDir made in $TMPDIR, else /tmp):
//   tempDir                         0700  named "quorvane-ws-" + random part
//   tempDir/.cursor                 0755
//   tempDir/.cursor/rules           0755  empty
//   tempDir/.cursor/cli-config.json 0644
//   {"editor":{"vimMode":false},"permissions":{"allow":[],"deny":[]},"version":1} tempDir/.config
//   0755  only when CURSOR_API_KEY is set
// Modes are set explicitly, whatever the process umask.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::workspace {

// Environment overrides: variable name to value.
using EnvOverrides = std::map<std::string, std::string>;

// A workspace made by ChatOnly. The caller owns dir and removes it, with
// everything below it, through RemoveAll when it no longer needs it.
struct Workspace {
  std::string dir;   // tempDir
  EnvOverrides env;  // overrides for the agent process (see ChatOnly)
};

// Makes a new workspace. The overrides are:
// - authConfigDir non-empty: only CURSOR_CONFIG_DIR = authConfigDir;
// - otherwise CURSOR_CONFIG_DIR = tempDir/.cursor, and when CURSOR_API_KEY is
//   set to a non-empty value (read at every call) also HOME = USERPROFILE =
//   tempDir and XDG_CONFIG_HOME = tempDir/.config.
// Errors: "mkdtemp: %w", "mkdir .cursor/rules: %w", "write cli-config.json: %w";
// on error nothing made by the call is left on disk.
base::Result<Workspace> ChatOnly(const std::string& authConfigDir);

// The environment for a child: base with every entry whose name is overridden
// replaced in place (each occurrence), entries without '=' copied unchanged,
// and the overrides missing from base appended after it. base is not changed;
// with no overrides the result equals base.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const EnvOverrides& overrides);

// Position of the first c in s, or -1.
std::ptrdiff_t indexOf(std::string_view s, char c);

// Removes dir and everything below it, symbolic links as links. Directories
// below it that lack write or search permission for their owner (an agent
// may leave such ones) get it first. A missing dir is not an error; a
// removal that still fails (descriptors exhausted, say) is logged at Warn
// with dir and the path that could not be removed, and dir is remembered
// for RetryRemovals. Thread-safe, as are the two below.
void RemoveAll(const std::string& dir);

// Tries again to remove every dir whose RemoveAll failed; those removed now
// (or gone meanwhile) are forgotten, and failing again is logged at Debug
// only. Returns those still on disk. Cheap while none waits: the transports
// call it at every call.
std::vector<std::string> RetryRemovals();

// For the stop: RetryRemovals, then a Warn "workspaces left on disk" with
// the paths of those that still remain, if any.
void RemoveLeftovers();

// Makes a new directory from pattern, a path whose last six characters are
// "XXXXXX" (replaced by a random part), accessible to its owner only; returns
// its path. Errors: "<pattern>: <errno text>".
base::Result<std::string> MakeTempDir(const std::string& pattern);

namespace internal {

// The system's temporary directory: $TMPDIR when non-empty, else /tmp.
std::string TempRoot();

// Called between the steps of chatOnlyIn with tempDir, so tests can make a
// later step fail for real (by putting something in its way).
struct Hooks {
  std::function<void(const std::string& tempDir)> before_rules;
  std::function<void(const std::string& tempDir)> before_config;
};

// ChatOnly with the temporary directory root given.
base::Result<Workspace> chatOnlyIn(const std::string& tempRoot, const std::string& authConfigDir,
                                   const Hooks& hooks = {});

}  // namespace internal

}  // namespace quorvane::workspace
