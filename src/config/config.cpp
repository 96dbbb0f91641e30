#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace quorvane::config {

namespace {

using base::Error;

// Reads the whole file; nullopt with err == ENOENT when it does not exist.
std::optional<std::string> ReadWholeFile(const std::string& path, int& err, Error& failure) {
  // err is set even on success, and it carries the errno apart from the text in failure, so that
  // Load can tell a missing file from an unreadable one.
  err = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    failure = Error::New("open " + path + ": " + base::ErrnoText(err));
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved before the descriptor is closed, because close may overwrite errno.
      err = errno;
      failure = Error::New("read " + path + ": " + base::ErrnoText(err));
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// A decoding failure with the place in the file; caught in Load.
struct DecodeError {
  std::string message;
};

[[noreturn]] void Fail(const YAML::Node& n, const std::string& what) {
  const YAML::Mark m = n.Mark();
  std::string text = "yaml: ";
  if (!m.is_null()) text += "line " + std::to_string(m.line + 1) + ": ";
  throw DecodeError{text + what};
}

std::string Describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Null: return "null";
    // yaml-cpp tags a quoted scalar "!". Telling the two apart explains a refusal: port: "9000"
    // gives: cannot decode the string "9000" as an integer for port.
    default: return n.Tag() == "!" ? "the string \"" + n.Scalar() + "\"" : "`" + n.Scalar() + "`";
  }
}

// A quoted scalar ("9000") is a string, never a number or a boolean.
bool IsPlainScalar(const YAML::Node& n) { return n.IsScalar() && n.Tag() != "!"; }

void DecodeInt(const YAML::Node& n, const std::string& key, std::int64_t& out) {
  std::int64_t v;
  // The plain-scalar test comes first because the conversion looks only at the text and would
  // accept a quoted number too. v is read only after a successful conversion.
  if (!IsPlainScalar(n) || !YAML::convert<std::int64_t>::decode(n, v)) {
    Fail(n, "cannot decode " + Describe(n) + " as an integer for " + key);
  }
  out = v;
}

void DecodeBool(const YAML::Node& n, const std::string& key, bool& out) {
  bool v;
  if (!IsPlainScalar(n) || !YAML::convert<bool>::decode(n, v)) {
    Fail(n, "cannot decode " + Describe(n) + " as a boolean for " + key);
  }
  out = v;
}

void DecodeString(const YAML::Node& n, const std::string& key, std::string& out) {
  // Quoting does not matter here: a plain 9000 or true is taken as its text. Null is not a scalar
  // and is refused.
  if (!n.IsScalar()) Fail(n, "cannot decode " + Describe(n) + " as a string for " + key);
  out = n.Scalar();
}

void DecodeStrings(const YAML::Node& n, const std::string& key, std::vector<std::string>& out) {
  if (!n.IsSequence()) Fail(n, "cannot decode " + Describe(n) + " as a list of strings for " + key);
  std::vector<std::string> items;
  for (const YAML::Node& item : n) {
    if (item.IsNull()) {
      // A null item becomes an empty string and keeps its place in the list, whereas DecodeString
      // would refuse it.
      items.emplace_back();
      continue;
    }
    std::string s;
    DecodeString(item, key + " item", s);
    items.push_back(std::move(s));
  }
  // Replaces the whole list instead of adding to it, and only once every item has decoded.
  out = std::move(items);
}

void DecodeStringMap(const YAML::Node& n, const std::string& key,
                     std::vector<std::pair<std::string, std::string>>& out) {
  if (!n.IsMap()) Fail(n, "cannot decode " + Describe(n) + " as a mapping of strings for " + key);
  // A vector of pairs keeps the file's order, which a sorted map would lose. A null on either side
  // fails the load.
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& kv : n) {
    std::string name;
    std::string target;
    DecodeString(kv.first, key + " name", name);
    DecodeString(kv.second, key + " value", target);
    items.emplace_back(std::move(name), std::move(target));
  }
  out = std::move(items);
}

// Lays the document's keys over cfg; a null value keeps the field's value.
void Decode(const YAML::Node& root, Config& cfg) {
  if (root.IsNull()) return;
  if (!root.IsMap())
    Fail(root, "cannot decode " + Describe(root) + " as the configuration (a mapping)");
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    if (v.IsNull()) continue;
    if (key == "port") {
      DecodeInt(v, key, cfg.Port);
    } else if (key == "cursor_cli_path") {
      DecodeString(v, key, cfg.CursorCLIPath);
    } else if (key == "default_model") {
      DecodeString(v, key, cfg.DefaultModel);
    } else if (key == "timeout") {
      DecodeInt(v, key, cfg.Timeout);
    } else if (key == "max_concurrent") {
      DecodeInt(v, key, cfg.MaxConcurrent);
    } else if (key == "use_acp") {
      DecodeBool(v, key, cfg.UseACP);
    } else if (key == "chat_only_workspace") {
      DecodeBool(v, key, cfg.ChatOnlyWorkspace);
    } else if (key == "tool_calls") {
      DecodeBool(v, key, cfg.ToolCalls);
    } else if (key == "continue_conversations") {
      DecodeBool(v, key, cfg.ContinueConversations);
    } else if (key == "queue_timeout") {
      DecodeInt(v, key, cfg.QueueTimeout);
    } else if (key == "api_key") {
      DecodeString(v, key, cfg.APIKey);
    } else if (key == "log_level") {
      DecodeString(v, key, cfg.LogLevel);
    } else if (key == "available_models") {
      DecodeStrings(v, key, cfg.AvailableModels);
    } else if (key == "allowed_origins") {
      DecodeStrings(v, key, cfg.AllowedOrigins);
    } else if (key == "model_aliases") {
      DecodeStringMap(v, key, cfg.ModelAliases);
    }
  }
}

std::string JoinPath(std::string dir, std::string_view rest) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The root keeps its single slash: "/" gives "/.quorvane/config.yaml", and "/home/u/" gives
  // "/home/u/.quorvane/config.yaml".
  if (dir != "/") dir += '/';
  dir.append(rest);
  return dir;
}

}  // namespace

Config Defaults() { return Config{}; }

Error Config::validate() const {
  if (Port <= 0) return Error::New("port must be > 0, got " + std::to_string(Port));
  if (CursorCLIPath.empty()) return Error::New("cursor_cli_path must not be empty");
  if (Timeout <= 0) return Error::New("timeout must be > 0, got " + std::to_string(Timeout));
  if (QueueTimeout <= 0) {
    return Error::New("queue_timeout must be > 0, got " + std::to_string(QueueTimeout));
  }
  return {};
}

base::Result<Config> Load(const std::string& path_in) {
  std::string path = path_in;
  if (path.empty()) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the service never changes its environment, and getenv alone is safe.
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return base::Fail(
          Error::Wrap("resolving home directory", Error::New("$HOME is not defined")));
    }
    path = JoinPath(home, ".quorvane/config.yaml");
  }

  int err = 0;
  Error read_failure;
  std::optional<std::string> data = ReadWholeFile(path, err, read_failure);
  if (!data) {
    // Only ENOENT counts as having no configuration, for a given path as well as the home one.
    // Other failures, such as denied permission, are errors, so an existing file is not silently
    // ignored.
    if (err == ENOENT) return Defaults();
    return base::Fail(Error::Wrap("reading config file " + path, read_failure));
  }

  Config cfg = Defaults();
  try {
    Decode(YAML::Load(*data), cfg);
  } catch (const DecodeError& e) {
    return base::Fail(Error::Wrap("parsing config file " + path, Error::New(e.message)));
  } catch (const YAML::Exception& e) {
    std::string text = "yaml: ";
    if (!e.mark.is_null()) {
      text += "line " + std::to_string(e.mark.line + 1) + ", column " +
              std::to_string(e.mark.column + 1) + ": ";
    }
    text += e.msg;
    return base::Fail(Error::Wrap("parsing config file " + path, Error::New(text)));
  }

  // Runs after the overlay, so it judges the merged values: a file with "timeout: 0" decodes well
  // but is refused here.
  if (Error e = cfg.validate()) return base::Fail(Error::Wrap("validating config", e));
  return cfg;
}

}  // namespace quorvane::config
