// A whole reply is held in memory until it is sent: past its bound the call
// ends (its context with it) and every endpoint answers its error naming the
// limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "chat/relay.h"
#include "support/chat_endpoints.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(WholeReplyBound, PastTheLimitTheCallEndsAndTheAnswerSaysWhy) {
  TestServer srv;
  FakeBridge::Stream s;
  // A mebibyte at a time, past the bound, and an output that stays open:
  // only the bound ends the call.
  s.items.assign(chat::kMaxWholeReplyBytes / (std::size_t{1} << 20) + 4,
                 std::string(std::size_t{1} << 20, 'x'));
  s.hold_open = true;
  srv.fake().SetExecute(s);
  srv.fake().SetItemKind(AgentItems::TextFragments);
  for (const ChatEndpoint& ep : ChatEndpoints()) {
    SCOPED_TRACE(ep.name);
    const int before = srv.fake().executeCalls();
    HttpResponse r = srv.Fetch("POST", ep.path, {}, ChatRequestBody(ep.api, false, "hi"));
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("the agent's reply exceeds the 32 MiB limit of a whole reply"),
              std::string::npos)
        << r.body.substr(0, 300);
    const auto log = srv.fake().ExecuteLog();
    ASSERT_EQ(static_cast<int>(log.size()), before + 1);
    EXPECT_TRUE(log.back().finished.WaitFor(10s)) << "the call ended with the answer";
  }
}

}  // namespace
}  // namespace quorvane::testing
