#include "workspace/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quorvane::workspace {

namespace {

using base::Error;

// "<path>: <system error text>", the text in lower case like every other
// system error the service reports ("no such file or directory").
Error SysError(const std::string& path, int err) {
  return Error::New(path + ": " + base::ErrnoText(err));
}

// mkdir with an exact mode (the umask would otherwise narrow it); an existing
// directory is fine, so this also serves for parents.
Error MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError(path, err);
  }
  if (::chmod(path.c_str(), mode) != 0) return SysError(path, errno);
  return {};
}

// Writes data to path with exactly the given mode, replacing any file there.
Error WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError(path, errno);
  Error result;
  if (::fchmod(fd, mode) != 0) result = SysError(path, errno);
  std::size_t done = 0;
  while (!result && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = SysError(path, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !result) result = SysError(path, errno);
  return result;
}

// Closes a descriptor when the scope ends.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the directory `name` in parentfd without following a symbolic link,
// and gives its owner read, write and search permission on it, which
// removing what it holds needs. A directory the agent made read-only (or
// unreadable) is made accessible first.
base::Result<int> OpenForRemoval(int parentfd, const char* name, const struct stat& st,
                                 const std::string& path) {
  int fd = ::openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // Not even readable: the mode changes before it can be opened.
    if (::fchmodat(parentfd, name, (st.st_mode & 07777) | S_IRWXU, 0) != 0) {
      return base::Fail(SysError(path, errno));
    }
    fd = ::openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return base::Fail(SysError(path, errno));
  struct stat now;
  if (::fstat(fd, &now) == 0 && (now.st_mode & S_IRWXU) != S_IRWXU &&
      ::fchmod(fd, (now.st_mode & 07777) | S_IRWXU) != 0) {
    Error e = SysError(path, errno);
    ::close(fd);
    return base::Fail(e);
  }
  return fd;
}

// Removes `name` in parentfd (its path is `path`) and, for a directory,
// everything below it; a symbolic link is removed, never followed. Goes on
// past failures and returns the first.
Error RemoveEntry(int parentfd, const char* name, const std::string& path) {
  struct stat st;
  if (::fstatat(parentfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : SysError(path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parentfd, name, 0) != 0 && errno != ENOENT) return SysError(path, errno);
    return Error();
  }
  auto fd = OpenForRemoval(parentfd, name, st, path);
  if (!fd) return fd.error();
  // Closed only after the directory itself is gone: then the last reference
  // to it, and with it the freeing of its inode and blocks (a synchronous
  // discard on some file systems), goes at the close, outside the lock of
  // the parent, which every workspace of the service shares.
  FdCloser closer{*fd};
  Error first;
  // The names first: the directory changes while its entries go.
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(*fd))) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this call's own; readdir only races on a shared one.
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  } else {
    first = SysError(path, errno);
  }
  for (const std::string& n : names) {
    std::string child;
    child.reserve(path.size() + 1 + n.size());
    child.append(path).append(1, '/').append(n);
    Error e = RemoveEntry(*fd, n.c_str(), child);
    if (e && !first) first = e;
  }
  if (::unlinkat(parentfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = SysError(path, errno);
  }
  return first;
}

// The workspaces whose removal failed, to be tried again. Never destroyed:
// a call's task may still remove a workspace while the process exits.
struct Leftovers {
  base::Mutex mu;
  std::set<std::string> dirs QV_GUARDED_BY(mu);
  // Whether dirs may hold any, read without the lock.
  std::atomic<bool> any{false};
};
Leftovers& leftovers() {
  static auto* l = new Leftovers();
  return *l;
}

void remember(const std::string& dir) {
  Leftovers& l = leftovers();
  base::MutexLock g(l.mu);
  l.dirs.insert(dir);
  l.any.store(true);
}

// dir and everything below it removed, or the first failure.
Error removeTree(const std::string& dir) {
  std::string_view path = dir;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);  // "dir/"
  const std::size_t slash = path.rfind('/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return Error();
  const std::string parent(slash == std::string_view::npos ? std::string_view(".")
                           : slash == 0                    ? std::string_view("/")
                                                           : path.substr(0, slash));
  const int parentfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentfd < 0) return errno == ENOENT ? Error() : SysError(parent, errno);
  FdCloser closer{parentfd};
  return RemoveEntry(parentfd, name.c_str(), std::string(path));
}

// The minimal CLI configuration, written with sorted keys.
std::string CliConfig() {
  base::json::Value cfg = base::json::Value::MakeObject();
  cfg["editor"]["vimMode"] = false;
  cfg["permissions"]["allow"] = base::json::Value::MakeArray();
  cfg["permissions"]["deny"] = base::json::Value::MakeArray();
  cfg["version"] = 1;
  return base::json::Marshal(cfg);
}

}  // namespace

base::Result<std::string> MakeTempDir(const std::string& pattern) {
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return base::Fail(SysError(pattern, errno));
  return std::string(buf.data());
}

namespace internal {

std::string TempRoot() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the service never changes its environment, and getenv alone is safe.
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

base::Result<Workspace> chatOnlyIn(const std::string& tempRoot, const std::string& authConfigDir,
                                   const Hooks& hooks) {
  std::string pattern = tempRoot;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += "quorvane-ws-XXXXXX";
  auto made = MakeTempDir(pattern);
  if (!made) return base::Fail(Error::Wrap("mkdtemp", made.error()));
  std::string dir = std::move(*made);
  if (::chmod(dir.c_str(), 0700) != 0) {
    Error e = SysError(dir, errno);
    RemoveAll(dir);
    return base::Fail(Error::Wrap("mkdtemp", e));
  }

  if (hooks.before_rules) hooks.before_rules(dir);
  const std::string cursorDir = dir + "/.cursor";
  Error err = MakeDir(cursorDir, 0755);
  if (!err) err = MakeDir(cursorDir + "/rules", 0755);
  if (err) {
    RemoveAll(dir);
    return base::Fail(Error::Wrap("mkdir .cursor/rules", err));
  }

  if (hooks.before_config) hooks.before_config(dir);
  if (Error e = WriteFile(cursorDir + "/cli-config.json", CliConfig(), 0644)) {
    RemoveAll(dir);
    return base::Fail(Error::Wrap("write cli-config.json", e));
  }

  Workspace ws;
  ws.dir = dir;
  if (!authConfigDir.empty()) {
    ws.env["CURSOR_CONFIG_DIR"] = authConfigDir;
    return ws;
  }
  ws.env["CURSOR_CONFIG_DIR"] = cursorDir;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the service never changes its environment, and getenv alone is safe.
  const char* key = std::getenv("CURSOR_API_KEY");
  if (key != nullptr && *key != '\0') {
    // With an API key the agent needs a home of its own; a .config that cannot
    // be made is left to the agent to complain about.
    const std::string configDir = dir + "/.config";
    (void)MakeDir(configDir, 0755);
    ws.env["HOME"] = dir;
    ws.env["USERPROFILE"] = dir;
    ws.env["XDG_CONFIG_HOME"] = configDir;
  }
  return ws;
}

}  // namespace internal

base::Result<Workspace> ChatOnly(const std::string& authConfigDir) {
  return internal::chatOnlyIn(internal::TempRoot(), authConfigDir);
}

std::ptrdiff_t indexOf(std::string_view s, char c) {
  std::size_t i = s.find(c);
  return i == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(i);
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const EnvOverrides& overrides) {
  if (overrides.empty()) return base;
  std::vector<std::string> out;
  out.reserve(base.size() + overrides.size());
  std::set<std::string, std::less<>> replaced;
  for (const std::string& entry : base) {
    std::ptrdiff_t eq = indexOf(entry, '=');
    if (eq < 0) {
      out.push_back(entry);
      continue;
    }
    std::string name = entry.substr(0, static_cast<std::size_t>(eq));
    auto it = overrides.find(name);
    if (it == overrides.end()) {
      out.push_back(entry);
      continue;
    }
    out.push_back(name + "=" + it->second);
    replaced.insert(std::move(name));
  }
  for (const auto& [name, value] : overrides) {
    if (!replaced.contains(name)) out.push_back(std::string(name).append("=").append(value));
  }
  return out;
}

void RemoveAll(const std::string& dir) {
  if (dir.empty()) return;
  if (Error err = removeTree(dir)) {
    base::DefaultLogger()->Warn("workspace not removed", {{"path", dir}, {"err", err}});
    remember(dir);
  }
}

std::vector<std::string> RetryRemovals() {
  Leftovers& l = leftovers();
  if (!l.any.load()) return {};
  std::set<std::string> dirs;
  {
    base::MutexLock g(l.mu);
    dirs.swap(l.dirs);
    l.any.store(false);
  }
  std::vector<std::string> left;
  for (const std::string& dir : dirs) {
    if (Error err = removeTree(dir)) {
      base::DefaultLogger()->Debug("workspace still not removed", {{"path", dir}, {"err", err}});
      left.push_back(dir);
      remember(dir);
    }
  }
  return left;
}

void RemoveLeftovers() {
  const std::vector<std::string> left = RetryRemovals();
  if (left.empty()) return;
  std::string paths;
  for (const std::string& dir : left) {
    if (!paths.empty()) paths += ' ';
    paths += dir;
  }
  base::DefaultLogger()->Warn("workspaces left on disk", {{"paths", paths}});
}

}  // namespace quorvane::workspace
