// The record of invocations: with FAKE_AGENT_RECORD set, every run appends one
// JSON line describing how it was started, so tests can check the exact
// argument list, working directory, environment and pid.
#pragma once

#include <string>
#include <string_view>

#include "invocation.h"

namespace fake_agent {

// The environment variables whose value (or absence) each record line holds.
inline constexpr const char* kRecordedEnv[] = {"CURSOR_CONFIG_DIR", "HOME", "USERPROFILE",
                                               "XDG_CONFIG_HOME", "CURSOR_API_KEY"};

// The record line for this process (without the final newline).
std::string RecordLine(const FakeInvocation& inv);

// Appends the record line to $FAKE_AGENT_RECORD, if set, in one write under
// O_APPEND so that concurrent agents never interleave. False when the file
// cannot be written (the caller reports it).
bool AppendRecord(const FakeInvocation& inv);

// Writes all of text to a descriptor; false on failure.
bool WriteText(int fd, std::string_view text);

// The value of an environment variable, or `fallback` when unset.
std::string EnvOr(const char* name, std::string fallback = "");

}  // namespace fake_agent
