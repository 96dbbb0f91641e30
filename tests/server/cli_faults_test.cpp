// The three chat endpoints over the per-call CLI transport, with stand-in
// agents that misbehave: a chat-only workspace that cannot be made, prompts
// and models that cannot be passed on a command line, an agent that exits
// while a helper holds its output, one that closes its output and runs on,
// a line over the limit, and a time limit that ends a call. Each answer is
// checked, and that nothing is left behind: agents, workspaces, descriptors.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bridge/cli_bridge.h"
#include "support/fake_agent_record.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Endpoint {
  const char* name;
  const char* path;
  // The request body for a user message (and model, when not empty).
  std::string (*body)(bool stream, const std::string& content, const std::string& model);
};

std::string WithModel(const std::string& model) {
  if (model.empty()) return "";
  std::string out = R"("model":)";
  base::json::AppendString(out, model);
  return out + ",";
}

std::string ChatBody(bool stream, const std::string& content, const std::string& model) {
  std::string body = "{" + WithModel(model) + R"("stream":)" + (stream ? "true" : "false") +
                     R"(,"messages":[{"role":"user","content":)";
  base::json::AppendString(body, content);
  return body + "}]}";
}

std::string MessagesBody(bool stream, const std::string& content, const std::string& model) {
  std::string body = "{" + WithModel(model) + R"("max_tokens":64,"stream":)" +
                     (stream ? "true" : "false") + R"(,"messages":[{"role":"user","content":)";
  base::json::AppendString(body, content);
  return body + "}]}";
}

std::string ResponsesBody(bool stream, const std::string& content, const std::string& model) {
  std::string body =
      "{" + WithModel(model) + R"("stream":)" + (stream ? "true" : "false") + R"(,"input":)";
  base::json::AppendString(body, content);
  return body + "}";
}

const Endpoint kEndpoints[] = {
    {"chat completions", "/v1/chat/completions", ChatBody},
    {"messages", "/v1/messages", MessagesBody},
    {"responses", "/v1/responses", ResponsesBody},
};

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The message of a whole reply's error envelope.
std::string ErrorMessage(const HttpResponse& r) {
  auto doc = base::json::ParseWhole(r.body);
  if (!doc) return "(not JSON) " + r.body;
  const auto* err = doc->root().Find("error");
  const auto* msg = err ? err->Find("message") : nullptr;
  return msg ? msg->str() : "(no message) " + r.body;
}

std::string ErrorType(const HttpResponse& r) {
  auto doc = base::json::ParseWhole(r.body);
  const auto* err = doc ? doc->root().Find("error") : nullptr;
  const auto* type = err ? err->Find("type") : nullptr;
  return type ? type->str() : "";
}

class CliFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cli-faults-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    tmp_ = root_ + "/tmp";
    fs::create_directory(tmp_);
    record_ = root_ + "/record.jsonl";
    env_.push_back(std::make_unique<ScopedEnv>("FAKE_AGENT_RECORD", record_.c_str()));
    // Workspaces are made here, so that a test can see that none is left.
    env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", tmp_.c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("FAKE_AGENT_DIRECTIVES", nullptr));
    descriptors_ = OpenDescriptors();
  }

  void TearDown() override {
    server_.reset();
    // A call's task may outlast the handler that answered the client.
    if (bridge_) {
      EXPECT_FALSE(bridge_->WaitIdle(base::Context::Background()));
    }
    bridge_.reset();
    // Helpers the stand-in left on purpose hold nothing of the service's.
    std::vector<int> helpers;
    for (const auto& inv : Records()) {
      if (inv.argv == std::vector<std::string>{"hold_stdout"}) {
        helpers.push_back(inv.pid);
        ::kill(inv.pid, SIGKILL);
      }
    }
    for (const auto& inv : Records()) {
      if (std::find(helpers.begin(), helpers.end(), inv.pid) != helpers.end()) continue;
      EXPECT_FALSE(ProcessAlive(inv.pid)) << "agent " << inv.pid << " left running";
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp_)) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.size() << " workspaces left, e.g. " << left[0];
    EXPECT_EQ(OpenDescriptors(), descriptors_);
    // Last set, first undone.
    while (!env_.empty()) env_.pop_back();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  TestServer& Start(base::Duration timeLimit = 60s, base::OutputGraces graces = {200ms, 300ms}) {
    TestServer::Options o;
    o.cfg.Timeout = 60;
    bridge_ = bridge::NewCLIBridge(FakeAgentPath(), 2, timeLimit, /*chatOnly=*/true, graces);
    o.bridge = bridge_;
    server_ = std::make_unique<TestServer>(std::move(o));
    return *server_;
  }

  std::vector<FakeAgentInvocation> Records() {
    auto r = ReadFakeAgentRecord(record_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<FakeAgentInvocation>{};
  }

  std::size_t AgentsStarted() {
    std::size_t n = 0;
    for (const auto& inv : Records()) n += inv.HasArg("--print") ? 1u : 0u;
    return n;
  }

  std::string root_, tmp_, record_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::size_t descriptors_ = 0;
  std::shared_ptr<bridge::CLIBridge> bridge_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(CliFaults, ChatOnlyWithoutItsWorkspaceFailsClosed) {
  env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", (root_ + "/missing").c_str()));
  TestServer& srv = Start();
  const std::string want = "chat-only workspace: mkdtemp: ";
  for (const Endpoint& ep : kEndpoints) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(ep.name) + (stream ? " stream" : " whole"));
      HttpResponse r = srv.Fetch("POST", ep.path, {}, ep.body(stream, "[[fake: reply=ok]]", ""));
      if (stream) {
        // The stream had opened: its error frame carries the failure.
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(want), std::string::npos) << r.body;
      } else {
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_TRUE(ErrorMessage(r).starts_with(want)) << r.body;
      }
      EXPECT_EQ(r.body.find("\"ok\""), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(AgentsStarted(), 0u) << "an agent ran outside a workspace of its own";
}

TEST_F(CliFaults, PromptsAndModelsTheAgentCannotBeGivenAreRefusedBeforeAnyStart) {
  struct Case {
    const char* name;
    std::string content, model;
    int status;
    std::string want;  // part of the message
  };
  const Case cases[] = {
      {"prompt over one argument", std::string(200 * 1024, 'p'), "", 413,
       "over the CLI transport's limit of 131071 bytes (128 KiB, one command-line argument); the "
       "ACP transport (--use-acp) takes larger prompts"},
      {"NUL byte", std::string("before\0after", 12), "", 400,
       "prompt holds a NUL byte, which a command-line argument of the agent cannot carry"},
      {"model that is an option once trimmed", "hi", "\t--version", 400, "invalid model name"},
  };
  TestServer& srv = Start();
  for (const Case& c : cases) {
    for (const Endpoint& ep : kEndpoints) {
      for (bool stream : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", " + ep.name + (stream ? " stream" : " whole"));
        HttpResponse r = srv.Fetch("POST", ep.path, {}, ep.body(stream, c.content, c.model));
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
        EXPECT_EQ(ErrorType(r), "invalid_request_error");
        EXPECT_NE(ErrorMessage(r).find(c.want), std::string::npos) << ErrorMessage(r);
        // Every endpoint sets the session header only once every check passed.
        EXPECT_FALSE(r.Has("X-Cursor-Session-ID")) << r.Header("X-Cursor-Session-ID");
      }
    }
  }
  EXPECT_EQ(AgentsStarted(), 0u);
}

TEST_F(CliFaults, LongPromptEchoAndLongCumulativeAnswerStream) {
  // The "user" line echoes the 100 KiB prompt; the last assistant line holds
  // the whole 100 KiB answer: both over the old 64 KiB line limit.
  const std::string answer(100 * 1024, 'y');
  const std::string prompt = "[[fake: reply=" + answer + "; pieces=2; mode=cumulative]]";
  TestServer& srv = Start();
  for (const Endpoint& ep : kEndpoints) {
    SCOPED_TRACE(ep.name);
    HttpResponse r = srv.Fetch("POST", ep.path, {}, ep.body(true, prompt, ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(answer.substr(0, 50 * 1024)), std::string::npos);
    EXPECT_NE(r.body.find(answer.substr(50 * 1024)), std::string::npos);
    EXPECT_EQ(r.body.find("line too long"), std::string::npos)
        << r.body.substr(r.body.size() - 300);
  }
}

TEST_F(CliFaults, AgentFaultsEndTheCallWithinTheirGrace) {
  // Against a one-minute time limit: each call ends within its grace of what
  // the agent did (200 ms after its exit, 300 ms after it closed its output).
  struct Case {
    const char* name;
    std::string script;
    // The answer text of a success; else a part of the error message, the
    // same for a stream and a whole reply.
    std::string wantText;
    std::string wantErr;
  };
  const Case cases[] = {
      {"exits while a helper holds its output", "reply=all done; hold_stdout=30", "all done", ""},
      // Without a result line, so that the stream's answer is not complete.
      {"closes its output and runs on", "reply=half; end=none; close_stdout", "",
       "agent closed its output but kept running: killed after 300ms"},
      {"line over the limit",
       "reply=before; bigline=" + std::to_string(bridge::kMaxStreamJSONLine + 1), "",
       "stdout scanner: line too long"},
  };
  TestServer& srv = Start();
  for (const Case& c : cases) {
    for (bool stream : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? " stream" : " whole"));
      const auto t0 = std::chrono::steady_clock::now();
      HttpResponse r = srv.Fetch("POST", "/v1/chat/completions", {},
                                 ChatBody(stream, "[[fake: " + c.script + "]]", ""));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
      EXPECT_EQ(r.status, stream || !c.wantText.empty() ? 200 : 500) << r.body;
      if (!c.wantText.empty()) {
        EXPECT_NE(r.body.find(c.wantText), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("error"), std::string::npos) << r.body;
      } else {
        EXPECT_NE((stream ? r.body : ErrorMessage(r)).find(c.wantErr), std::string::npos) << r.body;
      }
      if (stream) {
        EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n")) << r.body;
      }
    }
  }
}

TEST_F(CliFaults, CallEndedByItsTimeLimitIsNeverASuccess) {
  // The agent answers and exits at once, but a helper holds its output past
  // the call's time limit (300 ms), well within the grace after the exit.
  // Without a result line a stream cannot tell a complete answer either.
  TestServer& srv = Start(300ms, {30s, 30s});
  const std::string prompt = "[[fake: reply=looks complete; end=none; hold_stdout=30]]";
  for (const Endpoint& ep : kEndpoints) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(ep.name) + (stream ? " stream" : " whole"));
      const auto t0 = std::chrono::steady_clock::now();
      HttpResponse r = srv.Fetch("POST", ep.path, {}, ep.body(stream, prompt, ""));
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
      const std::string want = "agent stopped at the time limit: context deadline exceeded";
      if (stream) {
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(want), std::string::npos) << r.body;
      } else {
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_NE(ErrorMessage(r).find(want), std::string::npos) << r.body;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::testing
