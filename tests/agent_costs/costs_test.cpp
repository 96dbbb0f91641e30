// The stand-in agent's cost model: how FAKE_AGENT_COSTS is read, the delay a
// turn takes from it, and that the agent really waits where the model says
// (before its first output, before answering "initialize", before a turn's
// first update). The waits are checked from below only: a sleep never ends
// early, while how late it ends depends on the machine.
#include "costs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.h"

extern char** environ;

namespace {

using fake_agent::Costs;
using fake_agent::FirstTokenDelay;
using fake_agent::ParseCosts;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ParseCase {
  const char* body;
  Costs want;
};

TEST(AgentCosts, ReadsEveryKey) {
  const ParseCase cases[] = {
      {"", {}},
      {" ; ;", {}},
      {"start_ms=300; first_token_ms_per_kb=20", {300, 0, 20, 0}},
      {"first_token_ms=500", {0, 500, 0, 0}},
      {" start_ms = 1.5 ;;\n context_ms_per_kb=0.25 ; ", {1.5, 0, 0, 0.25}},
      {"start_ms=1; start_ms=2", {2, 0, 0, 0}},
      {"context_ms_per_kb=3600000", {0, 0, 0, 3600000}},
      {"start_ms=1e2;first_token_ms=0", {100, 0, 0, 0}},
  };
  for (const ParseCase& c : cases) {
    Costs got;
    EXPECT_EQ(ParseCosts(c.body, got), "") << c.body;
    EXPECT_EQ(got.start_ms, c.want.start_ms) << c.body;
    EXPECT_EQ(got.first_token_ms, c.want.first_token_ms) << c.body;
    EXPECT_EQ(got.first_token_ms_per_kb, c.want.first_token_ms_per_kb) << c.body;
    EXPECT_EQ(got.context_ms_per_kb, c.want.context_ms_per_kb) << c.body;
  }
}

TEST(AgentCosts, RefusesWhatItDoesNotKnowAndKeepsTheOldValues) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {"start=300", "unknown cost key \"start\""},
      {"start_ms=1; delay=2", "unknown cost key \"delay\""},
      {"start_ms", "bad value \"\" for start_ms"},
      {"start_ms=", "bad value \"\" for start_ms"},
      {"start_ms=-1", "bad value \"-1\" for start_ms"},
      {"first_token_ms=abc", "bad value \"abc\" for first_token_ms"},
      {"first_token_ms_per_kb=20ms", "bad value \"20ms\" for first_token_ms_per_kb"},
      {"context_ms_per_kb=nan", "bad value \"nan\" for context_ms_per_kb"},
      {"start_ms=inf", "bad value \"inf\" for start_ms"},
      {"start_ms=3600001", "bad value \"3600001\" for start_ms"},
  };
  for (const auto& c : cases) {
    Costs got{7, 8, 9, 10};
    EXPECT_EQ(ParseCosts(c.body, got), c.error) << c.body;
    // Even the items before the bad one are not taken.
    EXPECT_EQ(got.start_ms, 7) << c.body;
    EXPECT_EQ(got.first_token_ms, 8) << c.body;
    EXPECT_EQ(got.first_token_ms_per_kb, 9) << c.body;
    EXPECT_EQ(got.context_ms_per_kb, 10) << c.body;
  }
}

TEST(AgentCosts, FirstTokenDelayGrowsWithThePromptAndTheContext) {
  const struct {
    Costs costs;
    std::size_t prompt, context;
    long long want_ms;
  } cases[] = {
      {{}, 100'000, 100'000, 0},
      // The start is paid once per process, never per turn.
      {{300, 0, 0, 0}, 100'000, 0, 0},
      {{0, 500, 0, 0}, 0, 0, 500},
      {{0, 500, 0, 0}, 50'000, 50'000, 500},
      {{0, 0, 20, 0}, 1'500, 0, 30},
      {{0, 0, 20, 0}, 0, 90'000, 0},
      {{0, 0, 0, 2}, 90'000, 10'000, 20},
      {{0, 100, 20, 2}, 2'500, 50'000, 250},
      // Rounded to the nearest millisecond.
      {{0, 0, 1, 0}, 1'499, 0, 1},
      {{0, 0, 1, 0}, 1'500, 0, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstTokenDelay(c.costs, c.prompt, c.context).count(), c.want_ms)
        << "prompt " << c.prompt << " context " << c.context;
  }
}

// The stand-in started with FAKE_AGENT_COSTS=costs (and no other variable
// of its own), its standard streams on pipes.
class Agent {
 public:
  Agent(std::vector<std::string> args, const std::string& costs) {
    // A write to an agent that has gone fails instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      if (std::string_view(*e).starts_with("FAKE_AGENT_")) continue;
      env.emplace_back(*e);
    }
    env.push_back("FAKE_AGENT_COSTS=" + costs);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = quorvane::testing::FakeAgentPath();
    std::vector<char*> argv{program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Agent() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  Clock::time_point started() const { return started_; }

  void Send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // The next line of standard output (nullopt at its end or after 10 s).
  std::optional<std::string> Line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next line of standard output that holds needle.
  std::optional<std::string> LineWith(std::string_view needle) {
    while (auto line = Line()) {
      if (line->find(needle) != std::string::npos) return line;
    }
    return std::nullopt;
  }

  // Waits for the exit; returns the status and everything on stderr.
  int Exit(std::string& stderr_text) {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(err_, chunk, sizeof chunk)) > 0) {
      stderr_text.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buf_;
  Clock::time_point started_;
};

std::vector<std::string> StreamArgs(const std::string& prompt) {
  return {"--print",         "--mode",      "ask", "--stream-partial-output",
          "--output-format", "stream-json", prompt};
}

auto Since(Clock::time_point t) { return Clock::now() - t; }

TEST(AgentCosts, PrintRunWaitsToStartBeforeAnyOutput) {
  Agent agent(StreamArgs("hello"), "start_ms=150");
  ASSERT_TRUE(agent.LineWith(R"("subtype":"init")"));
  EXPECT_GE(Since(agent.started()), 150ms);
  std::string err;
  EXPECT_EQ(agent.Exit(err), 0) << err;
}

TEST(AgentCosts, PrintRunWaitsForItsFirstTokenByThePromptItRead) {
  // 3,000 bytes at 100 ms per 1,000, and nothing to start: 300 ms to the
  // first answer line.
  Agent agent(StreamArgs(std::string(3000, 'p')), "first_token_ms_per_kb=100");
  ASSERT_TRUE(agent.LineWith(R"("type":"assistant")"));
  EXPECT_GE(Since(agent.started()), 300ms);
  std::string err;
  EXPECT_EQ(agent.Exit(err), 0) << err;
}

TEST(AgentCosts, BadCostsEndTheRunBeforeItAnswers) {
  for (const auto& args : {StreamArgs("hello"), std::vector<std::string>{"acp"}}) {
    // In ACP mode it reads no request: the costs are read as it starts.
    Agent agent(args, "start_ms=300; warmup_ms=1");
    EXPECT_FALSE(agent.Line()) << args.back();
    std::string err;
    EXPECT_EQ(agent.Exit(err), 2) << args.back();
    EXPECT_NE(err.find("FAKE_AGENT_COSTS: unknown cost key \"warmup_ms\""), std::string::npos)
        << err;
  }
}

TEST(AgentCosts, AcpAgentWaitsToStartBeforeAnsweringInitialize) {
  Agent agent({"acp"}, "start_ms=150");
  agent.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})");
  ASSERT_TRUE(agent.LineWith(R"("id":1,)"));
  EXPECT_GE(Since(agent.started()), 150ms);
}

// The session id of the agent's first session, from its answer.
std::string FirstSessionId(Agent& agent) {
  agent.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})");
  if (!agent.LineWith(R"("id":1,)")) return "";
  agent.Send(
      R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})");
  auto reply = agent.LineWith(R"("id":2,)");
  if (!reply) return "";
  const std::string key = R"("sessionId":")";
  const auto at = reply->find(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  return reply->substr(from, reply->find('"', from) - from);
}

std::string Prompt(int id, const std::string& sid, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"session/prompt","params":{"sessionId":")" + sid +
         R"(","prompt":[{"type":"text","text":")" + text + R"("}]}})";
}

TEST(AgentCosts, AcpTurnWaitsForItsFirstTokenByItsPromptAndTheSessionsContext) {
  const struct {
    const char* costs;
    std::size_t first, second;  // bytes of the two prompts of one session
    std::chrono::milliseconds first_wait, second_wait;
  } cases[] = {
      // By the prompt: each turn by its own bytes.
      {"first_token_ms_per_kb=100", 2000, 3000, 200ms, 300ms},
      // By the context: the first turn has none; the second rereads the
      // first prompt.
      {"context_ms_per_kb=100", 2500, 10, 0ms, 250ms},
      {"first_token_ms=120", 10, 10, 120ms, 120ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.costs);
    Agent agent({"acp"}, c.costs);
    const std::string sid = FirstSessionId(agent);
    ASSERT_FALSE(sid.empty());
    int id = 3;
    for (const auto& [bytes, wait] :
         {std::pair{c.first, c.first_wait}, {c.second, c.second_wait}}) {
      // Taken before the agent can read the prompt, so the wait is all its own.
      const auto sent = Clock::now();
      agent.Send(Prompt(id, sid, std::string(bytes, 'p')));
      ASSERT_TRUE(agent.LineWith(R"("agent_message_chunk")"));
      EXPECT_GE(Since(sent), wait) << bytes << " bytes";
      ASSERT_TRUE(agent.LineWith(R"("id":)" + std::to_string(id) + ","));
      ++id;
    }
  }
}

}  // namespace
