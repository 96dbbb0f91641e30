// /health with the real transports and the stand-in agent: present, failing
// and missing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge/bridge.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

// Asks /health over both transports for each state of the agent and checks that the reply stays a
// 200 with status "ok", while only its cursor_cli member tells whether the agent answered.
TEST(HealthWithAgent, ReportsWhetherTheAgentAnswers) {
  struct Case {
    const char* name;
    std::string agent;
    const char* versionMode;
    std::string cursorCli;  // expected start of the "cursor_cli" member
  };
  const std::vector<Case> cases = {
      {"present", FakeAgentPath(), "ok", "available"},
      {"failing", FakeAgentPath(), "fail", "unavailable: health check: exit status 1"},
      {"missing", "/nonexistent/agent", "ok",
       "unavailable: health check: fork/exec /nonexistent/agent: "},
  };
  for (const auto& c : cases) {
    for (bool acp : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (acp ? " (acp)" : " (cli)"));
      // Set before the bridge and server are made and put back at the end of each round, so no
      // mode leaks into the next case.
      ScopedEnv mode("FAKE_AGENT_VERSION_MODE", c.versionMode);
      TestServer::Options o;
      o.bridge = bridge::NewBridge(c.agent, base::DefaultLogger(), acp, true, 1, 30s);
      TestServer srv(std::move(o));
      HttpResponse r = srv.Fetch("GET", "/health");
      EXPECT_EQ(r.status, 200);
      // The closing quote is left out because the rest of the text, a version or a system error,
      // is not fixed here.
      const std::string prefix = "{\"cursor_cli\":\"" + c.cursorCli;
      // Searching backwards from position 0 can match only at the very start.
      EXPECT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
      EXPECT_TRUE(r.body.ends_with("\",\"status\":\"ok\",\"version\":\"0.2.0\"}\n")) << r.body;
    }
  }
}

}  // namespace
}  // namespace quorvane::testing
