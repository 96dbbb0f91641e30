#include "acp_mode.h"

#include "acp_agent.h"
#include "costs.h"

namespace fake_agent {

int RunAcpMode(const FakeInvocation& inv) {
  // A real agent takes its time to start before it reads a request.
  PayStartCost();
  return RunAcpAgent(inv);
}

}  // namespace fake_agent
