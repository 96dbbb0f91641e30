// The long-lived "acp" form of the stand-in agent: JSON-RPC 2.0 over standard
// input and output.
#pragma once

#include "invocation.h"

namespace fake_agent {

// Serves the ACP connection of an invocation whose command is Command::Acp
// (its workspace and model options parsed); returns the exit status.
int RunAcpMode(const FakeInvocation& inv);

}  // namespace fake_agent
