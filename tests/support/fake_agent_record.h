// Reads the record file that the stand-in agent appends to when
// FAKE_AGENT_RECORD names it: one entry per agent run, in the order written.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::testing {

struct FakeAgentInvocation {
  std::vector<std::string> argv;  // the arguments after the program name
  std::string cwd;
  int pid = 0;
  std::string stdin_kind;  // "null", "pipe", "tty", "file", "closed" or "other"
  // CURSOR_CONFIG_DIR, HOME, USERPROFILE, XDG_CONFIG_HOME and CURSOR_API_KEY;
  // nullopt when the variable was not set.
  std::map<std::string, std::optional<std::string>> env;

  // The last argument (the prompt of a --print run); empty without arguments.
  std::string Prompt() const;
  // The argument after the first occurrence of `option`, if there is one.
  std::optional<std::string> OptionValue(std::string_view option) const;
  bool HasArg(std::string_view arg) const;
  std::optional<std::string> Env(const std::string& name) const;
};

// All entries of the record file; a missing file gives an empty list. A line
// that is not a well-formed entry is an error naming the line.
base::Result<std::vector<FakeAgentInvocation>> ReadFakeAgentRecord(const std::string& path);

// True while a process with this pid exists and is not a zombie (for checks
// that an agent was killed and reaped; meaningful only shortly after the run).
bool ProcessAlive(int pid);

}  // namespace quorvane::testing
