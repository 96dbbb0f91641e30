// The commands without a session: --version, models and the --print lines
// (stream-json or text output), scripted as README.md describes.
#pragma once

#include <string>
#include <vector>

#include "directives.h"
#include "invocation.h"

namespace fake_agent {

int RunVersion();
int RunModels();
int RunPrint(const FakeInvocation& inv);

// The reply split into at most n pieces of about equal size, never inside a
// UTF-8 sequence; empty pieces are left out.
std::vector<std::string> SplitPieces(const std::string& text, int n);

// What the real agent adds to an assistant line after its session id: the
// model_call_id of the flush before one of its own tool calls (empty: none)
// and a timestamp_ms (on every line but its final flush).
struct Stamp {
  std::string model_call_id;
  bool timestamp = false;
};

// The stream-json lines (without line ends) of an assistant message and of
// a result line.
std::string AssistantLine(const std::string& text, const std::string& session_id,
                          const Stamp& stamp = {});
std::string ResultLine(const Script& s, const std::string& full_text, const std::string& prompt,
                       const std::string& session_id);

}  // namespace fake_agent
