// The ACP side of the stand-in agent: JSON-RPC 2.0 over standard input and
// output, scripted by directives in the prompt text and by environment
// variables (README.md, section "ACP mode").
#pragma once

#include "invocation.h"

namespace fake_agent {

// Serves one ACP connection until standard input ends; returns the exit code.
int RunAcpAgent(const FakeInvocation& inv);

}  // namespace fake_agent
