/*
 * Serves the acp command by handing the whole invocation to RunAcpAgent.
 */
#include "acp_mode.h"

#include "acp_agent.h"

namespace fake_agent {

int RunAcpMode(const FakeInvocation& inv) { return RunAcpAgent(inv); }

}  // namespace fake_agent
