// The CLI transport run against the stand-in agent: command lines, the line
// stream and its errors, slots, time limits, cancellation and clean-up.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "bridge/cli_bridge.h"
#include "bridge/health.h"
#include "support/captured_log.h"
#include "support/descriptors.h"
#include "support/fake_agent_record.h"
#include "support/paths.h"
#include "support/sanitizers.h"
#include "support/scoped_env.h"
#include "workspace/without_file_capabilities.h"
#include "workspace/workspace.h"

namespace quorvane::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAgentInvocation;

// What a consumer that reads the output queue to its end sees.
// The stand-in agent's answer when a prompt scripts none.
constexpr const char* kDefaultReply = "Hello from the stand-in agent.";

// What a consumer that reads the output queue to its end sees.
struct Drained {
  // The events in order: a text event's text, "<thinking: text>" and
  // "<activity: line>" for reasoning and the agent's own tools, "<done>" for
  // the end of the turn, "<failure: reason>" for the agent's reported
  // failure.
  std::vector<std::string> items;
  base::Error err;
  // The error queue was already closed when the output queue closed.
  bool errorsClosedFirst = false;
};

Drained Drain(const ExecuteStreams& s) {
  Drained d;
  while (auto ev = s.output.Recv()) {
    switch (ev->kind) {
      case AgentEvent::Kind::Text: d.items.push_back(std::move(ev->text)); break;
      case AgentEvent::Kind::Thinking: d.items.push_back("<thinking: " + ev->text + ">"); break;
      case AgentEvent::Kind::Activity: d.items.push_back("<activity: " + ev->text + ">"); break;
      case AgentEvent::Kind::TurnDone: d.items.emplace_back("<done>"); break;
      case AgentEvent::Kind::Failure: d.items.push_back("<failure: " + ev->text + ">"); break;
    }
  }
  base::Error e;
  switch (s.errors.TryRecv(e)) {
    case base::RecvStatus::Item:
      d.err = e;
      d.errorsClosedFirst = s.errors.TryRecv(e) == base::RecvStatus::Closed;
      break;
    case base::RecvStatus::Closed: d.errorsClosedFirst = true; break;
    case base::RecvStatus::Empty: break;
  }
  return d;
}

// Waits until the producer has closed its error queue, without reading the
// output queue; returns the call's error.
base::Error WaitErrorsClosed(const ExecuteStreams& s) {
  base::Error first;
  // Blocks until the queue is closed, unlike the poll in Drain. Later errors are taken off the
  // queue as well, but only the first is returned.
  while (auto e = s.errors.Recv()) {
    if (!first) first = *e;
  }
  return first;
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

class CLIBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/cli-bridge-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    tmp_ = root_ + "/tmp";
    fs::create_directory(tmp_);
    record_ = root_ + "/record.jsonl";
    env_.Set("FAKE_AGENT_RECORD", record_.c_str());
    // Workspaces are made here, so that a test can see that none is left.
    env_.Set("TMPDIR", tmp_.c_str());
    for (const char* v : kScriptVars) env_.Unset(v);
    // A key changes where a chat-only agent finds its home directory, so the starting point is a
    // known one: no key.
    env_.Unset("CURSOR_API_KEY");
    // Counted after the rest of the set-up, as the baseline that TearDown compares with.
    descriptors_ = OpenDescriptors();
  }

  void TearDown() override {
    // TearDown runs after the test body has returned, so the test's own bridges, streams and
    // contexts have been let go before this count.
    EXPECT_EQ(OpenDescriptors(), descriptors_) << "descriptors left open";
    // Restored before the directory is removed, so that TMPDIR and the record variable do not go
    // on naming paths that are gone.
    env_.Restore();
    std::error_code ec;
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail the test.
    fs::remove_all(root_, ec);
  }

  // With the default of one slot, busySlots() is a plain yes or no on whether a call gave its slot
  // back, and a slot that is kept blocks the next call. The default limit of 60 s is far above
  // what the scripts need, so a call that ends by it shows up as slow or as an error.
  std::shared_ptr<CLIBridge> Make(std::size_t slots = 1, bool chatOnly = true,
                                  base::Duration timeout = 60s) {
    return NewCLIBridge(testing::FakeAgentPath(), slots, timeout, chatOnly);
  }

  // A record that cannot be read counts as a test failure but still yields an empty list, so check
  // the size before indexing. Tests that expect no agent at all rely on a record file that does
  // not exist being read as an empty list and not as an error.
  std::vector<FakeAgentInvocation> Records() {
    auto r = testing::ReadFakeAgentRecord(record_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : std::vector<FakeAgentInvocation>{};
  }

  // Workspaces still on disk.
  std::vector<std::string> LeftWorkspaces() {
    std::vector<std::string> left;
    // Everything below tmp_ is listed, whatever its name, so a stray file counts as a leftover
    // too.
    for (const auto& e : fs::directory_iterator(tmp_)) left.push_back(e.path().string());
    return left;
  }

  static constexpr const char* kScriptVars[] = {
      "FAKE_AGENT_DIRECTIVES",  "FAKE_AGENT_VERSION_MODE", "FAKE_AGENT_VERSION_EXIT",
      "FAKE_AGENT_MODELS_MODE", "FAKE_AGENT_MODELS_EXIT",  "FAKE_AGENT_MODELS"};

  // Works through /proc, so it needs Linux. The directory opened for the listing has a descriptor
  // of its own, which appears in every count and so cancels out when two counts are compared.
  static std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }

  std::size_t descriptors_ = 0;
  std::string root_, tmp_, record_;
  // Environment changes of the fixture and its test, undone at its end.
  testing::ScopedEnvs env_;
};

std::string ServiceCwd() { return fs::current_path().string(); }

// Keeps an unset variable apart from one set to an empty string, so that a comparison with the
// agent's environment notices when one has turned into the other.
std::optional<std::string> ServiceEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST_F(CLIBridgeTest, CommandLineWorkspaceAndEnvironment) {
  struct Case {
    std::string name;
    bool chatOnly;
    std::string model;
    bool apiKey;
  };
  const Case cases[] = {
      {"chat-only", true, "gpt-5", false},
      {"chat-only empty model", true, "", false},
      {"chat-only with api key", true, "auto", true},
      {"own directory", false, "auto", false},
      {"own directory, no model", false, "", true},
  };
  const std::string prompt = "user: hello [[fake: reply=Hi there]]";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    env_.Set("CURSOR_API_KEY", c.apiKey ? "key-123" : nullptr);
    auto b = Make(1, c.chatOnly);
    Drained d = Drain(b->Execute(base::Context::Background(), prompt, c.model, "sess"));
    EXPECT_FALSE(d.err) << d.err.message();
    EXPECT_FALSE(d.items.empty());

    auto recs = Records();
    ASSERT_EQ(recs.size(), 1u);
    const FakeAgentInvocation& inv = recs[0];
    const std::string wsDir = c.chatOnly ? inv.cwd : ServiceCwd();

    std::vector<std::string> want = {"--print", "--mode", "ask"};
    if (c.chatOnly) want.push_back("--trust");
    want.insert(want.end(), {"--workspace", wsDir});
    if (!c.model.empty()) want.insert(want.end(), {"--model", c.model});
    want.insert(want.end(), {"--stream-partial-output", "--output-format", "stream-json"});
    want.push_back(prompt);
    EXPECT_EQ(inv.argv, want);
    EXPECT_EQ(inv.stdin_kind, "null");

    if (c.chatOnly) {
      EXPECT_TRUE(StartsWith(inv.cwd, tmp_ + "/quorvane-ws-")) << inv.cwd;
      EXPECT_FALSE(fs::exists(inv.cwd)) << "workspace left behind";
      EXPECT_EQ(inv.Env("CURSOR_CONFIG_DIR"), inv.cwd + "/.cursor");
      if (c.apiKey) {
        EXPECT_EQ(inv.Env("HOME"), inv.cwd);
        EXPECT_EQ(inv.Env("USERPROFILE"), inv.cwd);
        EXPECT_EQ(inv.Env("XDG_CONFIG_HOME"), inv.cwd + "/.config");
        EXPECT_EQ(inv.Env("CURSOR_API_KEY"), "key-123");
      } else {
        EXPECT_EQ(inv.Env("HOME"), ServiceEnv("HOME"));
      }
    } else {
      EXPECT_EQ(inv.cwd, ServiceCwd());
      for (const char* v :
           {"CURSOR_CONFIG_DIR", "HOME", "USERPROFILE", "XDG_CONFIG_HOME", "CURSOR_API_KEY"}) {
        EXPECT_EQ(inv.Env(v), ServiceEnv(v)) << v;
      }
    }
    EXPECT_TRUE(LeftWorkspaces().empty());
  }
}

TEST_F(CLIBridgeTest, ChatOnlyWorkspaceThatCannotBeMadeFailsTheCall) {
  std::vector<std::string> logged;
  std::mutex mu;
  auto previous = base::DefaultLogger();
  base::SetDefaultLogger(std::make_shared<base::Logger>(
      [&](std::string_view line) {
        std::lock_guard g(mu);
        logged.emplace_back(line);
      },
      base::Level::Debug));
  env_.Set("TMPDIR", (root_ + "/missing").c_str());

  struct Case {
    bool chatOnly;
    bool fails;  // else the agent runs in the service's directory, as always
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.chatOnly ? "chat-only" : "chat-only off");
    fs::remove(record_);
    auto b = Make(1, c.chatOnly);
    Drained d = Drain(b->Execute(base::Context::Background(), "[[fake: reply=ok]]", "", ""));
    Drained again = Drain(b->Execute(base::Context::Background(), "[[fake: reply=ok]]", "", ""));
    EXPECT_TRUE(d.errorsClosedFirst);
    EXPECT_EQ(b->busySlots(), 0u);
    if (c.fails) {
      EXPECT_TRUE(d.items.empty());
      EXPECT_TRUE(StartsWith(d.err.message(), "chat-only workspace: mkdtemp: ")) << d.err.message();
      EXPECT_TRUE(StartsWith(again.err.message(), "chat-only workspace: mkdtemp: "))
          << again.err.message();
      EXPECT_FALSE(b->prepareWorkspace().has_value());
      EXPECT_TRUE(Records().empty()) << "an agent was started without its workspace";
    } else {
      EXPECT_FALSE(d.err) << d.err.message();
      EXPECT_FALSE(again.err) << again.err.message();
      auto recs = Records();
      ASSERT_EQ(recs.size(), 2u);
      for (const auto& inv : recs) {
        EXPECT_FALSE(inv.HasArg("--trust"));
        EXPECT_EQ(inv.cwd, ServiceCwd());
      }
    }
  }
  base::SetDefaultLogger(previous);
  std::lock_guard g(mu);
  ASSERT_EQ(logged.size(), 3u);  // the two calls and prepareWorkspace
  for (const auto& line : logged) {
    EXPECT_NE(line.find("level=WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("msg=\"chat-only workspace setup failed, request refused\""),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("err=\"mkdtemp: "), std::string::npos) << line;
  }
}

TEST_F(CLIBridgeTest, StreamEventsOfPaddedBlankAndPlainLines) {
  auto b = Make();
  // Padding, blank and white-space-only lines and CRLF line ends around the
  // agent's lines: init, user, one noise line, two assistant lines, result.
  // The init and user lines are no answer; blank ones give nothing; a line
  // that is no JSON is plain text, trimmed; the result ends the turn.
  Drained d =
      Drain(b->Execute(base::Context::Background(),
                       "[[fake: reply=abcd; pieces=2; blank=5; pad; crlf; noise=1]]", "", ""));
  EXPECT_FALSE(d.err) << d.err.message();
  EXPECT_TRUE(d.errorsClosedFirst);
  EXPECT_EQ(d.items, (std::vector<std::string>{"fake agent: noise line 1 (not JSON)", "ab", "cd",
                                               "<done>"}));
}

// The real agent's reasoning and its own tool calls come as their own
// kinds, in the order printed, and never as text; a reconnect inside a tool
// call names the call once.
TEST_F(CLIBridgeTest, StreamEventsOfTheRealAgentsReasoningAndTools) {
  auto b = Make();
  Drained d = Drain(b->Execute(
      base::Context::Background(),
      "[[fake: shape=real; reconnect; thinking=Let me look.; reply=Reading{tool}It is ok.]]", "",
      ""));
  EXPECT_FALSE(d.err) << d.err.message();
  EXPECT_EQ(d.items,
            (std::vector<std::string>{"<thinking: Let me>", "<thinking:  look.>", "Reading",
                                      "<activity: read README.md>", "\n\nIt is ok.", "<done>"}));
}

TEST_F(CLIBridgeTest, FloodArrivesWholeAndInOrderThroughABoundedQueue) {
  // Many lines per read, handed on in batches far larger than the queue's
  // room, to a consumer that takes one item at a time: none lost, doubled
  // or reordered.
  auto b = Make();
  constexpr int kLines = 20000;
  Drained d = Drain(b->Execute(base::Context::Background(),
                               "[[fake: flood=" + std::to_string(kLines) + "; end=none]]", "", ""));
  EXPECT_FALSE(d.err) << d.err.message();
  EXPECT_TRUE(d.errorsClosedFirst);
  // One text event per line of the flood.
  ASSERT_EQ(d.items.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(d.items[static_cast<std::size_t>(i)], std::to_string(i % 10)) << "line " << i;
  }
}

TEST_F(CLIBridgeTest, LongLinesUpToTheLimitStreamAndALongerOneFailsAtOnce) {
  struct Case {
    std::size_t bytes;
    bool fails;
    std::string more;  // further directives
  };
  // 32 MiB with the line feed is the most one line may hold. Past it, the
  // agent is still writing when the reader gives up: it is killed at once,
  // not left blocked until the (one-minute) time limit.
  const std::size_t limit = kMaxStreamJSONLine;
  const Case cases[] = {
      {limit, false, ""},
      {limit + 1, true, ""},
      {limit + (1u << 20), true, ""},
      // The exit status that follows is not sent: one error per call.
      {limit + 1, true, "; exit=5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + c.more);
    fs::remove(record_);
    auto b = Make();
    const auto t0 = std::chrono::steady_clock::now();
    Drained d = Drain(b->Execute(
        base::Context::Background(),
        "[[fake: reply=abcd; pieces=2; bigline=" + std::to_string(c.bytes) + c.more + "]]", "",
        ""));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(d.errorsClosedFirst);
    if (c.fails) {
      EXPECT_EQ(d.err.message(),
                "stdout scanner: line too long (the limit is 33554432 bytes with the line feed)");
      // Both pieces came through; nothing after the long line.
      EXPECT_EQ(d.items, (std::vector<std::string>{"ab", "cd"}));
    } else {
      EXPECT_FALSE(d.err) << d.err.message();
      ASSERT_EQ(d.items.size(), 4u);
      // The long line's text: all of it but the JSON around it.
      EXPECT_GT(d.items[2].size(), c.bytes - 256);
      EXPECT_EQ(d.items[2].find_first_not_of('x'), std::string::npos);
      EXPECT_EQ(d.items[3], "<done>");
    }
    auto recs = Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_FALSE(testing::ProcessAlive(recs[0].pid));
    EXPECT_EQ(b->busySlots(), 0u);
    EXPECT_TRUE(LeftWorkspaces().empty());
  }
}

TEST_F(CLIBridgeTest, ExitErrorFollowsTheLinesPrinted) {
  auto b = Make();
  // Two lines (init and user, no answer of their own), then exit status 3.
  Drained d =
      Drain(b->Execute(base::Context::Background(), "[[fake: reply=; end=none; exit=3]]", "", ""));
  EXPECT_TRUE(d.items.empty());
  EXPECT_EQ(d.err.message(), "exit status 3: fake agent: exiting with status 3");
  EXPECT_TRUE(d.err.Is(base::ErrorKind::Exit));
  EXPECT_TRUE(d.errorsClosedFirst);
}

TEST_F(CLIBridgeTest, PromptsThatCannotBeArgumentsAreRefusedBeforeAnyStart) {
  struct Case {
    std::string name;
    std::string prompt;
    base::ErrorKind kind;  // Other: the prompt reaches the agent whole
    std::string wantText;
  };
  const std::string hint = "; the ACP transport (--use-acp) takes larger prompts";
  const Case cases[] = {
      {"NUL byte", std::string("hello\0world", 11), base::ErrorKind::InvalidPrompt,
       "prompt holds a NUL byte, which a command-line argument of the agent cannot carry; the ACP "
       "transport (--use-acp) takes such prompts"},
      {"over the per-argument limit", std::string(128 * 1024, 'p'), base::ErrorKind::PromptTooLarge,
       "prompt of 131072 bytes is over the CLI transport's limit of 131071 bytes (128 KiB, one "
       "command-line argument)" +
           hint},
      {"far over the limit", std::string(4 * 1024 * 1024, 'p'), base::ErrorKind::PromptTooLarge,
       "prompt of 4194304 bytes is over the CLI transport's limit of 131071 bytes (128 KiB, one "
       "command-line argument)" +
           hint},
      // Its echo in the "user" line is far over the old 64 KiB line limit.
      {"just under the limit", std::string(128 * 1024 - 1, 'p'), base::ErrorKind::Other, ""},
  };
  for (bool chatOnly : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (chatOnly ? " (chat-only)" : ""));
      fs::remove(record_);
      auto b = Make(1, chatOnly);
      base::Error checked = b->CheckPrompt(c.prompt);
      Drained d = Drain(b->Execute(base::Context::Background(), c.prompt, "", ""));
      if (c.kind == base::ErrorKind::Other) {
        EXPECT_FALSE(checked) << checked.message();
        EXPECT_FALSE(d.err) << d.err.message();
        EXPECT_EQ(d.items, (std::vector<std::string>{kDefaultReply, "<done>"}));
        auto recs = Records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].Prompt(), c.prompt);
      } else {
        for (const base::Error& e : {checked, d.err}) {
          EXPECT_EQ(e.message(), c.wantText);
          EXPECT_TRUE(e.Is(c.kind)) << e.message();
        }
        EXPECT_TRUE(d.items.empty());
        EXPECT_TRUE(Records().empty()) << "an agent was started";
      }
      EXPECT_EQ(b->busySlots(), 0u);
      EXPECT_TRUE(LeftWorkspaces().empty());
    }
  }
}

TEST_F(CLIBridgeTest, PromptThatDoesNotFitBesideTheEnvironmentIsRefused) {
  // Each entry fits on its own; together they leave too little room for a
  // prompt that fits one argument.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  const std::string value(100 * 1024, 'e');
  for (std::size_t used = 0; used < base::ExecSpaceLimit();) {
    const std::string name = "QV_FILL_" + std::to_string(env.size());
    env.push_back(std::make_unique<testing::ScopedEnv>(name.c_str(), value.c_str()));
    used += name.size() + 1 + value.size() + 1;
  }
  const std::string prompt(100 * 1024, 'p');
  auto b = Make(1, true);
  base::Error checked = b->CheckPrompt(prompt);
  Drained d = Drain(b->Execute(base::Context::Background(), prompt, "", ""));
  while (!env.empty()) env.pop_back();
  for (const base::Error& e : {checked, d.err}) {
    EXPECT_TRUE(e.Is(base::ErrorKind::PromptTooLarge)) << e.message();
    EXPECT_TRUE(StartsWith(e.message(),
                           "prompt of 102400 bytes does not fit the agent's command "
                           "line: with its other arguments and the environment it "
                           "takes "))
        << e.message();
    EXPECT_TRUE(e.message().ends_with(" bytes, over the system's limit of " +
                                      std::to_string(base::ExecSpaceLimit()) +
                                      " bytes; the ACP transport (--use-acp) takes larger prompts"))
        << e.message();
  }
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(LeftWorkspaces().empty());
}

TEST_F(CLIBridgeTest, ModelThatWouldReadAsAnOptionStartsNothing) {
  auto b = Make();
  const std::string models[] = {"-x", "\t--version", " \n--trust", std::string("gpt\0x", 5)};
  for (const std::string& model : models) {
    SCOPED_TRACE(model);
    Drained d = Drain(b->Execute(base::Context::Background(), "hi", model, ""));
    EXPECT_EQ(d.err.message(), "invalid model name");
    EXPECT_TRUE(d.items.empty());
  }
  EXPECT_TRUE(Records().empty());
}

TEST_F(CLIBridgeTest, MissingExecutable) {
  auto b = NewCLIBridge(root_ + "/no-such-agent", 1, 60s, true);
  Drained d = Drain(b->Execute(base::Context::Background(), "hi", "", ""));
  EXPECT_TRUE(StartsWith(d.err.message(), "start command: ")) << d.err.message();
  EXPECT_NE(d.err.message().find("no-such-agent"), std::string::npos) << d.err.message();
  EXPECT_TRUE(d.errorsClosedFirst);

  auto models = b->ListModels(base::Context::Background());
  ASSERT_FALSE(models.has_value());
  EXPECT_TRUE(StartsWith(models.error().message(), "list models: ")) << models.error().message();

  base::Error health = b->CheckHealth(base::Context::Background());
  EXPECT_TRUE(StartsWith(health.message(), "health check: ")) << health.message();
  EXPECT_TRUE(LeftWorkspaces().empty());
}

TEST_F(CLIBridgeTest, OutputPipeThatCannotBeMade) {
#if defined(QV_UNDER_ASAN) || defined(QV_UNDER_TSAN)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  // Chat-only is off to keep the making of a workspace out of the call, so that the failure met is
  // that of the pipe.
  auto b = Make(1, /*chatOnly=*/false);
  // Every slot taken but one: a pipe needs two.
  quorvane::testing::FullDescriptorTable full(/*leaveFree=*/1);
  ASSERT_TRUE(full.filled());

  Drained d = Drain(b->Execute(base::Context::Background(), "hi", "", ""));

  // The descriptors are given back before the checks, since reading the record and listing
  // directories both need to open something.
  full.Release();
  EXPECT_TRUE(StartsWith(d.err.message(), "stdout pipe: ")) << d.err.message();
  EXPECT_TRUE(d.items.empty());
  EXPECT_TRUE(d.errorsClosedFirst);
  EXPECT_EQ(b->busySlots(), 0u);
  EXPECT_TRUE(Records().empty());
}

TEST_F(CLIBridgeTest, FailedAgentSaysWhyInItsError) {
  // The last line of standard error that holds more than white space goes
  // with the exit status; a success shows nothing of it.
  struct Case {
    std::string name;
    std::string script;
    std::string error;
  };
  const std::string flood(8 * 1024, 'f');
  const Case cases[] = {
      {"exit status with stderr", "exit=4; stderr=\\s\\sboom\\s\\n", "exit status 4: boom"},
      {"last of several lines",
       "exit=1; end=none; stderr=working\\nError:\\sConnection\\slost.\\n\\n",
       "exit status 1: Error: Connection lost."},
      {"only the tail of a flood is kept", "exit=2; stderr=" + flood + "\\nlast",
       "exit status 2: last"},
      {"nothing on stderr", "exit=3; stderr=\\s", "exit status 3"},
      {"success with stderr", "stderr=a\\swarning", ""},
  };
  auto b = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drained d =
        Drain(b->Execute(base::Context::Background(), "[[fake: " + c.script + "]]", "", ""));
    EXPECT_EQ(d.err.message(), c.error);
    EXPECT_TRUE(d.errorsClosedFirst);
    EXPECT_EQ(b->busySlots(), 0u);
    EXPECT_TRUE(LeftWorkspaces().empty());
  }
}

TEST_F(CLIBridgeTest, TimeLimitKillsTheAgent) {
  auto b = Make(1, true, 1s);
  Drained d = Drain(b->Execute(base::Context::Background(), "[[fake: reply=abc; hang]]", "", ""));
  EXPECT_EQ(d.err.message(), "agent stopped at the time limit: context deadline exceeded");
  EXPECT_TRUE(d.err.Is(base::ErrorKind::DeadlineExceeded));
  EXPECT_EQ(d.items, std::vector<std::string>{"abc"});

  // What the agent wrote to standard error is no reason when the service
  // stopped it.
  Drained hung = Drain(
      b->Execute(base::Context::Background(), "[[fake: hang=before; stderr=working]]", "", ""));
  EXPECT_EQ(hung.err.message(), "agent stopped at the time limit: context deadline exceeded");

  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& inv : recs) {
    EXPECT_FALSE(testing::ProcessAlive(inv.pid));
    EXPECT_FALSE(fs::exists(inv.cwd));
  }
  EXPECT_EQ(b->busySlots(), 0u);
}

TEST_F(CLIBridgeTest, CancellationMidwayKillsAgentAndRemovesWorkspace) {
  auto b = Make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ExecuteStreams s = b->Execute(ctx, "[[fake: reply=abc; hang]]", "", "");
  // The first item proves that the agent is running, so its record can be read and its workspace
  // seen. A cancellation before that point could end the call before any start and would test
  // something else.
  auto first = s.output.Recv();
  ASSERT_TRUE(first.has_value());
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  // Without this, the later check that the directory is gone would also pass if it had never
  // existed.
  ASSERT_TRUE(fs::exists(recs[0].cwd));

  cancel();
  // Lines queued before the cancellation may still come out here. How many depends on timing, so
  // the items are not checked.
  Drained d = Drain(s);
  EXPECT_EQ(d.err.message(), "agent stopped: context canceled");
  EXPECT_TRUE(d.errorsClosedFirst);
  EXPECT_FALSE(testing::ProcessAlive(recs[0].pid));
  EXPECT_FALSE(fs::exists(recs[0].cwd));
  EXPECT_EQ(b->busySlots(), 0u);
}

// Reads a pid that a script wrote to a file; 0 when there is none.
int ReadPid(const std::string& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

TEST_F(CLIBridgeTest, DetachedHelperHoldingStdoutDoesNotKeepTheCallAlive) {
  // The agent starts a helper in a session of its own: killing the agent's
  // process group leaves it running, holding the agent's standard output.
  // The helper prints the line, so once it has arrived the helper has left
  // the group and a kill of the group cannot reach it.
  struct Case {
    std::string name;
    std::string agentEnd;  // what the agent does once the helper runs
    bool cancelByCaller;   // else the call ends by itself or at its time limit
    base::Duration timeLimit;
    base::Duration afterExit;  // the grace once the agent has exited
    std::string wantErr;
  };
  const Case cases[] = {
      {"time limit, agent still running", "exec sleep 30", false, 1s, 500ms,
       "agent stopped at the time limit: context deadline exceeded"},
      {"caller cancels, agent still running", "exec sleep 30", true, 60s, 500ms,
       "agent stopped: context canceled"},
      // Everything the agent wrote was delivered: the helper is not waited on
      // past the grace.
      {"agent exits", "exit 0", false, 60s, 200ms, ""},
      // The time limit comes first: never a success, whatever the exit status.
      {"time limit within the grace after the exit", "exit 0", false, 300ms, 30s,
       "agent stopped at the time limit: context deadline exceeded"},
  };
  const std::string line =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"hi"}]}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent = root_ + "/agent.sh";
    const std::string helperPid = root_ + "/helper.pid";
    const std::string agentPid = root_ + "/agent.pid";
    fs::remove(helperPid);
    {
      std::ofstream script(agent);
      script << "#!/bin/sh\n"
             << "echo $$ > '" << agentPid << "'\n"
             << "setsid sh -c 'echo $$ > \"" << helperPid << "\"; printf \"%s\\n\" '\\''" << line
             << "'\\''; exec sleep 30' </dev/null &\n"
             << c.agentEnd << "\n";
    }
    fs::permissions(agent, fs::perms::owner_all);

    auto b = NewCLIBridge(agent, 1, c.timeLimit, /*chatOnly=*/true, {c.afterExit, 3s});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    const auto t0 = std::chrono::steady_clock::now();
    ExecuteStreams s = b->Execute(ctx, "hello", "", "");
    auto first = s.output.Recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->text, "hi");
    if (c.cancelByCaller) cancel();
    Drained d = Drain(s);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    cancel();

    const int helper = ReadPid(helperPid);
    EXPECT_TRUE(testing::ProcessAlive(helper)) << "the helper should still hold the pipe";
    if (helper > 0) ::kill(helper, SIGKILL);

    EXPECT_LT(elapsed, 5s);
    EXPECT_TRUE(d.items.empty());
    EXPECT_EQ(d.err.message(), c.wantErr);
    EXPECT_TRUE(d.errorsClosedFirst);
    EXPECT_FALSE(testing::ProcessAlive(ReadPid(agentPid)));
    EXPECT_TRUE(LeftWorkspaces().empty());
    EXPECT_EQ(b->busySlots(), 0u);
  }
}

// The helpers the stand-in's hold_stdout left, killed; their pids.
std::vector<int> KillHelpers(const std::vector<FakeAgentInvocation>& recs) {
  std::vector<int> helpers;
  for (const auto& inv : recs) {
    // A helper records itself with this one word as its whole argument list, which tells it from
    // the agents in the same record.
    if (inv.argv == std::vector<std::string>{"hold_stdout"}) {
      helpers.push_back(inv.pid);
      ::kill(inv.pid, SIGKILL);
    }
  }
  return helpers;
}

TEST_F(CLIBridgeTest, EveryWaitIsBoundedByTheAgent) {
  // A one-minute time limit that none of these may reach: each ends within
  // its grace of what the agent did.
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> wantItems;  // the text events
    std::string wantStreamErr;
  };
  const Case cases[] = {
      {"exits while a helper holds its output",
       "reply=done; pieces=2; hold_stdout=30",
       {"do", "ne"},
       ""},
      {"exits with a status while a helper holds its output",
       "reply=no; hold_stdout=30; exit=3",
       {"no"},
       "exit status 3: fake agent: exiting with status 3"},
      {"closes its output and runs on",
       "reply=half; close_stdout",
       {"half"},
       "agent closed its output but kept running: killed after 300ms"},
  };
  const base::OutputGraces graces{200ms, 300ms};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    auto b = NewCLIBridge(testing::FakeAgentPath(), 1, 60s, true, graces);
    const std::string prompt = "[[fake: " + c.script + "]]";
    auto t0 = std::chrono::steady_clock::now();
    Drained d = Drain(b->Execute(base::Context::Background(), prompt, "", ""));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

    std::vector<std::string> texts;
    for (const auto& item : d.items) {
      if (item != "<done>") texts.push_back(item);
    }
    EXPECT_EQ(texts, c.wantItems);
    EXPECT_EQ(d.err.message(), c.wantStreamErr);
    EXPECT_TRUE(d.errorsClosedFirst);

    auto recs = Records();
    const std::vector<int> helpers = KillHelpers(recs);
    for (const auto& inv : recs) {
      if (std::find(helpers.begin(), helpers.end(), inv.pid) != helpers.end()) continue;
      EXPECT_FALSE(testing::ProcessAlive(inv.pid)) << "agent " << inv.pid;
    }
    EXPECT_TRUE(LeftWorkspaces().empty());
    EXPECT_EQ(b->busySlots(), 0u);
  }
}

TEST_F(CLIBridgeTest, ConsumerThatStopsEarlyLetsTheProducerEnd) {
  auto b = Make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Far more lines than the output queue holds.
  ExecuteStreams s = b->Execute(ctx, "[[fake: flood=200000]]", "", "");
  // Three items show that the flood is under way; the rest stays unread on purpose.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.output.Recv().has_value());
  cancel();
  // Without reading on: the producer must not stay blocked on the full queue.
  base::Error err = WaitErrorsClosed(s);
  // Whether the cancellation is still reported or the queue just closes is left open here. What
  // matters is that the wait returns and that no other error appears.
  EXPECT_TRUE(!err || err.message() == "agent stopped: context canceled") << err.message();
  EXPECT_EQ(b->busySlots(), 0u);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(testing::ProcessAlive(recs[0].pid));
  EXPECT_TRUE(LeftWorkspaces().empty());

  // The freed slot serves the next call.
  Drained next = Drain(b->Execute(base::Context::Background(), "[[fake: reply=x]]", "", ""));
  EXPECT_FALSE(next.err) << next.err.message();
}

TEST_F(CLIBridgeTest, WaitForASlotEndsWithTheContext) {
  auto b = Make(1);
  auto [busyCtx, releaseBusy] = base::WithCancel(base::Context::Background());
  ExecuteStreams busy = b->Execute(busyCtx, "[[fake: reply=abc; hang]]", "", "");
  ASSERT_TRUE(busy.output.Recv().has_value());  // its agent runs and holds the slot
  ASSERT_EQ(b->busySlots(), 1u);

  // Already cancelled, and ending while waiting.
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Drained d1 = Drain(b->Execute(cancelled, "hi", "", ""));
  EXPECT_TRUE(d1.err.Is(base::ErrorKind::Canceled)) << d1.err.message();
  EXPECT_EQ(d1.err.message(), "context canceled");
  EXPECT_TRUE(d1.items.empty());
  EXPECT_TRUE(d1.errorsClosedFirst);

  {
    auto [waiting, release] = base::WithTimeout(base::Context::Background(), 200ms);
    base::ScopedCancel r(release);
    Drained d2 = Drain(b->Execute(waiting, "hi", "", ""));
    EXPECT_EQ(d2.err.message(), "context deadline exceeded");
    EXPECT_TRUE(d2.items.empty());
  }
  EXPECT_EQ(Records().size(), 1u) << "a waiting call started an agent";

  // A call that keeps waiting runs once the busy call has cleaned up.
  ExecuteStreams queued = b->Execute(base::Context::Background(), "[[fake: reply=next]]", "", "");
  auto first = Records()[0];
  releaseBusy();
  auto item = queued.output.Recv();
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(testing::ProcessAlive(first.pid));
  EXPECT_FALSE(fs::exists(first.cwd));
  Drained rest = Drain(queued);
  EXPECT_FALSE(rest.err) << rest.err.message();
  Drained busyEnd = Drain(busy);
  EXPECT_EQ(busyEnd.err.message(), "agent stopped: context canceled");
  EXPECT_EQ(Records().size(), 2u);
}

// A call's workspace that cannot be removed (its directory is not the
// service's to change: run without root's file-mode override, as by an
// ordinary user) is logged and tried again: by the next call, and at the
// stop, which logs what is still left.
TEST_F(CLIBridgeTest, AWorkspaceNotRemovedIsTriedAgainByTheNextCallAndAtTheStop) {
  struct Case {
    const char* name;
    bool allowBeforeNextCall;
    bool allowBeforeStop;
  };
  const Case cases[] = {
      {"removable again before the next call", true, true},
      {"removable again before the stop", false, true},
      {"never removable", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    testing::CapturedLog log;
    std::string ws;
    std::string logAtStop;
    ASSERT_TRUE(testing::WithoutFileModeOverride([&] {
      auto b = Make(1);
      auto [ctx, end] = base::WithCancel(base::Context::Background());
      ExecuteStreams s = b->Execute(ctx, "[[fake: reply=abc; hang]]", "", "");
      ASSERT_TRUE(s.output.Recv().has_value());
      ws = Records().at(0).cwd;
      ASSERT_EQ(::chmod(tmp_.c_str(), 0555), 0);
      end();
      Drain(s);
      ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
      EXPECT_TRUE(fs::exists(ws));
      EXPECT_NE(log.text().find("level=WARN msg=\"workspace not removed\" path=" + ws),
                std::string::npos)
          << log.text();

      if (c.allowBeforeNextCall) {
        ASSERT_EQ(::chmod(tmp_.c_str(), 0755), 0);
      }
      Drained next = Drain(b->Execute(base::Context::Background(), "[[fake: reply=next]]", "", ""));
      ASSERT_FALSE(b->WaitIdle(base::Context::Background()));
      // A directory that cannot be written to takes no new workspace either.
      EXPECT_EQ(static_cast<bool>(next.err), !c.allowBeforeNextCall) << next.err.message();
      EXPECT_EQ(fs::exists(ws), !c.allowBeforeNextCall);

      if (c.allowBeforeStop) {
        ASSERT_EQ(::chmod(tmp_.c_str(), 0755), 0);
      }
      const std::size_t before = log.text().size();
      b->Shutdown();
      logAtStop = log.text().substr(before);
    }));
    EXPECT_EQ(fs::exists(ws), !c.allowBeforeStop);
    const std::string left = "level=WARN msg=\"workspaces left on disk\" paths=" + ws + "\n";
    if (c.allowBeforeStop) {
      EXPECT_EQ(logAtStop, "");
    } else {
      EXPECT_NE(logAtStop.find(left), std::string::npos) << logAtStop;
    }
    // What the case left is removable again, and goes with the next try.
    ASSERT_EQ(::chmod(tmp_.c_str(), 0755), 0);
    EXPECT_TRUE(workspace::RetryRemovals().empty());
    EXPECT_EQ(LeftWorkspaces(), std::vector<std::string>{});
  }
}

TEST_F(CLIBridgeTest, WaitIdleEndsOnceEveryCallHasCleanedUp) {
  // Two slots with one call running: WaitIdle must go on waiting for the busy one although the
  // other is free.
  auto b = Make(2);
  auto [callCtx, endCall] = base::WithCancel(base::Context::Background());
  ExecuteStreams s = b->Execute(callCtx, "[[fake: reply=abc; hang]]", "", "");
  ASSERT_TRUE(s.output.Recv().has_value());
  {
    auto [ctx, release] = base::WithTimeout(base::Context::Background(), 100ms);
    base::ScopedCancel r(release);
    EXPECT_EQ(b->WaitIdle(ctx).message(), "context deadline exceeded");
  }
  // Had the wait that timed out taken the free slot and kept it, the count would be 2.
  EXPECT_EQ(b->busySlots(), 1u) << "a wait that ended keeps no slot";
  endCall();
  // Without reading the call's queues: its task ends on its own.
  EXPECT_FALSE(b->WaitIdle(base::Context::Background()));
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(testing::ProcessAlive(recs[0].pid));
  EXPECT_TRUE(LeftWorkspaces().empty());
  EXPECT_EQ(b->busySlots(), 0u);
  // Read only after all the checks, so that none of them can owe its result to a consumer.
  Drain(s);
}

TEST_F(CLIBridgeTest, HealthCheck) {
  struct Case {
    std::string name;
    const char* versionMode;
    std::string want;
  };
  const Case cases[] = {
      {"available", nullptr, ""},
      {"failing", "fail", "health check: exit status 1"},
  };
  auto b = Make(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("FAKE_AGENT_VERSION_MODE", c.versionMode);
    // The probe's failure carries the exit status after its prefix, while a healthy agent gives an
    // error that is empty.
    EXPECT_EQ(b->CheckHealth(base::Context::Background()).message(), c.want);
  }
  env_.Unset("FAKE_AGENT_VERSION_MODE");

  // Outside the slots: succeeds while the only slot is busy.
  auto [busyCtx, releaseBusy] = base::WithCancel(base::Context::Background());
  ExecuteStreams busy = b->Execute(busyCtx, "[[fake: reply=abc; hang]]", "", "");
  ASSERT_TRUE(busy.output.Recv().has_value());
  // If the probe needed a slot, it would wait here for the hanging call, which is released only
  // afterwards.
  EXPECT_FALSE(b->CheckHealth(base::Context::Background()));
  releaseBusy();
  Drain(busy);

  // A hanging probe ends with the caller's context.
  env_.Set("FAKE_AGENT_VERSION_MODE", "hang");
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), 200ms);
  base::ScopedCancel r(release);
  // The caller's 200 ms end the probe, well before the 60 s of the bridge.
  EXPECT_EQ(b->CheckHealth(ctx).message(), "health check: context deadline exceeded");
  // The next probe starts once the abandoned one has been killed and reaped.
  env_.Unset("FAKE_AGENT_VERSION_MODE");
  EXPECT_FALSE(b->CheckHealth(base::Context::Background()));

  auto recs = Records();
  ASSERT_FALSE(recs.empty());
  for (const auto& inv : recs) {
    // The record also holds the call that kept the slot busy; its --print tells it from the
    // probes.
    if (inv.HasArg("--print")) continue;
    EXPECT_EQ(inv.argv, std::vector<std::string>{"--version"});
    // The bridge is chat-only, yet a probe gets no workspace and runs in the service's directory.
    // ListModels does the same.
    EXPECT_EQ(inv.cwd, ServiceCwd());
    EXPECT_FALSE(testing::ProcessAlive(inv.pid));
  }
}

TEST_F(CLIBridgeTest, ListModels) {
  auto b = Make(1);
  auto models = b->ListModels(base::Context::Background());
  ASSERT_TRUE(models.has_value()) << models.error().message();
  EXPECT_EQ(*models, (std::vector<std::string>{"auto", "gpt-5", "gpt-5.4-medium",
                                               "claude-4.5-sonnet", "claude-4.6-sonnet-medium",
                                               "claude-4.6-opus-high", "gemini-3.1-pro"}));
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].argv, std::vector<std::string>{"models"});
  EXPECT_EQ(recs[0].cwd, ServiceCwd());
  // The configuration directory is the service's own too, whereas a chat-only prompt would be
  // given one inside its workspace.
  EXPECT_EQ(recs[0].Env("CURSOR_CONFIG_DIR"), ServiceEnv("CURSOR_CONFIG_DIR"));

  // Both lines hold a marker and are dropped. A listing without any model is a success with an
  // empty list, not an error; only a failing command, as in the next step, gives one.
  env_.Set("FAKE_AGENT_MODELS", "Loading...\\nTip: none yet\\n");
  models = b->ListModels(base::Context::Background());
  ASSERT_TRUE(models.has_value()) << models.error().message();
  EXPECT_TRUE(models->empty());

  env_.Set("FAKE_AGENT_MODELS_MODE", "fail");
  models = b->ListModels(base::Context::Background());
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().message(), "list models: exit status 1");
  // Listing takes a slot while it runs, as WaitForASlotEndsWithTheContext shows, so it must be
  // given back after the failure as well.
  EXPECT_EQ(b->busySlots(), 0u);
}

// A listing is no chat: it answers while every slot is held, and it takes
// no slot. One that hangs is cut at its limit (or when its caller's context
// ends first), its agent gone with it.
TEST_F(CLIBridgeTest, AListingWaitsForNoSlotAndEndsAtItsLimit) {
  auto b = Make(1);
  auto [busyCtx, releaseBusy] = base::WithCancel(base::Context::Background());
  ExecuteStreams busy = b->Execute(busyCtx, "[[fake: reply=abc; hang]]", "", "");
  ASSERT_TRUE(busy.output.Recv().has_value());
  ASSERT_EQ(b->busySlots(), 1u);
  {
    auto [limited, release] = base::WithTimeout(base::Context::Background(), 5s);
    base::ScopedCancel r(release);
    auto models = b->ListModels(limited);
    ASSERT_TRUE(models.has_value()) << models.error().message();
    EXPECT_NE(std::find(models->begin(), models->end(), "gpt-5"), models->end());
    EXPECT_EQ(b->busySlots(), 1u);
  }

  env_.Set("FAKE_AGENT_MODELS_MODE", "hang");
  struct Case {
    const char* name;
    base::Duration callerLimit;
    base::Duration listingLimit;
    std::string wantErr;
  };
  const Case cases[] = {
      {"the listing's limit", 30s, 300ms, "list models: no listing within 300ms"},
      {"the caller's end", 300ms, 30s, "list models: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, release] = base::WithTimeout(base::Context::Background(), c.callerLimit);
    base::ScopedCancel r(release);
    const auto t0 = std::chrono::steady_clock::now();
    auto models = listAgentModels(ctx, testing::FakeAgentPath(), c.listingLimit);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(models.has_value());
    EXPECT_EQ(models.error().message(), c.wantErr);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1300ms);
    const auto recs = Records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().argv, std::vector<std::string>{"models"});
    EXPECT_FALSE(testing::ProcessAlive(recs.back().pid));
  }
  releaseBusy();
  Drain(busy);
}

}  // namespace
}  // namespace quorvane::bridge
