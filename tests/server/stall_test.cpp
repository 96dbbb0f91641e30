// A client that reads nothing is cut once it has acknowledged nothing for
// the stall limit (a minute), however the kernel's send buffer grows, on
// both transports: the agent call ends and the slot it held is free again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  std::chrono::milliseconds freed{0};  // from the stalled request to the next one's answer
  int status = 0;
  std::string error;
};

// One slot: a streamed flood whose client reads nothing, then a request that
// needs the slot.
Outcome StallThenAsk(bool acp) {
  TestServer::Options o;
  o.cfg.UseACP = acp;
  o.cfg.MaxConcurrent = 1;
  o.bridge = bridge::NewBridge(FakeAgentPath(), base::DefaultLogger(), acp, true, 1, 300s);
  TestServer srv(std::move(o));
  HttpClient stalled(srv.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stalled.Send(
      "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
      R"({"model":"auto","stream":true,"messages":[{"role":"user","content":"[[fake: flood=300000; end=none]]"}]})"));
  // The stream has begun (it holds the slot); from here on its client reads
  // nothing.
  EXPECT_EQ(stalled.ReadHead().status, 200);
  // Until the stalled client is cut, this one waits for the slot.
  HttpClient next(srv.port());
  next.SetTimeout(180s);
  HttpResponse r = next.Do("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                           R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})");
  Outcome out;
  out.freed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  out.status = r.status;
  out.error = r.error;
  return out;
}

TEST(StalledClient, IsCutAfterAMinuteWithoutProgressOnBothTransports) {
  Outcome cli, acp;
  std::thread a([&] { cli = StallThenAsk(false); });
  std::thread b([&] { acp = StallThenAsk(true); });
  a.join();
  b.join();
  for (const auto& [name, o] : {std::pair{"cli", cli}, std::pair{"acp", acp}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(o.status, 200) << o.error;
    EXPECT_GE(o.freed, 60s);
    EXPECT_LE(o.freed, 66s) << "the slot was held " << o.freed.count() << " ms";
  }
}

}  // namespace
}  // namespace quorvane::testing
