// The ACP side of the stand-in agent: JSON-RPC 2.0 over standard input and
// output, scripted by directives in the prompt text and by environment
// variables (see README.md, section "ACP mode").
#pragma once

#include <string>

namespace fake_agent {

struct AcpOptions {
  std::string workspace;  // --workspace, may be empty
  std::string model;      // --model, may be empty
};

// Serves one ACP connection until standard input ends; returns the exit code.
int RunAcpAgent(const AcpOptions& opts, int argc, char** argv);

}  // namespace fake_agent
