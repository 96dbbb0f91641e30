// The service binary stopped by SIGINT or SIGTERM while requests run, on
// both transports: what each client gets last, the exit status and how long
// the stop takes, and that nothing of the service is left (agent processes,
// workspaces in its temporary directory).
#include <sys/ioctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "config/service_process.h"
#include "support/fake_agent_record.h"
#include "support/http_client.h"

namespace quorvane::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The agent answers a little, then waits to be killed (both transports).
constexpr const char* kHangingPrompt = "[[fake: reply=partial; hang]]";

std::string ChatBody(bool stream) {
  return std::string(R"({"model":"auto","stream":)") + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":")" + kHangingPrompt + R"("}]})";
}

std::string MessagesBody() {
  return std::string(
             R"({"model":"auto","max_tokens":64,"stream":true,"messages":[{"role":"user","content":")") +
         kHangingPrompt + R"("}]})";
}

std::string ResponsesBody() {
  return std::string(R"({"model":"auto","stream":true,"input":")") + kHangingPrompt + R"("})";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Every pid either record file of the stand-in agent names.
std::set<int> RecordedPids(const std::vector<std::string>& files) {
  static const std::regex pid(R"re("pid":(\d+))re");
  std::set<int> pids;
  for (const auto& f : files) {
    const std::string text = ReadFile(f);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pid);
         it != std::sregex_iterator(); ++it) {
      pids.insert(std::stoi((*it)[1]));
    }
  }
  return pids;
}

std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  return names;
}

// Polls `done` every 20 ms for up to `limit`.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Body bytes of a streamed reply until they hold `needle` (or the reply ends).
std::string ReadUntil(HttpClient& c, const std::string& needle) {
  std::string body;
  while (body.find(needle) == std::string::npos) {
    auto part = c.ReadBodyPart();
    if (!part) break;
    body += *part;
  }
  return body;
}

std::string ReadRest(HttpClient& c) {
  std::string body;
  while (auto part = c.ReadBodyPart()) body += *part;
  return body;
}

// A service on the stand-in agent with a temporary directory of its own
// (which must be empty once it has stopped) and the agent's record files
// outside it.
class StoppableService {
 public:
  explicit StoppableService(bool acp, std::map<std::string, std::optional<std::string>> env = {})
      : cfg_(std::string("max_concurrent: 3\n") + (acp ? "use_acp: true\n" : "")) {
    record_ = records_.str() + "/agents.jsonl";
    acp_record_ = records_.str() + "/acp.jsonl";
    env["TMPDIR"] = tmp_.str();
    env["FAKE_AGENT_RECORD"] = record_;
    env["FAKE_AGENT_ACP_RECORD"] = acp_record_;
    // --debug: a request that waits for an agent says so.
    svc_ = std::make_unique<Service>(std::vector<std::string>{"-c", cfg_.config, "--debug"},
                                     EnvWith(env));
  }
  // NOLINTNEXTLINE(bugprone-exception-escape): failing to list the stray agents may as well end the run.
  ~StoppableService() {
    // Whatever a failed test left must not outlive it.
    svc_.reset();
    for (int pid : RecordedPids({record_, acp_record_})) {
      if (ProcessAlive(pid)) ::kill(pid, SIGKILL);
    }
  }

  bool Start() {
    return svc_->WaitFor("Starting quorvane") && Eventually([&] { return Listening(cfg_.port); });
  }
  int port() const { return cfg_.port; }
  Service& svc() { return *svc_; }
  std::string record() const { return ReadFile(record_); }
  std::string acpRecord() const { return ReadFile(acp_record_); }
  std::set<int> AgentPids() const { return RecordedPids({record_, acp_record_}); }
  std::vector<std::string> TempEntries() const { return Entries(tmp_.path()); }

  // Sends sig; the exit error and how long the service took to end.
  std::pair<base::Error, std::chrono::milliseconds> Stop(int sig) {
    const auto start = std::chrono::steady_clock::now();
    svc_->Signal(sig);
    base::Error exit = svc_->AwaitExit(20s);
    return {exit, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)};
  }

  void ExpectNothingLeft() {
    for (int pid : AgentPids()) EXPECT_FALSE(ProcessAlive(pid)) << "agent " << pid << " still runs";
    EXPECT_THAT(TempEntries(), ::testing::IsEmpty());
  }

 private:
  TempDir tmp_;
  TempDir records_;
  AgentConfig cfg_;
  std::string record_, acp_record_;
  std::unique_ptr<Service> svc_;
};

TEST(ShutdownTest, SignalEndsEveryOpenRequestAndLeavesNothing) {
  struct Case {
    const char* name;
    bool acp;
    int sig;
  };
  const Case cases[] = {
      {"CLI, SIGINT", false, SIGINT},
      {"CLI, SIGTERM", false, SIGTERM},
      {"ACP, SIGINT", true, SIGINT},
      {"ACP, SIGTERM", true, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoppableService s(c.acp);
    ASSERT_TRUE(s.Start()) << s.svc().err();
    const HeaderList json = {{"Content-Type", "application/json"}};

    // A kept-alive connection between requests.
    HttpClient idle(s.port());
    ASSERT_EQ(idle.Do("GET", "/health").status, 200);

    HttpClient chat(s.port()), messages(s.port()), whole(s.port());
    ASSERT_TRUE(chat.Send("POST", "/v1/chat/completions", json, ChatBody(true)));
    ASSERT_TRUE(messages.Send("POST", "/v1/messages", json, MessagesBody()));
    ASSERT_TRUE(whole.Send("POST", "/v1/chat/completions", json, ChatBody(false)));
    ASSERT_EQ(chat.ReadHead().status, 200);
    ASSERT_EQ(messages.ReadHead().status, 200);
    std::string chatBody = ReadUntil(chat, "partial");
    std::string messagesBody = ReadUntil(messages, "partial");
    ASSERT_THAT(chatBody, HasSubstr("partial"));
    ASSERT_THAT(messagesBody, HasSubstr("partial"));
    // The whole reply's agent has been given its prompt too.
    ASSERT_TRUE(Eventually([&] {
      return c.acp ? Count(s.acpRecord(), R"("method":"session/prompt")") == 3
                   : Count(s.record(), R"("--print")") == 3;
    })) << s.record()
        << s.acpRecord();
    ASSERT_FALSE(s.AgentPids().empty());
    // Every agent is busy: this one waits for a slot (CLI) or a worker (ACP),
    // its stream not opened until it has one.
    HttpClient waiting(s.port());
    ASSERT_TRUE(waiting.Send("POST", "/v1/responses", json, ResponsesBody()));
    ASSERT_TRUE(s.svc().WaitFor("waiting for an agent")) << s.svc().err();

    const auto [exit, took] = s.Stop(c.sig);
    EXPECT_FALSE(exit) << exit.message() << "\n" << s.svc().Drain();
    EXPECT_LT(took, 5s);

    chatBody += ReadRest(chat);
    EXPECT_THAT(chatBody, HasSubstr(R"("error":{"message":")"));
    EXPECT_THAT(chatBody, HasSubstr("service shutting down"));
    EXPECT_THAT(chatBody, EndsWith("data: [DONE]\n\n"));

    messagesBody += ReadRest(messages);
    const auto lastEvent = messagesBody.rfind("event: ");
    ASSERT_NE(lastEvent, std::string::npos) << messagesBody;
    EXPECT_THAT(messagesBody.substr(lastEvent), ::testing::StartsWith("event: error\ndata: "));
    EXPECT_THAT(messagesBody.substr(lastEvent), HasSubstr("service shutting down"));

    ASSERT_EQ(waiting.ReadHead().status, 200);
    const std::string waitingBody = ReadRest(waiting);
    const auto lastTyped = waitingBody.rfind("event: ");
    ASSERT_NE(lastTyped, std::string::npos) << waitingBody;
    EXPECT_THAT(waitingBody.substr(lastTyped),
                ::testing::StartsWith("event: response.failed\ndata: "));
    EXPECT_THAT(waitingBody.substr(lastTyped), HasSubstr("service shutting down"));

    HttpResponse r = whole.Read();
    EXPECT_EQ(r.status, 503) << r.error;
    EXPECT_THAT(r.body, ::testing::StartsWith(R"({"error":{"message":")"));
    EXPECT_THAT(r.body, HasSubstr("service shutting down"));

    EXPECT_TRUE(idle.ReadUntilClose().closed);
    s.ExpectNothingLeft();
    const std::string& log = s.svc().Drain();
    EXPECT_THAT(log, HasSubstr(std::string("msg=\"Shutting down\" signal=") +
                               (c.sig == SIGINT ? "SIGINT" : "SIGTERM")));
    EXPECT_THAT(log, HasSubstr("msg=Stopped"));
    EXPECT_THAT(log, Not(HasSubstr("Error:")));
  }
}

TEST(ShutdownTest, IdleAgentsOfTheAcpPoolGoToo) {
  StoppableService s(/*acp=*/true);
  ASSERT_TRUE(s.Start()) << s.svc().err();
  // Three finished turns leave three agents waiting for the next.
  for (int i = 0; i < 3; ++i) {
    HttpResponse r =
        Fetch(s.port(), "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
              R"({"model":"auto","messages":[{"role":"user","content":"hello"}]})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_EQ(Count(s.acpRecord(), R"("event":"start")"), 3u);
  ASSERT_FALSE(s.TempEntries().empty());
  const auto [exit, took] = s.Stop(SIGTERM);
  EXPECT_FALSE(exit) << exit.message();
  EXPECT_LT(took, 5s);
  s.ExpectNothingLeft();
}

// A caller left an ACP turn whose agent ignores "session/cancel": the
// service waits for the agent's answer for the cancel grace (5 s) before it
// resets the agent. A stop that comes meanwhile does not wait it out: the
// agent goes at once, and the service ends well within its own limit.
TEST(ShutdownTest, AStopDuringACancelGraceEndsTheGraceAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    StoppableService s(/*acp=*/true);
    ASSERT_TRUE(s.Start()) << s.svc().err();
    {
      HttpClient left(s.port());
      ASSERT_TRUE(left.Send("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                            ChatBody(true)));
      ASSERT_EQ(left.ReadHead().status, 200);
      ASSERT_THAT(ReadUntil(left, "partial"), HasSubstr("partial"));
    }
    // The agent has been asked to cancel, and ignores it.
    ASSERT_TRUE(Eventually([&] {
      return Count(s.acpRecord(), R"("method":"session/cancel")") == 1;
    })) << s.acpRecord();
    ASSERT_FALSE(s.AgentPids().empty());
    const auto [exit, took] = s.Stop(sig);
    EXPECT_FALSE(exit) << exit.message() << "\n" << s.svc().Drain();
    EXPECT_LT(took, 1s);
    s.ExpectNothingLeft();
    const std::string& log = s.svc().Drain();
    EXPECT_THAT(log, HasSubstr("msg=Stopped"));
    EXPECT_THAT(log, Not(HasSubstr("did not finish in time")));
  }
}

TEST(ShutdownTest, SignalDuringTheStartUpProbeEndsItQuietly) {
  StoppableService s(/*acp=*/false, {{"FAKE_AGENT_VERSION_MODE", "hang"}});
  ASSERT_TRUE(Eventually([&] { return Count(s.record(), R"("--version")") == 1; }));
  const auto [exit, took] = s.Stop(SIGINT);
  EXPECT_FALSE(exit) << exit.message();
  EXPECT_LT(took, 2s) << "the probe's own limit is 5 s";
  EXPECT_THAT(s.svc().Drain(), Not(HasSubstr("Error:")));
  EXPECT_FALSE(Listening(s.port()));
  s.ExpectNothingLeft();
}

// A client that sends one request and then reads nothing, with a small
// receive buffer, so that the service's writes to it soon block.
class StalledClient {
 public:
  StalledClient(int port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(request.size());
  }
  ~StalledClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // True once bytes wait here and stop growing: the service can send no more.
  bool AwaitFull() {
    int last = -1, steady = 0;
    return Eventually([&] {
      int n = 0;
      ::ioctl(fd_, FIONREAD, &n);
      steady = n > 0 && n == last ? steady + 1 : 0;
      last = n;
      return steady >= 10;
    });
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string FloodRequest(int port) {
  const std::string body =
      R"({"model":"auto","stream":true,"messages":[{"role":"user","content":"[[fake: flood=200000; end=none; hang]]"}]})";
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(ShutdownTest, ClientThatReadsNothingDelaysTheStopOnlyBriefly) {
  StoppableService s(/*acp=*/false);
  ASSERT_TRUE(s.Start()) << s.svc().err();
  StalledClient stalled(s.port(), FloodRequest(s.port()));
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.AwaitFull());
  const auto [exit, took] = s.Stop(SIGINT);
  EXPECT_FALSE(exit) << exit.message() << "\n" << s.svc().Drain();
  EXPECT_LT(took, 5s);
  s.ExpectNothingLeft();
}

TEST(ShutdownTest, SecondSignalExitsAtOnce) {
  StoppableService s(/*acp=*/false);
  ASSERT_TRUE(s.Start()) << s.svc().err();
  StalledClient stalled(s.port(), FloodRequest(s.port()));
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.AwaitFull());
  // The stop now waits for the stalled answer.
  s.svc().Signal(SIGINT);
  ASSERT_TRUE(s.svc().WaitFor("msg=\"Shutting down\"", 5s)) << s.svc().err();
  const auto [exit, took] = s.Stop(SIGTERM);
  EXPECT_EQ(exit.ExitCode(), 128 + SIGTERM) << exit.message();
  EXPECT_LT(took, 1s);
  EXPECT_THAT(s.svc().Drain(), HasSubstr("Second signal, exiting at once"));
}

}  // namespace
}  // namespace quorvane::testing
