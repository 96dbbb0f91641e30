// The service binary from the outside: flags, help, start-up failures and the
// start-up log lines, run with the stand-in agent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "config/service_process.h"
#include "config/test_files.h"
#include "support/http_client.h"
#include "support/paths.h"
#include "support/scoped_env.h"

// Starts the service binary as a child process and checks its exit status, its two output streams
// and its port. Runs that should end by themselves go through RunToEnd, which collects both
// streams whole; runs that should stay up use Service, whose log is read as it grows while
// HttpClient talks to the port. Two global environments prepare the test process before the first
// test, and EnvWith copies that process's variables into each child, so TMPDIR has to be set by
// then. The usage text expected after an error is cut from the binary's own --help output.
extern char** environ;

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The services these tests start keep their agents' workspaces until they
// are killed; a temporary directory of the test's own keeps them out of the
// shared one and goes with everything in it at the end.
class PrivateTempDir : public ::testing::Environment {
 public:
  // The pid in the name keeps test processes running at the same time apart. The parent path is
  // taken before TMPDIR changes, because temp_directory_path() itself looks at TMPDIR.
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("quorvane-startup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    tmpdir_.emplace("TMPDIR", dir_.c_str());
  }
  // The override ends before the directory goes, so TMPDIR is not left naming a deleted path.
  void TearDown() override {
    tmpdir_.reset();
    std::filesystem::remove_all(dir_);
  }

 private:
  std::filesystem::path dir_;
  // Optional so that the override lasts from SetUp to TearDown and not for the life of the object,
  // which GoogleTest owns.
  std::optional<quorvane::testing::ScopedEnv> tmpdir_;
};
// Registering from a namespace-scope initializer puts the environment in place before
// RUN_ALL_TESTS without needing a main here. GoogleTest takes ownership and deletes the object.
const auto* const kPrivateTempDir = ::testing::AddGlobalTestEnvironment(new PrivateTempDir);

// Writing to a stderr pipe the test has closed must be an error, not a signal.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  // The writer that matters is the service, not this process. An ignored signal stays ignored
  // across fork and exec, so setting it here carries over to a child unless something on the way
  // changes it; a write to a pipe without a reader then fails with EPIPE.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
[[maybe_unused]] const auto* const kSigpipeEnv =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

// Runs the service to its end (start-up failures, help).
Outcome RunToEnd(std::vector<std::string> args, std::vector<std::string> env = EnvWith({})) {
  base::ProcessOptions o;
  o.program = ServiceBinaryPath();
  o.args = std::move(args);
  o.env = std::move(env);
  o.stdout_mode = base::StdoutMode::Pipe;
  o.stderr_mode = base::StderrMode::Pipe;
  // Bounds the run: a command line that should be refused but is accepted would start a server
  // that does not end by itself.
  auto limit = base::WithTimeout(base::Context::Background(), 60s);
  base::ScopedCancel release(limit.cancel);
  auto [output, err] = base::RunCollect(limit.ctx, o, false);
  Outcome r;
  // An empty error stands for status 0; otherwise the status is taken out of the error.
  r.exit_code = err ? err.ExitCode() : 0;
  r.out = output.out;
  r.err = output.err;
  return r;
}

// The usage text that follows "Error: ..." lines: the help without its
// description paragraph.
const std::string& UsageText() {
  // The binary is run for its help once, on the first call; later calls return the stored text.
  static const std::string usage = [] {
    const Outcome help = RunToEnd({"--help"});
    // The first blank line ends the description: "About\n\nUsage: x" gives "Usage: x". Without a
    // blank line the result is empty, which the help test rejects.
    const auto cut = help.out.find("\n\n");
    return cut == std::string::npos ? std::string() : help.out.substr(cut + 2);
  }();
  return usage;
}

// Each entry is looked for as a substring of the help, so order and column layout may change
// freely. The parentheses mark two adjacent literals as one entry, not two with a lost comma.
const char* const kHelpTexts[] = {
    "OpenAI-compatible proxy for Cursor CLI",
    "config file path (default: ~/.quorvane/config.yaml)",
    "server port (overrides config)",
    "enable debug logging",
    "use Cursor ACP transport instead of CLI stream-json",
    ("isolate Cursor CLI in an empty temp workspace with overridden HOME/CURSOR_CONFIG_DIR (set to false "
     "to let Cursor agent see the adapter's cwd)"),
    "--config",
    "-c",
    "--port",
    "-p",
    "--debug",
    "--use-acp",
    "--chat-only-workspace",
    "--tool-calls",
    "offer the caller's tools to the agent and return its calls as structured tool calls",
    "Usage:",
};

TEST(StartupTest, HelpPrintsDescriptionUsageAndFlagsAndExitsZero) {
  for (const char* flag : {"--help", "-h"}) {
    const Outcome r = RunToEnd({flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_THAT(r.out, StartsWith("OpenAI-compatible proxy for Cursor CLI\n")) << flag;
    for (const char* text : kHelpTexts) EXPECT_THAT(r.out, HasSubstr(text)) << flag;
  }
  // The failure tests compare against this text, so it is checked here on its own: an empty one
  // would let an error without any usage pass there.
  ASSERT_FALSE(UsageText().empty());
  EXPECT_THAT(UsageText(), StartsWith("Usage:"));
}

// No case names a configuration, since the command line has to be refused before one is loaded.
// Standard output must stay empty: here the usage goes to standard error, unlike with --help.
TEST(StartupTest, RejectedCommandLinesPrintErrorThenUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--nope"},
      {"-x"},
      {"--port", "abc"},
      {"--port"},
      {"--use-acp=maybe"},
      {"--chat-only-workspace=perhaps"},
      {"--tool-calls=sometimes"},
  };
  for (const auto& args : cases) {
    const Outcome r = RunToEnd(args);
    const std::string label = args[0] + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(r.exit_code, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    const auto nl = r.err.find('\n');
    ASSERT_NE(nl, std::string::npos) << label << ": " << r.err;
    EXPECT_THAT(r.err.substr(0, nl), StartsWith("Error: ")) << label;
    // "Error: " is 7 characters, so the newline must come at index 8 or later for any cause to be
    // there.
    EXPECT_GT(nl, std::string("Error: ").size()) << label << ": the parser's text is missing";
    // Compared whole, so no log line may stand between the error and the usage or follow the
    // usage.
    EXPECT_EQ(r.err.substr(nl + 1), UsageText()) << label;
  }
}

TEST(StartupTest, RunStepFailuresExitOneWithoutListening) {
  TempDir dir;
  const int port = FreePort();
  const std::string fake = FakeAgentPath();
  const std::string p = std::to_string(port);
  struct Case {
    const char* name;
    std::string yaml;  // empty: -c names the directory itself
    std::map<std::string, std::optional<std::string>> env;
    std::string want_exact;   // the whole first line, or
    std::string want_prefix;  // its start
  };
  const std::string dir_path = dir.str();
  // The second case also sets timeout to 0, yet its exact line names only the agent path. The
  // cases with a prefix end in text that is not pinned down, such as the parser's or the probe's
  // cause.
  const Case cases[] = {
      {"port zero in the file",
       "port: 0\n",
       {},
       "Error: load config: validating config: port must be > 0, got 0",
       ""},
      {"empty agent path",
       "cursor_cli_path: \"\"\ntimeout: 0\nport: " + p + "\n",
       {},
       "Error: load config: validating config: cursor_cli_path must not be empty",
       ""},
      {"bad value type",
       "port: abc\n",
       {},
       "",
       "Error: load config: parsing config file " + dir_path + "/"},
      {"config path is a directory",
       "",
       {},
       "Error: load config: reading config file " + dir_path + ": read " + dir_path +
           ": is a directory",
       ""},
      {"agent executable missing",
       "cursor_cli_path: " + dir_path + "/no-such-agent\nport: " + p + "\n",
       {},
       "",
       "Error: cursor cli not available: "},
      {"agent fails --version",
       "cursor_cli_path: " + fake + "\nport: " + p + "\n",
       {{"FAKE_AGENT_VERSION_MODE", "fail"}},
       "",
       "Error: cursor cli not available: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter moves only when a file is written, so the directory case uses no number and the
    // case after it gets c3.yaml.
    const std::string config =
        c.yaml.empty() ? dir_path : dir.Write("c" + std::to_string(n++) + ".yaml", c.yaml);
    // A valid --port is passed in every case. The file with port 0 must still be refused, which
    // shows that the file is validated before the flag could replace its value.
    const Outcome r = RunToEnd({"-c", config, "--port", p}, EnvWith(c.env));
    EXPECT_EQ(r.exit_code, 1) << c.name;
    const auto nl = r.err.find('\n');
    ASSERT_NE(nl, std::string::npos) << c.name << ": " << r.err;
    const std::string first = r.err.substr(0, nl);
    // Exactly one of the two expectations is filled in for each case; an empty want_exact selects
    // the prefix check.
    if (!c.want_exact.empty()) {
      EXPECT_EQ(first, c.want_exact) << c.name;
    } else {
      EXPECT_THAT(first, StartsWith(c.want_prefix)) << c.name;
      EXPECT_GT(first.size(), c.want_prefix.size()) << c.name << ": the cause is missing";
    }
    EXPECT_EQ(r.err.substr(nl + 1), UsageText()) << c.name;
    EXPECT_THAT(r.err, Not(HasSubstr("Starting quorvane"))) << c.name;
    EXPECT_FALSE(Listening(port)) << c.name;
  }
}

TEST(StartupTest, EmptyHomeWithoutConfigFlagFailsToResolveTheDefaultPath) {
  // HOME is set but empty, not removed, and must be reported as not defined. Without -c the
  // service needs it to build the default path.
  const Outcome r = RunToEnd({}, EnvWith({{"HOME", ""}}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err,
              StartsWith("Error: load config: resolving home directory: $HOME is not defined\n"));
}

TEST(StartupTest, SilentAgentFailsAfterFiveSecondsWithNoPortOpen) {
  AgentConfig s;
  const auto started = std::chrono::steady_clock::now();
  Service svc({"-c", s.config}, EnvWith({{"FAKE_AGENT_VERSION_MODE", "hang"}}));
  // The probe is still running: nothing may listen yet.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(Listening(s.port));
  // The first newline ends the error line, so the time taken next runs up to the report of the
  // failure, not up to the exit.
  ASSERT_TRUE(svc.WaitFor("\n", 20s)) << svc.err();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(svc.err(), StartsWith("Error: cursor cli not available: "));
  // The lower bound leaves half a second of slack under the five-second limit; the upper one is
  // wide to allow for a slow machine.
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LT(elapsed, 15s);
  const base::Error exit = svc.proc().Wait();
  EXPECT_EQ(exit.ExitCode(), 1) << exit.message();
  EXPECT_FALSE(Listening(s.port));
}

// Matches a local time with milliseconds and a numeric zone offset, and takes the space after it
// too, so that what remains starts at "level=".
const std::regex& TimePrefix() {
  static const std::regex re(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
  return re;
}

// The start-up lines without their time members.
std::vector<std::string> RecordsOf(const std::string& err) {
  // Lines without a time, such as "Error: x" or usage lines, are kept as they are. A last piece
  // without a newline is dropped, because the pipe may have been read in mid-line: "Error:
  // x\npart" gives just "Error: x".
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < err.size()) {
    const auto nl = err.find('\n', pos);
    if (nl == std::string::npos) break;
    // A named string, since the match holds iterators into it that are still used for the suffix.
    const std::string line = err.substr(pos, nl - pos);
    pos = nl + 1;
    std::smatch m;
    if (std::regex_search(line, m, TimePrefix())) {
      out.push_back(m.suffix());
    } else {
      out.push_back(line);
    }
  }
  return out;
}

TEST(StartupTest, HealthyAgentStartsTheServerWithTheEffectiveSettings) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> args;  // "{port}" is replaced by the free port
    bool port_in_file;
    const char* mode;
    const char* chat_only;
    // Rows that stop before this member get "false".
    const char* tool_calls = "false";
  };
  // The rows fix these rules: a switch takes a value only after "=", so a separate "false" is a
  // positional and is ignored; --use-acp and --tool-calls can turn a setting on but not off, while
  // --chat-only-workspace overrides the file both ways; a port flag of 0 or below leaves the
  // file's port.
  const Case cases[] = {
      {"defaults", "", {"--port", "{port}"}, false, "CLI", "true"},
      {"short port flag with positionals",
       "",
       {"-p", "{port}", "foo", "false"},
       false,
       "CLI",
       "true"},
      {"port flag with equals", "", {"--port={port}"}, false, "CLI", "true"},
      {"last port flag wins", "", {"--port", "1", "-p", "{port}"}, false, "CLI", "true"},
      {"acp switched on", "", {"--port", "{port}", "--use-acp"}, false, "ACP", "true"},
      {"use-acp=false never switches acp off",
       "use_acp: true\n",
       {"--port", "{port}", "--use-acp=false"},
       false,
       "ACP",
       "true"},
      {"chat-only off by flag",
       "",
       {"--port", "{port}", "--chat-only-workspace=false"},
       false,
       "CLI",
       "false"},
      {"separate word false is a positional",
       "",
       {"--port", "{port}", "--chat-only-workspace", "false"},
       false,
       "CLI",
       "true"},
      {"chat-only off in the file",
       "chat_only_workspace: false\n",
       {"--port", "{port}"},
       false,
       "CLI",
       "false"},
      {"bare flag overrides the file",
       "chat_only_workspace: false\n",
       {"--port", "{port}", "--chat-only-workspace"},
       false,
       "CLI",
       "true"},
      {"=true overrides the file",
       "chat_only_workspace: false\n",
       {"--port", "{port}", "--chat-only-workspace=true"},
       false,
       "CLI",
       "true"},
      {"port from the file", "", {}, true, "CLI", "true"},
      {"port 0 keeps the file's", "", {"--port", "0"}, true, "CLI", "true"},
      {"negative port keeps the file's", "", {"--port", "-5"}, true, "CLI", "true"},
      {"tool calls switched on",
       "",
       {"--port", "{port}", "--tool-calls"},
       false,
       "CLI",
       "true",
       "true"},
      {"tool calls on in the file",
       "tool_calls: true\n",
       {"--port", "{port}"},
       false,
       "CLI",
       "true",
       "true"},
      {"tool-calls=false never switches them off",
       "tool_calls: true\n",
       {"--port", "{port}", "--tool-calls=false"},
       false,
       "CLI",
       "true",
       "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // When the port should come from a flag, the file says port 1, so the free port in the log can
    // only have come from the command line. Otherwise AgentConfig writes the free port into the
    // file.
    AgentConfig s(c.yaml + (c.port_in_file ? "" : "port: 1\n"), c.port_in_file);
    std::vector<std::string> args = {"-c", s.config};
    for (std::string a : c.args) {
      // The placeholder is 6 characters long and may sit inside a word: with port 40123,
      // "--port={port}" becomes "--port=40123".
      if (const auto at = a.find("{port}"); at != std::string::npos)
        a.replace(at, 6, std::to_string(s.port));
      args.push_back(a);
    }
    Service svc(args);
    ASSERT_TRUE(svc.WaitFor("Starting quorvane")) << svc.err();
    ASSERT_TRUE(svc.WaitFor("\n", 5s));
    // The listener may open a moment after the line is written.
    HttpResponse health;
    // Up to 100 tries 50 ms apart, about five seconds of waiting, each with a new connection
    // because an earlier one may have been refused.
    for (int i = 0; i < 100 && health.status != 200; ++i) {
      HttpClient client(s.port);
      if (client.connected()) health = client.Do("GET", "/health");
      if (health.status != 200) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(health.status, 200) << health.error;
    const std::vector<std::string> records = RecordsOf(svc.Drain());
    ASSERT_GE(records.size(), 2u) << svc.err();
    EXPECT_EQ(records[0], "level=INFO msg=\"Cursor CLI OK\"");
    EXPECT_EQ(records[1], "level=INFO msg=\"Starting quorvane\" port=" + std::to_string(s.port) +
                              " mode=" + c.mode + " chat_only_workspace=" + c.chat_only +
                              " tool_calls=" + c.tool_calls);
    // RecordsOf also accepts lines without a time, so the presence of the time has to be checked
    // separately.
    EXPECT_TRUE(std::regex_search(svc.err(), TimePrefix())) << svc.err();
  }
}

TEST(StartupTest, NoFlagsAndNoFileListensOnTheDefaultPort) {
  // The default port is fixed and cannot be swapped for a free one; another program on it would
  // make the service fail to listen or answer the health request in its place.
  if (Listening(8976)) GTEST_SKIP() << "port 8976 is in use on this machine";
  // HOME without a configuration file; "agent" found on PATH is the stand-in.
  TempDir home;
  TempDir bin;
  // PATH will hold this directory alone, so an agent installed on the machine cannot be picked up
  // instead.
  std::filesystem::create_symlink(FakeAgentPath(), bin.path() / "agent");
  Service svc({}, EnvWith({{"HOME", home.str()}, {"PATH", bin.str()}}));
  ASSERT_TRUE(svc.WaitFor("Starting quorvane")) << svc.err();
  ASSERT_TRUE(svc.WaitFor("\n", 5s));
  EXPECT_THAT(
      svc.err(),
      HasSubstr(
          "msg=\"Starting quorvane\" port=8976 mode=CLI chat_only_workspace=true tool_calls=false\n"));
  HttpResponse health;
  for (int i = 0; i < 100 && health.status != 200; ++i) {
    HttpClient client(8976);
    if (client.connected()) health = client.Do("GET", "/health");
    if (health.status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(health.status, 200) << health.error;
}

TEST(StartupTest, ListenerFailureIsTheRunStepsErrorUnwrapped) {
  // A port taken by another listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname then tells which port it was. The socket stays
  // open and listening until after the loop, which keeps the port taken.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int taken = ntohs(a.sin_port);

  // 70000 is above the highest TCP port, 65535, yet it gets past flag parsing and validation and
  // fails only at the listener, like the taken port.
  for (const int port : {taken, 70000}) {
    SCOPED_TRACE(port);
    AgentConfig s;
    const Outcome r = RunToEnd({"-c", s.config, "--port", std::to_string(port)});
    EXPECT_EQ(r.exit_code, 1);
    const std::vector<std::string> records = RecordsOf(r.err);
    ASSERT_GE(records.size(), 3u) << r.err;
    EXPECT_EQ(records[0], "level=INFO msg=\"Cursor CLI OK\"");
    // The starting line appears even though listening then fails, so it is no proof of an open
    // port; this is why other tests go on to poll the port.
    EXPECT_THAT(
        records[1],
        StartsWith("level=INFO msg=\"Starting quorvane\" port=" + std::to_string(port) + " "));
    EXPECT_THAT(records[2], StartsWith("Error: "));
    EXPECT_THAT(records[2], Not(HasSubstr("cursor cli not available")));
    EXPECT_THAT(records[2], Not(HasSubstr("load config")));
    EXPECT_THAT(r.err, HasSubstr(records[2] + "\n" + UsageText()));
  }
  ::close(fd);
}

// Chat through the ACP transport writes debug lines; whether they show
// depends on --debug alone, never on log_level.
TEST(StartupTest, DebugFlagAloneSetsTheMinimumLevel) {
  struct Case {
    const char* name;
    std::string yaml;
    bool debug_flag;
    bool want_debug;
  };
  const Case cases[] = {
      {"--debug beats log_level ERROR", "log_level: ERROR\n", true, true},
      {"log_level DEBUG alone stays at Info", "log_level: DEBUG\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig s(c.yaml + "use_acp: true\n");
    std::vector<std::string> args = {"-c", s.config};
    if (c.debug_flag) args.push_back("--debug");
    Service svc(args);
    ASSERT_TRUE(svc.WaitFor("Starting quorvane")) << svc.err();
    HttpResponse resp;
    // Ends at the first answer of any status, so an error reply is reported by the assertion below
    // and not retried.
    for (int i = 0; i < 100 && resp.status == 0; ++i) {
      HttpClient client(s.port);
      if (client.connected()) {
        resp = client.Do("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                         R"({"model":"auto","messages":[{"role":"user","content":"hello"}]})");
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_EQ(resp.status, 200) << resp.body;
    // The turn's lines are written before the reply is sent.
    const std::string& err = svc.Drain();
    // Both directions are checked. The row with --debug shows that this turn does write debug
    // lines, which gives their absence in the other row its meaning.
    EXPECT_EQ(err.find("level=DEBUG") != std::string::npos, c.want_debug) << err;
  }
}

TEST(StartupTest, ClosedStandardErrorDoesNotEndTheService) {
  AgentConfig s;
  Service svc({"-c", s.config});
  ASSERT_TRUE(svc.WaitFor("Starting quorvane")) << svc.err();
  // A streamed reply whose agent fails is logged as an error line.
  const std::string failing =
      R"({"model":"auto","stream":true,"messages":[{"role":"user","content":"[[fake: end=none; exit=1]]"}]})";
  auto stream = [&] {
    HttpResponse resp;
    for (int i = 0; i < 100 && resp.status == 0; ++i) {
      HttpClient client(s.port);
      if (client.connected()) {
        resp = client.Do("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                         failing);
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    return resp;
  };
  // The status is 200 although the agent fails: the failure belongs to the streamed reply and
  // shows in the log.
  EXPECT_EQ(stream().status, 200);
  // Proves that this request really logs the line, so the same request sent again will write to
  // the closed pipe. It has to come before the close, as WaitFor needs an open pipe.
  ASSERT_TRUE(svc.WaitFor("msg=\"stream bridge error\"", 10s)) << svc.err();

  // From now on that line meets a pipe without a reader.
  svc.proc().stderr_pipe().Close();
  EXPECT_EQ(stream().status, 200);
  // A fresh connection and a health reply show that the process outlived the failed write, not
  // just that the earlier reply got through.
  HttpClient again(s.port);
  ASSERT_TRUE(again.connected()) << again.error();
  EXPECT_EQ(again.Do("GET", "/health").status, 200);
}

}  // namespace
}  // namespace quorvane::testing
