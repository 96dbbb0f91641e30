// Shared pieces of the ACP transport tests: the stand-in agent's record file,
// its script variable and a few waits.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/timer.h"
#include "bridge/bridge.h"
#include "support/fake_agent_record.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace quorvane::bridge::acptest {

namespace json = base::json;

// A whole turn through Execute, as the service makes a whole reply of one:
// the text of every fragment, trimmed, or the call's error.
inline base::Result<std::string> WholeTurn(Bridge& b, const base::Context& ctx,
                                           const std::string& prompt, const std::string& model,
                                           const std::string& key) {
  ExecuteStreams s = b.Execute(ctx, prompt, model, key);
  std::string text;
  while (auto ev = s.output.Recv()) {
    if (ev->kind == AgentEvent::Kind::Text) text += ev->text;
  }
  base::Error err;
  if (s.errors.TryRecv(err) == base::RecvStatus::Item && err) return base::Fail(err);
  return std::string(base::TrimSpace(text));
}

// One line of the stand-in agent's record.
struct AgentEvent {
  std::string event;  // "start" or "recv"
  std::int64_t pid = 0;
  std::vector<std::string> args;           // start
  std::string cwd;                         // start
  std::map<std::string, std::string> env;  // start
  std::string msg;                         // recv: the line as received
  std::string method;                      // recv
  std::optional<std::int64_t> id;          // recv
};

inline const json::Node* Member(const json::Node& obj, std::string_view name) {
  if (obj.kind() != json::Kind::Object) return nullptr;
  for (const auto& [k, v] : obj.members()) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Points TMPDIR at a fresh directory while in use, so that every workspace a
// test makes lands there and one left behind shows.
class ScratchTmpdir {
 public:
  // Makes the directory inside the system's temporary directory and points
  // TMPDIR into it. Returns the directory made (empty on failure).
  std::string Enter() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-acp-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return "";
    root_ = tmpl;
    tmp_ = root_ + "/tmp";
    std::filesystem::create_directory(tmp_);
    tmpdir_.emplace("TMPDIR", tmp_.c_str());
    return root_;
  }
  // The agent workspaces still in TMPDIR.
  std::vector<std::string> LeftWorkspaces() const {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp_, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("cursor-acp-worker-") || name.starts_with("quorvane-ws-")) {
        left.push_back(e.path().string());
      }
    }
    return left;
  }
  // Restores TMPDIR and removes the directory with everything in it.
  void Leave() {
    tmpdir_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
    root_.clear();
  }

 private:
  std::optional<quorvane::testing::ScopedEnv> tmpdir_;
  std::string root_, tmp_;
};

// Points the stand-in agent's record and script variables at a fresh
// directory for the test, and clears them again afterwards. At the end every
// agent the test made must be gone: ReleaseAgents resets what the test
// holds, then no recorded agent may run and no workspace may be left.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = tmp_.Enter();
    ASSERT_FALSE(dir_.empty());
    record_ = dir_ + "/record.jsonl";
    env_.Set("FAKE_AGENT_ACP_RECORD", record_.c_str());
    env_.Unset("FAKE_AGENT_ACP_SCRIPT");
  }
  void TearDown() override {
    ReleaseAgents();
    EXPECT_EQ(tmp_.LeftWorkspaces(), std::vector<std::string>{}) << "workspaces left behind";
    for (const auto& s : Starts()) {
      EXPECT_FALSE(quorvane::testing::ProcessAlive(static_cast<int>(s.pid)))
          << "agent " << s.pid << " still runs";
    }
    env_.Restore();
    tmp_.Leave();
  }

  // Resets every worker the test made.
  virtual void ReleaseAgents() {}

  static std::string Agent() { return quorvane::testing::FakeAgentPath(); }

  // FAKE_AGENT_ACP_SCRIPT: per-method actions of the stand-in agent.
  void Script(const std::string& json_text) {
    env_.Set("FAKE_AGENT_ACP_SCRIPT", json_text.c_str());
  }
  void NoScript() { env_.Unset("FAKE_AGENT_ACP_SCRIPT"); }
  // Environment changes of the test, undone at its end.
  quorvane::testing::ScopedEnvs env_;

  std::vector<AgentEvent> Events() const {
    std::vector<AgentEvent> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      auto doc = json::ParseWhole(line);
      if (!doc) {
        ADD_FAILURE() << "bad record line: " << line;
        continue;
      }
      const json::Node& root = doc->root();
      AgentEvent e;
      if (const auto* v = Member(root, "event")) e.event = v->str();
      if (const auto* v = Member(root, "pid")) e.pid = v->AsInt64().value_or(0);
      if (const auto* v = Member(root, "args")) {
        for (const auto& a : v->items()) e.args.push_back(a.str());
      }
      if (const auto* v = Member(root, "cwd")) e.cwd = v->str();
      if (const auto* v = Member(root, "env")) {
        for (const auto& [k, val] : v->members()) e.env[k] = val.str();
      }
      if (const auto* v = Member(root, "msg")) {
        e.msg = std::string(v->raw());
        if (const auto* m = Member(*v, "method"); m && m->kind() == json::Kind::String) {
          e.method = m->str();
        }
        if (const auto* i = Member(*v, "id"); i && i->kind() == json::Kind::Number) {
          if (auto n = i->AsInt64()) e.id = *n;
        }
      } else if (const auto* t = Member(root, "text")) {
        e.msg = t->str();
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  std::vector<AgentEvent> Starts() const {
    std::vector<AgentEvent> out;
    for (auto& e : Events()) {
      if (e.event == "start") out.push_back(e);
    }
    return out;
  }

  // The lines one agent process received (all processes when pid is 0).
  std::vector<AgentEvent> Received(std::int64_t pid = 0) const {
    std::vector<AgentEvent> out;
    for (auto& e : Events()) {
      if (e.event == "recv" && (pid == 0 || e.pid == pid)) out.push_back(e);
    }
    return out;
  }

  // Methods of the requests received, in order.
  std::vector<std::string> Methods(std::int64_t pid = 0) const {
    std::vector<std::string> out;
    for (auto& e : Received(pid)) {
      if (!e.method.empty()) out.push_back(e.method);
    }
    return out;
  }

  // What the service wrote in reply to the agent's own requests, in order.
  std::vector<std::string> Replies() const {
    std::vector<std::string> out;
    for (auto& e : Received()) {
      if (e.method.empty()) out.push_back(e.msg);
    }
    return out;
  }

  // The stand-in agent's n-th session of one process.
  static std::string SessionOf(std::int64_t pid, int n) {
    return "sess-" + std::to_string(pid) + "-" + std::to_string(n);
  }

  int Count(const std::string& method) const {
    int n = 0;
    for (auto& m : Methods()) n += m == method;
    return n;
  }

  ScratchTmpdir tmp_;
  std::string dir_;
  std::string record_;
};

// A directive block of the stand-in agent, "[[fake: key=value; ...]]", with
// the values escaped so that they arrive exactly as given.
inline std::string FakeBlock(const std::vector<std::pair<std::string, std::string>>& steps) {
  std::string out = "[[fake:";
  bool first = true;
  for (const auto& [key, value] : steps) {
    out += first ? " " : "; ";
    first = false;
    out += key;
    if (value.empty()) continue;
    out += '=';
    for (char c : value) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case ';': out += "\\;"; break;
        case ']': out += "\\]"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case ' ': out += "\\s"; break;
        default: out += c;
      }
    }
  }
  return out + "]]";
}

// While in scope, every new thread fails to start: the default stack size
// is set far beyond any address space. The timer thread is made first, since
// the waits of a turn need it.
class ThreadStartFailure {
 public:
  ThreadStartFailure() {
    (void)base::TimerService::Instance();
    saved_ok_ = ::pthread_getattr_default_np(&saved_) == 0;
    pthread_attr_t huge;
    ::pthread_attr_init(&huge);
    set_ = ::pthread_attr_setstacksize(&huge, std::size_t{1} << 60) == 0 &&
           ::pthread_setattr_default_np(&huge) == 0;
    ::pthread_attr_destroy(&huge);
  }
  ~ThreadStartFailure() {
    if (saved_ok_) {
      ::pthread_setattr_default_np(&saved_);
      ::pthread_attr_destroy(&saved_);
    }
  }
  ThreadStartFailure(const ThreadStartFailure&) = delete;
  ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;

  // Whether a thread started now really fails (else the test cannot run here).
  bool Active() const {
    if (!set_ || !saved_ok_) return false;
    try {
      std::thread([] {}).join();
      return false;
    } catch (const std::system_error&) {
      return true;
    }
  }

 private:
  pthread_attr_t saved_;
  bool saved_ok_ = false;
  bool set_ = false;
};

// Waits (at most `limit`) until the process has exited, reaped or not; true
// once it has, or when there is no such process.
inline bool WaitGone(std::int64_t pid, std::chrono::milliseconds limit) {
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return errno == ESRCH;
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  ::close(static_cast<int>(fd));
  return r > 0;
}

// The threads of this process right now. The timer thread, which lives as
// long as the process once a wait has needed it, is made first, so that only
// threads of the code under test make a difference.
inline int ThreadCount() {
  (void)base::TimerService::Instance();
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Collects sink pieces from the reader task.
struct Pieces {
  std::mutex mu;
  std::vector<std::string> got;
  void Add(const std::string& s) {
    std::lock_guard g(mu);
    got.push_back(s);
  }
  std::vector<std::string> Get() {
    std::lock_guard g(mu);
    return got;
  }
};

}  // namespace quorvane::bridge::acptest
