// The stand-in for the Cursor agent CLI used by the tests: it answers the
// command lines the service runs, scripted through directives in the prompt
// and environment variables (README.md).
#include <signal.h>

#include "acp_mode.h"
#include "invocation.h"
#include "print_mode.h"
#include "record.h"

int main(int argc, char** argv) {
  using namespace fake_agent;
  // Writes to a reader that has gone away end the process quietly, as with
  // any command-line tool.
  ::signal(SIGPIPE, SIG_DFL);
  const FakeInvocation inv = ParseInvocation(argc, argv);
  // The record comes first, so that a test can find the pid of a run that
  // then hangs.
  if (!AppendRecord(inv)) {
    WriteText(2, "fake agent: cannot write the record file " + EnvOr("FAKE_AGENT_RECORD") + "\n");
    return 3;
  }
  switch (inv.command) {
    case Command::Version: return RunVersion();
    case Command::Models: return RunModels();
    case Command::Print: return RunPrint(inv);
    case Command::Acp: return RunAcpMode(inv);
    case Command::Invalid: break;
  }
  WriteText(2, "fake agent: " + inv.error + "\n");
  return 2;
}
