// How a reply ends, by one rule on every endpoint: the agent's reported
// failure is the reply's error, a turn the agent reported done has
// succeeded, and only an output that ends without either reports the
// transport's error.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/agent_lines.h"
#include "support/chat_endpoints.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

namespace lines = agent_lines;

std::string FailedResult(const std::string& why) {
  std::string line = R"({"type":"result","subtype":"error","is_error":true,"result":)";
  base::json::AppendString(line, why);
  return line + "}";
}

// The end of a stream: the message of its error frame or event, empty when
// it ended well, "<no end>" when neither.
std::string StreamError(ChatApi api, const std::string& body) {
  const char* failed = nullptr;
  const char* well = nullptr;
  switch (api) {
    case ChatApi::Chat:
      failed = R"("error":{"message":")";
      well = "data: [DONE]\n\n";
      break;
    case ChatApi::Messages:
      failed = "event: error\n";
      well = "event: message_stop\n";
      break;
    case ChatApi::Responses:
      failed = "event: response.failed\n";
      well = "event: response.completed\n";
      break;
  }
  if (const std::size_t at = body.find(failed); at != std::string::npos) {
    const std::size_t from = body.find(R"("message":")", at) + 11;
    return body.substr(from, body.find('"', from) - from);
  }
  return body.find(well) != std::string::npos ? "" : "<no end>";
}

TEST(StreamEnd, OneRuleOnEveryEndpoint) {
  struct Case {
    const char* name;
    FakeBridge::Stream stream;
    std::string text;   // the answer text delivered
    std::string error;  // empty: the reply ends well
  };
  FakeBridge::Stream failedWithMarker;
  // The agent's own failure, whose reason happens to hold the phrase of a
  // line that does not decode, then a clean exit.
  failedWithMarker.items = {lines::AssistantLine("partial"),
                            FailedResult("unmarshal error: upstream said no")};
  FakeBridge::Stream doneThenExitError;
  // The agent reported its turn done; the exit error of the ending process
  // is there before the relay has read the result line.
  doneThenExitError.items = {lines::AssistantLine("all done"), lines::Result("all done")};
  doneThenExitError.error = base::Error::New("exit status 1");
  doneThenExitError.error_first = true;
  FakeBridge::Stream endsWithoutResult;
  endsWithoutResult.items = {lines::AssistantLine("half")};
  endsWithoutResult.error = base::Error::New("exit status 2");
  const Case cases[] = {
      {"a failed result line whose reason reads like a decoding error", failedWithMarker, "partial",
       "cursor error: unmarshal error: upstream said no"},
      {"a turn reported done, then the exit error", doneThenExitError, "all done", ""},
      {"an output that ends without the end of the turn", endsWithoutResult, "half",
       "exit status 2"},
  };
  for (const Case& c : cases) {
    TestServer srv;
    srv.fake().SetExecute(c.stream);
    for (const ChatEndpoint& ep : ChatEndpoints()) {
      SCOPED_TRACE(std::string(c.name) + " / " + ep.name);
      HttpResponse streamed = srv.Fetch("POST", ep.path, {}, ChatRequestBody(ep.api, true, "hi"));
      ASSERT_EQ(streamed.status, 200);
      EXPECT_EQ(StreamError(ep.api, streamed.body), c.error) << streamed.body;
      EXPECT_EQ(AnswerText(ep.api, true, streamed.body), c.text);
      EXPECT_EQ(streamed.body.find(R"(\"type\":\"result\")"), std::string::npos)
          << "a result line went out as text: " << streamed.body;

      HttpResponse whole = srv.Fetch("POST", ep.path, {}, ChatRequestBody(ep.api, false, "hi"));
      if (c.error.empty()) {
        EXPECT_EQ(whole.status, 200) << whole.body;
        EXPECT_EQ(AnswerText(ep.api, false, whole.body), c.text);
      } else {
        EXPECT_EQ(whole.status, 500) << whole.body;
        EXPECT_NE(whole.body.find(c.error), std::string::npos) << whole.body;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::testing
