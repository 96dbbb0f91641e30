#include "workspace/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "base/json.h"

namespace quorvane::workspace {

namespace {

using base::Error;

// "<path>: <system error text>", the text in lower case like every other
// system error the service reports ("no such file or directory").
Error SysError(const std::string& path, int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error::New(path + ": " + text);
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

namespace internal {

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

base::Result<Workspace> chatOnlyIn(const std::string& tempRoot, const std::string& authConfigDir,
                                   const Hooks& hooks) {
  std::string pattern = tempRoot;
  if (pattern.empty() || pattern.back() != '/') pattern += '/';
  pattern += "quorvane-ws-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return base::Fail(Error::Wrap("mkdtemp", SysError(pattern, errno)));
  }
  std::string dir(buf.data());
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
    if (!replaced.contains(name)) out.push_back(name + "=" + value);
  }
  return out;
}

void RemoveAll(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace quorvane::workspace
