/*
 * Turns a file with one JSON object per agent run into FakeAgentInvocation values and answers
 * questions about their arguments and environment. ReadFakeAgentRecord hands each parsed line to
 * ParseEntry, which checks the fields; the first bad line ends the read with an error and no
 * entries. ProcessAlive stands apart and asks the kernel about a pid.
 */
#include "support/fake_agent_record.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/json.h"

namespace quorvane::testing {

namespace json = base::json;
using base::Error;
using base::Fail;

std::string FakeAgentInvocation::Prompt() const {
  return argv.empty() ? std::string() : argv.back();
}

std::optional<std::string> FakeAgentInvocation::OptionValue(std::string_view option) const {
  // Comparing i + 1 with the size keeps an empty argv from wrapping around, and an option in last
  // place has no value.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == option) return argv[i + 1];
  }
  return std::nullopt;
}

bool FakeAgentInvocation::HasArg(std::string_view arg) const {
  for (const auto& a : argv) {
    if (a == arg) return true;
  }
  return false;
}

std::optional<std::string> FakeAgentInvocation::Env(const std::string& name) const {
  auto it = env.find(name);
  // A name the record lacks and one recorded as null both give nullopt.
  return it == env.end() ? std::nullopt : it->second;
}

namespace {

base::Result<FakeAgentInvocation> ParseEntry(const json::Node& root) {
  if (root.kind() != json::Kind::Object) return Fail("not an object");
  FakeAgentInvocation inv;
  const json::Node* argv = root.Find("argv");
  if (!argv || argv->kind() != json::Kind::Array) return Fail("no argv list");
  for (const json::Node& a : argv->items()) {
    if (a.kind() != json::Kind::String) return Fail("argv item is not a string");
    inv.argv.push_back(a.str());
  }
  const json::Node* cwd = root.Find("cwd");
  if (!cwd || cwd->kind() != json::Kind::String) return Fail("no cwd");
  inv.cwd = cwd->str();
  const json::Node* pid = root.Find("pid");
  if (!pid) return Fail("no pid");
  auto pid_value = pid->AsInt64();
  if (!pid_value) return Fail(Error::Wrap("pid", pid_value.error()));
  inv.pid = static_cast<int>(*pid_value);
  // Unlike the other fields, stdin may be absent or of another kind; stdin_kind then stays empty.
  if (const json::Node* in = root.Find("stdin"); in && in->kind() == json::Kind::String)
    inv.stdin_kind = in->str();
  const json::Node* env = root.Find("env");
  if (!env || env->kind() != json::Kind::Object) return Fail("no env object");
  for (const auto& [name, value] : env->members()) {
    if (value.is_null()) {
      inv.env[name] = std::nullopt;
    } else if (value.kind() == json::Kind::String) {
      inv.env[name] = value.str();
    } else {
      return Fail("env value of " + name + " is neither string nor null");
    }
  }
  return inv;
}

}  // namespace

base::Result<std::vector<FakeAgentInvocation>> ReadFakeAgentRecord(const std::string& path) {
  std::vector<FakeAgentInvocation> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty()) continue;
    auto doc = json::ParseWhole(line);
    if (!doc) return Fail(Error::Wrap("record line " + std::to_string(n), doc.error()));
    auto entry = ParseEntry(doc->root());
    if (!entry) return Fail(Error::Wrap("record line " + std::to_string(n), entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks the pid. Other errors, such as EPERM, still mean
  // that a process exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie still answers kill(); look at its state.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name may itself contain ')', so the last one counts: in "7 (a) b) S 1" it is at
  // index 7 and the state S at index 9.
  auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return false;
  char state = content[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace quorvane::testing
