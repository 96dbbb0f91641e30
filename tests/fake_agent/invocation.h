// The command line of one run of the stand-in agent, parsed into the forms
// the service uses: "--version", "models", the "--print" lines and "acp".
#pragma once

#include <string>
#include <vector>

namespace fake_agent {

enum class Command {
  Version,  // --version
  Models,   // models
  Print,    // --print --mode ask ... PROMPT
  Acp,      // [--workspace DIR] [--model M] acp
  Invalid,  // anything else; `error` says why
};

struct FakeInvocation {
  int argc = 0;
  char** argv = nullptr;
  std::vector<std::string> args;  // argv[1..], as received

  Command command = Command::Invalid;
  std::string error;  // for Invalid

  // Options of the --print and acp forms.
  bool trust = false;
  bool stream_partial_output = false;
  std::string mode;           // --mode
  std::string output_format;  // --output-format: "stream-json" or "text"
  bool has_workspace = false;
  std::string workspace;
  bool has_model = false;
  std::string model;
  std::string prompt;  // the last argument of a --print line
};

FakeInvocation ParseInvocation(int argc, char** argv);

}  // namespace fake_agent
