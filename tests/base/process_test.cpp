// Child processes (start, streams, errors, kill, wait, context binding) and
// the line reader.
#include "base/process.h"
#include "base/line_reader.h"
#include "base/timer.h"
#include "support/descriptors.h"
#include "support/sanitizers.h"
#include "support/scoped_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The service ignores SIGPIPE process-wide; so do the tests, so that writing
// to a closed pipe is the error EPIPE.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
[[maybe_unused]] const auto* const kSigpipeEnv =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-process-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

ProcessOptions Sh(std::string script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool IsChildGone(int pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ProcessTest, EchoesThroughPipes) {
  ProcessOptions o;
  o.program = "cat";
  o.stdin_mode = StdinMode::Pipe;
  o.stdout_mode = StdoutMode::Pipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  const std::string text = "hello\nworld\n";
  ASSERT_TRUE(WriteAll((*p)->stdin_pipe().get(), text.data(), text.size()));
  (*p)->stdin_pipe().Close();
  EXPECT_EQ(ReadAll((*p)->stdout_pipe().get()), text);
  EXPECT_FALSE((*p)->Wait());
}

TEST(ProcessTest, WorkingDirectoryAndEnvironment) {
  TempDir dir;
  quorvane::testing::ScopedEnv inherited("QV_PROCESS_TEST_INHERITED", "from-service");
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> env;
    std::string want_vars;
  };
  const Case cases[] = {
      {"explicit environment replaces the service's",
       std::vector<std::string>{"QV_A=1", "QV_B=x=y"}, "1|x=y|unset"},
      {"empty environment", std::vector<std::string>{}, "unset|unset|unset"},
      {"service environment when none given", std::nullopt, "unset|unset|from-service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o =
        Sh("pwd -P; echo \"${QV_A-unset}|${QV_B-unset}|${QV_PROCESS_TEST_INHERITED-unset}\"");
    o.dir = dir.path();
    o.env = c.env;
    auto [out, err] = RunCollect(Context::Background(), o, false);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out.out, std::filesystem::canonical(dir.path()).string() + "\n" + c.want_vars + "\n");
  }
}

TEST(ProcessTest, BareNameUsesServicePathAndKeepsArgv0) {
  // The child's own PATH does not matter for the lookup, and argv[0] is the
  // name as given, not the resolved path.
  ProcessOptions o;
  o.program = "cat";
  o.args = {"/proc/self/cmdline"};
  o.env = std::vector<std::string>{"PATH=/nonexistent"};
  auto [out, err] = RunCollect(Context::Background(), o, false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.out, std::string("cat\0/proc/self/cmdline\0", 23));
}

TEST(ProcessTest, StandardErrorSeparateOrJoined) {
  struct Case {
    bool join;
    std::string want_out, want_err;
  };
  const Case cases[] = {
      {true, "1\n2\n3\n4\n", ""},
      {false, "1\n3\n", "2\n4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.join ? "joined" : "separate");
    auto [out, err] =
        RunCollect(Context::Background(), Sh("echo 1; echo 2 >&2; echo 3; echo 4 >&2"), c.join);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out.out, c.want_out);
    EXPECT_EQ(out.err, c.want_err);
  }
}

TEST(ProcessTest, StartFailuresAreErrorsAndSpawnNothing) {
  TempDir dir;
  const std::string not_exec = dir.path() + "/not-executable";
  std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
  ::chmod(not_exec.c_str(), 0644);
  const std::string marker = dir.path() + "/spawned";
  // Each case would create the marker if the shell ran at all.
  auto marking = [&](std::vector<std::string> extra) {
    ProcessOptions o = Sh("touch " + marker);
    for (auto& a : extra) o.args.push_back(std::move(a));
    return o;
  };

  struct Case {
    const char* name;
    ProcessOptions opts;
    std::string want;
  };
  std::vector<Case> cases;
  {
    ProcessOptions o;
    o.program = "qv-no-such-program";
    cases.push_back(
        {"not in PATH", o, "exec: \"qv-no-such-program\": executable file not found in $PATH"});
  }
  {
    ProcessOptions o;
    o.program = dir.path() + "/missing";
    cases.push_back(
        {"missing path", o, "fork/exec " + dir.path() + "/missing: no such file or directory"});
  }
  {
    ProcessOptions o;
    o.program = not_exec;
    cases.push_back({"not executable", o, "fork/exec " + not_exec + ": permission denied"});
  }
  cases.push_back(
      {"NUL in argument", marking({std::string("a\0b", 3)}), "argument contains NUL byte"});
  {
    ProcessOptions o = marking({});
    o.env = std::vector<std::string>{"A=1", std::string("B=x\0y", 5)};
    cases.push_back({"NUL in environment", o, "environment entry contains NUL byte"});
  }
  cases.push_back({"one argument over the per-argument limit",
                   marking({std::string(200 * 1024, 'a')}),
                   "fork/exec /bin/sh: argument list too long"});
  {
    // Each argument is allowed on its own; together they pass ARG_MAX.
    const std::size_t n = static_cast<std::size_t>(::sysconf(_SC_ARG_MAX)) / (100 * 1024) + 2;
    std::vector<std::string> many(n, std::string(100 * 1024, 'b'));
    cases.push_back(
        {"whole list over the limit", marking(many), "fork/exec /bin/sh: argument list too long"});
  }
  {
    ProcessOptions o = marking({});
    o.dir = dir.path() + "/no-such-dir";
    cases.push_back(
        {"missing working directory", o, "chdir " + o.dir + ": no such file or directory"});
  }
  {
    ProcessOptions o = marking({});
    o.dir = not_exec;
    cases.push_back({"working directory is a file", o, "chdir " + not_exec + ": not a directory"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::Start(c.opts);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message(), HasSubstr(c.want));
    auto [out, err] = RunCollect(Context::Background(), c.opts, true);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(ProcessTest, ArgumentJustUnderTheLimitIsPassedWhole) {
  const std::string big(128 * 1024 - 1, 'z');
  ProcessOptions o = Sh("printf %s \"$1\" | wc -c");
  o.args.push_back("sh");
  o.args.push_back(big);
  auto [out, err] = RunCollect(Context::Background(), o, false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(std::stoul(out.out), big.size());
}

TEST(ProcessTest, ExitErrors) {
  struct Case {
    std::string script;
    std::string want;  // empty: success
    int code;
  };
  const Case cases[] = {
      {"exit 0", "", -1},
      {"exit 3", "exit status 3", 3},
      {"exit 255", "exit status 255", 255},
      {"kill -TERM $$", "signal: terminated", -1},
      {"kill -HUP $$", "signal: hangup", -1},
      {"kill -KILL $$", "signal: killed", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Process::Start(Sh(c.script));
    ASSERT_TRUE(p) << p.error().message();
    Error e = (*p)->Wait();
    EXPECT_EQ(e.message(), c.want);
    if (!c.want.empty()) {
      EXPECT_TRUE(e.Is(ErrorKind::Exit));
      EXPECT_EQ(e.ExitCode(), c.code);
    }
  }
}

TEST(ProcessTest, KillThenWaitIsIdempotent) {
  auto p = Process::Start(Sh("exec sleep 100"));
  ASSERT_TRUE(p) << p.error().message();
  (*p)->Kill();
  Error first = (*p)->Wait();
  EXPECT_EQ(first.message(), "signal: killed");
  EXPECT_EQ(first.ExitCode(), -1);
  (*p)->Kill();  // after reaping: never signals anything
  Error second = (*p)->Wait();
  EXPECT_TRUE(second.SameAs(first));
  EXPECT_TRUE(IsChildGone((*p)->pid()));
}

TEST(ProcessTest, RelativeProgramPathIsTheServicesNotTheChilds) {
  // The child works in another directory; "./tool" still means the file
  // next to the service.
  const auto base =
      std::filesystem::temp_directory_path() / ("quorvane-relpath-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base / "child");
  {
    std::ofstream tool(base / "tool");
    tool << "#!/bin/sh\npwd\n";
  }
  std::filesystem::permissions(base / "tool", std::filesystem::perms::owner_all);
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(base);
  ProcessOptions o;
  o.program = "./tool";
  o.dir = (base / "child").string();
  o.stdout_mode = StdoutMode::Pipe;
  auto p = Process::Start(o);
  std::filesystem::current_path(saved);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(ReadAll((*p)->stdout_pipe().get()), (base / "child").string() + "\n");
  EXPECT_FALSE((*p)->Wait());
  std::filesystem::remove_all(base);
}

TEST(ProcessTest, KillReachesWhatTheChildStarted) {
  // A background helper inherits the output pipe; killing only the child
  // would leave the reader waiting until the helper ends by itself.
  ProcessOptions o = Sh("sleep 1000 & echo started; wait");
  o.stdout_mode = StdoutMode::Pipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  LineReader lines((*p)->stdout_pipe().get(), 64, 1024);
  auto first = lines.Next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, "started");
  (*p)->Kill();
  EXPECT_EQ((*p)->Wait().message(), "signal: killed");
  pollfd pfd{(*p)->stdout_pipe().get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the helper still holds the pipe";
  auto end = lines.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(ProcessTest, ConcurrentWaitersShareOneResult) {
  auto p = Process::Start(Sh("sleep 0.1; exit 7"));
  ASSERT_TRUE(p) << p.error().message();
  std::vector<std::string> got(4);
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&] {
      g = (*p)->Wait().message();
      ++returned;
    });
  // Kills once the process is reaped, while other waiters may still be
  // returning: they must neither change the result nor signal anything.
  threads.emplace_back([&] {
    while (returned.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) (*p)->Kill();
  });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "exit status 7");
}

TEST(ProcessTest, BindContextKillsWhenContextEnds) {
  struct Case {
    const char* name;
    std::function<ContextAndCancel()> make;
    bool cancel_later;
  };
  const Case cases[] = {
      {"cancelled while running", [] { return WithCancel(Context::Background()); }, true},
      {"deadline passes", [] { return WithTimeout(Context::Background(), 100ms); }, false},
      {"already cancelled",
       [] {
         auto cc = WithCancel(Context::Background());
         cc.cancel();
         return cc;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.make();
    auto p = Process::Start(Sh("exec sleep 100"));
    ASSERT_TRUE(p) << p.error().message();
    auto t0 = Clock::now();
    (*p)->BindContext(ctx);
    std::thread canceller;
    if (c.cancel_later)
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
    EXPECT_EQ((*p)->Wait().message(), "signal: killed");
    EXPECT_LT(Clock::now() - t0, 20s);
    if (canceller.joinable()) canceller.join();
    cancel();
  }
}

TEST(ProcessTest, BoundProcessOutlivingItsContextIsUnaffected) {
  // Once reaped, the context's end must not touch the (possibly recycled) pid.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = Process::Start(Sh("exit 0"));
  ASSERT_TRUE(p) << p.error().message();
  (*p)->BindContext(ctx);
  EXPECT_FALSE((*p)->Wait());
  cancel();
  EXPECT_FALSE((*p)->Wait());
}

TEST(ProcessTest, DestructorReapsEveryChild) {
  struct Case {
    const char* name;
    std::string script;
    bool exited;
  };
  const Case cases[] = {{"still running", "exec sleep 100", false},
                        {"exited on its own", "exit 0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pid;
    {
      auto p = Process::Start(Sh(c.script));
      ASSERT_TRUE(p) << p.error().message();
      pid = (*p)->pid();
      if (c.exited) {
        siginfo_t info;
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
      }
    }
    EXPECT_TRUE(IsChildGone(pid));
  }
}

TEST(ProcessTest, ChildGetsOnlyStandardStreams) {
  // A descriptor opened without close-on-exec, at a number far from the rest.
  int raw = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  ASSERT_EQ(::dup2(raw, 100), 100);
  ::close(raw);
  ProcessOptions o;
  o.program = "ls";
  o.args = {"/proc/self/fd"};
  o.stdin_mode = StdinMode::Pipe;
  auto [out, err] = RunCollect(Context::Background(), o, false);
  ::close(100);
  ASSERT_FALSE(err) << err.message();
  std::istringstream in(out.out);
  std::set<std::string> fds;
  for (std::string fd; in >> fd;) fds.insert(fd);
  // 3 is the directory ls itself opened to list.
  EXPECT_EQ(fds, std::set<std::string>({"0", "1", "2", "3"})) << out.out;
}

TEST(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  // The service ignores SIGPIPE (as this test binary does) and may block
  // signals in some threads; the child must not inherit either.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  ProcessOptions o;
  o.program = "grep";
  o.args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  auto [out, err] = RunCollect(Context::Background(), o, false);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_FALSE(err) << err.message();
  std::istringstream in(out.out);
  std::map<std::string, unsigned long long> masks;
  for (std::string name, hex; in >> name >> hex;) masks[name] = std::stoull(hex, nullptr, 16);
  ASSERT_EQ(masks.size(), 2u) << out.out;
  // Only the classic signals 1 to 31: the C library keeps two real-time
  // signals of its own ignored across the start.
  EXPECT_EQ(masks["SigBlk:"] & 0x7fffffffu, 0u) << out.out;
  EXPECT_EQ(masks["SigIgn:"] & 0x7fffffffu, 0u) << out.out;
}

TEST(ProcessTest, StandardInputNullAndWritesToExitedChild) {
  ProcessOptions cat;
  cat.program = "cat";
  auto [out, err] = RunCollect(Context::Background(), cat, false);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(out.out, "");

  ProcessOptions o = Sh("exit 0");
  o.stdin_mode = StdinMode::Pipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE((*p)->Wait());
  const std::string data(1 << 16, 'x');
  errno = 0;
  EXPECT_FALSE(WriteAll((*p)->stdin_pipe().get(), data.data(), data.size()));
  EXPECT_EQ(errno, EPIPE);
}

TEST(ProcessTest, ExecLimitsAreTheKernels) {
  // Arguments that take exactly ExecSpaceLimit() are passed; one byte more
  // is refused before any process is made.
  TempDir dir;
  const std::string marker = dir.path() + "/spawned";
  ProcessOptions o = Sh("touch " + marker);
  o.env = std::vector<std::string>{};
  o.args.push_back("sh");
  const std::size_t limit = ExecSpaceLimit();
  const std::size_t piece = 100 * 1024;
  while (ExecSpace(o.program, o.program, o.args, *o.env) + piece + 1 + sizeof(char*) < limit) {
    o.args.push_back(std::string(piece, 'a'));
  }
  const std::size_t used = ExecSpace(o.program, o.program, o.args, *o.env) + 1 + sizeof(char*);
  ASSERT_LE(used, limit);
  o.args.push_back(std::string(limit - used, 'b'));
  ASSERT_EQ(ExecSpace(o.program, o.program, o.args, *o.env), limit);
  {
    auto p = Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_FALSE((*p)->Wait()) << "the kernel refused what was judged to fit";
    EXPECT_TRUE(std::filesystem::exists(marker));
  }
  std::filesystem::remove(marker);
  o.args.back() += 'b';
  auto p = Process::Start(o);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "fork/exec /bin/sh: argument list too long");
  EXPECT_FALSE(std::filesystem::exists(marker));

  // One environment entry over the per-string limit, too.
  ProcessOptions e = Sh("touch " + marker);
  e.env = std::vector<std::string>{"BIG=" + std::string(kMaxArgBytes, 'e')};
  auto pe = Process::Start(e);
  ASSERT_FALSE(pe);
  EXPECT_EQ(pe.error().message(), "fork/exec /bin/sh: argument list too long");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Runs a test body with each way of watching for exits.
class ExitWatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { internal::UseExitWatchThread(GetParam()); }
  void TearDown() override { internal::UseExitWatchThread(false); }
};

INSTANTIATE_TEST_SUITE_P(Ways, ExitWatchTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "thread" : "pidfd"; });

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_P(ExitWatchTest, AwaitExitIsBoundedByTheExitTheLimitAndTheContext) {
  // The timer thread, which the deadlines below start, is there already.
  (void)TimerService::Instance();
  const std::size_t threads = ThreadCount();
  {
    auto quick = Process::Start(Sh("exit 3"));
    ASSERT_TRUE(quick) << quick.error().message();
    EXPECT_TRUE((*quick)->AwaitExit(Context::Background(), 10s));
    // Seen, not reaped: the status is still there for Wait.
    EXPECT_EQ((*quick)->Wait().message(), "exit status 3");
    EXPECT_TRUE((*quick)->AwaitExit(Context::Background(), 0s));

    auto slow = Process::Start(Sh("exec sleep 30"));
    ASSERT_TRUE(slow) << slow.error().message();
    auto t0 = Clock::now();
    EXPECT_FALSE((*slow)->AwaitExit(Context::Background(), 150ms));
    EXPECT_GE(Clock::now() - t0, 150ms);
    EXPECT_LT(Clock::now() - t0, 2s);

    auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
    t0 = Clock::now();
    EXPECT_FALSE((*slow)->AwaitExit(ctx, 30s));
    EXPECT_LT(Clock::now() - t0, 2s);
    cancel();

    (*slow)->Kill();
    EXPECT_TRUE((*slow)->AwaitExit(Context::Background(), 10s));
    EXPECT_EQ((*slow)->Wait().message(), "signal: killed");
  }
  EXPECT_EQ(ThreadCount(), threads) << "an exit watch was left running";
}

TEST_P(ExitWatchTest, ReaderEndsAfterTheWritersExitWhateverHoldsThePipe) {
  struct Case {
    const char* name;
    std::string script;  // writes its pid's leftovers to $1
    bool cut;            // the reading was ended by the grace
  };
  const Case cases[] = {
      {"nothing holds the pipe", "echo one; echo two", false},
      {"a child holds it without writing", "echo one; echo two; sleep 30 &", true},
      {"a child keeps writing to it", "echo one; echo two; (while :; do echo more; done) &", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o = Sh(c.script);
    o.stdout_mode = StdoutMode::Pipe;
    auto p = Process::Start(o);
    ASSERT_TRUE(p) << p.error().message();
    Process& proc = **p;
    LineReader reader(proc.stdout_pipe().get(), 64, 1000);
    reader.EndAfterExit(proc.exit_fd(), 200ms);
    const auto t0 = Clock::now();
    std::vector<std::string> lines;
    for (;;) {
      auto next = reader.Next(Context::Background());
      ASSERT_TRUE(next) << next.error().message();
      if (!*next) break;
      lines.push_back(**next);
    }
    // Without the bound the last case would read forever; what is read after
    // the grace (up to 4 MiB of short lines) takes a while under TSan.
    EXPECT_LT(Clock::now() - t0, 10s);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "one");
    EXPECT_EQ(lines[1], "two");
    for (std::size_t i = 2; i < lines.size(); ++i) ASSERT_EQ(lines[i], "more");
    EXPECT_EQ(reader.cut(), c.cut);
    // The leftovers are in the shell's process group.
    proc.Kill();
    EXPECT_FALSE(proc.Wait());
  }
}

TEST(ProcessTest, ExitWatchThatCannotBeMadeFailsTheStartAndLeavesNoChild) {
#if defined(QV_UNDER_ASAN) || defined(QV_UNDER_TSAN)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  // Room for the stdout pipe, not for the exit watch.
  TempDir dir;
  const std::string marker = dir.path() + "/ran";
  ProcessOptions o = Sh("echo $$ > " + marker + "; exec sleep 30");
  o.stdout_mode = StdoutMode::Pipe;
  quorvane::testing::FullDescriptorTable full(/*leaveFree=*/2);
  auto p = Process::Start(o);
  full.Release();
  ASSERT_TRUE(full.filled()) << "the descriptor table was full already";
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), StartsWith("watch /bin/sh: "));
  // The child that was made is gone (killed and reaped), if it ran at all.
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunCollectTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe holds, on the stream read second first.
  auto [out, err] = RunCollect(
      Context::Background(),
      Sh("head -c 1048576 /dev/zero >&2; head -c 1048577 /dev/zero; echo tail >&2"), false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.out.size(), 1048577u);
  EXPECT_EQ(out.err.size(), 1048576u + 5);
}

TEST(RunCollectTest, OutputKeptOnFailure) {
  auto [out, err] =
      RunCollect(Context::Background(), Sh("echo partial; echo why >&2; exit 4"), false);
  EXPECT_EQ(err.message(), "exit status 4");
  EXPECT_EQ(err.ExitCode(), 4);
  EXPECT_EQ(out.out, "partial\n");
  EXPECT_EQ(out.err, "why\n");
}

TEST(RunCollectTest, ContextEndKillsAndKeepsOutput) {
  struct Case {
    const char* name;
    std::string script;
  };
  // In the second case a background child keeps the output pipe open after
  // the shell is killed; the run must still end with the context.
  const Case cases[] = {
      {"child only", "echo started; exec sleep 100"},
      {"descendant holds the pipe", "echo started; sleep 5 & exec sleep 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    auto t0 = Clock::now();
    auto [out, err] = RunCollect(ctx, Sh(c.script), true);
    EXPECT_EQ(err.message(), "signal: killed");
    EXPECT_EQ(out.out, "started\n");
    EXPECT_LT(Clock::now() - t0, 4s);
    cancel();
  }
}

// Whether the process (not a child of the caller) ends within d: a kill is
// delivered, not done, when kill() returns.
bool EndsWithin(int pid, Duration d) {
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd.valid()) return errno == ESRCH;
  pollfd pfd{fd.get(), POLLIN, 0};
  return ::poll(&pfd, 1,
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count())) == 1;
}

TEST(RunCollectTest, WaitsAreBoundedByTheProcess) {
  struct Case {
    const char* name;
    std::string script;  // $1: a file for the pid of a child left behind
    bool join;
    OutputGraces graces;
    Duration context;  // the run's time limit
    std::string want_err;
    std::string want_out, want_err_text;
    bool context_ended;
  };
  const OutputGraces quick{200ms, 300ms};
  const Case cases[] = {
      {"exits while a child holds the pipes", "echo out; echo err >&2; sleep 30 & echo $! > \"$1\"",
       false, quick, 60s, "", "out\n", "err\n", false},
      {"the same, joined", "echo out; echo err >&2; sleep 30 & echo $! > \"$1\"", true, quick, 60s,
       "", "out\nerr\n", "", false},
      {"exit status kept", "echo out; sleep 30 & echo $! > \"$1\"; exit 7", false, quick, 60s,
       "exit status 7", "out\n", "", false},
      {"closes stdout and runs on", "echo out; exec >&-; echo err >&2; exec sleep 30", false, quick,
       60s, "process closed its output but kept running: killed after 300ms", "out\n", "err\n",
       false},
      {"closes both and runs on", "echo out; exec >&- 2>&-; exec sleep 30", true, quick, 60s,
       "process closed its output but kept running: killed after 300ms", "out\n", "", false},
      // The time limit comes first: the run is not a success, even though
      // the process itself exited with status 0.
      {"time limit within the grace after the exit",
       "echo out; sleep 30 & echo $! > \"$1\"",
       false,
       {30s, 30s},
       200ms,
       "context deadline exceeded",
       "out\n",
       "",
       true},
      {"time limit within the grace after stdout closed",
       "echo out; exec >&-; exec sleep 30",
       false,
       {30s, 30s},
       200ms,
       "signal: killed",
       "out\n",
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string left = dir.path() + "/left.pid";
    ProcessOptions o = Sh(c.script);
    o.args.push_back("sh");
    o.args.push_back(left);
    auto [ctx, cancel] = WithTimeout(Context::Background(), c.context);
    const auto t0 = Clock::now();
    auto [out, err] = RunCollect(ctx, o, c.join, c.graces);
    EXPECT_LT(Clock::now() - t0, 2s);
    cancel();
    EXPECT_EQ(err.message(), c.want_err);
    EXPECT_EQ(out.out, c.want_out);
    EXPECT_EQ(out.err, c.want_err_text);
    EXPECT_EQ(out.context_ended, c.context_ended);
    // What the process left in its group holding the pipes was killed.
    std::ifstream pid_file(left);
    int pid = 0;
    if (pid_file >> pid) {
      EXPECT_TRUE(EndsWithin(pid, 2s)) << "child " << pid << " left running";
    }
  }
}

// ---- LineReader ----

struct ReadResult {
  std::vector<std::string> lines;
  std::string error;  // empty when the input ended cleanly
};

// Feeds chunks through a pipe from a writer thread, so reads see them split
// at the chunk boundaries, and collects everything the reader yields; with
// `ctx`, reads with that (running) context.
ReadResult ReadLinesFromChunks(const std::vector<std::string>& chunks, std::size_t initial,
                               std::size_t max_line, const Context* ctx = nullptr) {
  auto pipe = MakePipe();
  EXPECT_TRUE(pipe);
  std::thread writer([&chunks, w = std::move(pipe->write)]() mutable {
    for (const auto& c : chunks) {
      if (!WriteAll(w.get(), c.data(), c.size())) return;
    }
  });
  ReadResult r;
  LineReader reader(pipe->read.get(), initial, max_line);
  auto next_line = [&] { return ctx ? reader.Next(*ctx) : reader.Next(); };
  for (;;) {
    auto next = next_line();
    if (!next) {
      r.error = next.error().message();
      // Once failed, it stays failed.
      auto again = next_line();
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().message(), r.error);
      }
      break;
    }
    if (!*next) break;
    r.lines.push_back(**next);
  }
  pipe->read.Close();  // lets a blocked writer fail with EPIPE
  writer.join();
  return r;
}

std::vector<std::string> SplitEvery(const std::string& s, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
  return out;
}

TEST(LineReaderTest, Cases) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t initial, max_line;
    V want;
    std::string want_err;
  };
  const std::string eight = "12345678";
  const std::string nine = "123456789";
  const Case cases[] = {
      {"empty input", {}, 64, 100, {}, ""},
      {"CRLF line ends", {"a\r\nb\r\n"}, 64, 100, {"a", "b"}, ""},
      {"only the CR before LF is dropped", {"a\rb\r\n\r\r\n"}, 64, 100, {"a\rb", "\r"}, ""},
      {"blank lines kept", {"\n\nx\n\n"}, 64, 100, {"", "", "x", ""}, ""},
      {"last line without newline", {"a\nb"}, 64, 100, {"a", "b"}, ""},
      {"last line with CR but no LF", {"a\nb\r"}, 64, 100, {"a", "b"}, ""},
      {"exactly max_line", {eight + "\n" + eight}, 64, 8, {eight, eight}, ""},
      {"exactly max_line from a tiny buffer",
       SplitEvery(eight + "\nx\n", 3),
       1,
       8,
       {eight, "x"},
       ""},
      {"max_line + 1 fails after earlier lines",
       {"ok\n" + nine + "\nafter\n"},
       64,
       8,
       {"ok"},
       "line too long"},
      {"max_line + 1 as last line", {"ok\n" + nine}, 4, 8, {"ok"}, "line too long"},
      {"CR counts towards the limit",
       {"1234567\r\n12345678\r\n"},
       4,
       8,
       {"1234567"},
       "line too long"},
      {"overlong line arriving slowly",
       SplitEvery(std::string(50, 'q') + "\n", 1),
       2,
       16,
       {},
       "line too long"},
      {"growth from a one-byte buffer",
       SplitEvery(std::string(900, 'g') + "\nend\n", 7),
       1,
       1000,
       {std::string(900, 'g'), "end"},
       ""},
  };
  // A running context changes nothing in what is read.
  auto [running, release] = WithCancel(Context::Background());
  const Context* const contexts[] = {nullptr, &running};
  for (const Context* ctx : contexts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ctx ? " (with a context)" : ""));
      ReadResult r = ReadLinesFromChunks(c.chunks, c.initial, c.max_line, ctx);
      EXPECT_EQ(r.lines, c.want);
      EXPECT_EQ(r.error, c.want_err);
    }
  }
  release();
}

TEST(LineReaderTest, ManySmallLinesSplitAcrossReads) {
  std::string text;
  std::vector<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    want.push_back("line " + std::to_string(i) +
                   std::string(static_cast<std::size_t>(i % 13), '.'));
    text += want.back() + (i % 3 == 0 ? "\r\n" : "\n");
  }
  for (std::size_t chunk : {1000u, 4093u, 70000u}) {
    SCOPED_TRACE(chunk);
    ReadResult r = ReadLinesFromChunks(SplitEvery(text, chunk), 64, 65535);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.lines, want);
  }
}

TEST(LineReaderTest, TooLongErrorIsRecognisable) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  const std::string line(70000, 'x');
  std::thread writer([&] {
    WriteAll(pipe->write.get(), line.data(), line.size());
    pipe->write.Close();
  });
  LineReader reader(pipe->read.get(), 64 * 1024, 65535);
  auto next = reader.Next();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().SameAs(LineTooLongError()));
  pipe->read.Close();
  writer.join();
}

TEST(LineReaderTest, WaitEndsWithTheContextWhileTheWriterStaysOpen) {
  enum class End { CancelLater, Deadline, CancelBefore };
  struct Case {
    const char* name;
    End end;
    ErrorKind want_kind;
  };
  const Case cases[] = {
      {"cancelled by another thread", End::CancelLater, ErrorKind::Canceled},
      {"deadline", End::Deadline, ErrorKind::DeadlineExceeded},
      {"ended before the first read", End::CancelBefore, ErrorKind::Canceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = MakePipe();
    ASSERT_TRUE(pipe);
    const std::string first = "a\nb\npart";
    ASSERT_TRUE(WriteAll(pipe->write.get(), first.data(), first.size()));
    auto [ctx, cancel] = c.end == End::Deadline ? WithTimeout(Context::Background(), 100ms)
                                                : WithCancel(Context::Background());
    if (c.end == End::CancelBefore) cancel();
    std::thread canceller;
    if (c.end == End::CancelLater) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    }
    LineReader reader(pipe->read.get(), 64, 100);
    // What the pipe held comes through, even once the context has ended.
    for (const char* want : {"a", "b"}) {
      auto next = reader.Next(ctx);
      ASSERT_TRUE(next && *next) << (next ? "end of input" : next.error().message());
      EXPECT_EQ(**next, want);
    }
    // Then the reader waits for the rest of "part", with the writer open.
    auto t0 = Clock::now();
    auto ended = reader.Next(ctx);
    EXPECT_LT(Clock::now() - t0, 3s);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().Is(c.want_kind)) << ended.error().message();
    EXPECT_TRUE(ended.error().SameAs(ctx.Err()));

    // The reader is left as it was: input that arrives later is still read
    // with the ended context as far as it goes without waiting, then in full
    // without a context.
    const std::string more = "ial\nc\nd";
    ASSERT_TRUE(WriteAll(pipe->write.get(), more.data(), more.size()));
    std::vector<std::string> got;
    for (;;) {
      auto next = reader.Next(ctx);
      if (!next) break;
      ASSERT_TRUE(*next);
      got.push_back(**next);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"partial", "c"}));
    pipe->write.Close();
    auto last = reader.Next();
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(**last, "d");
    auto end = reader.Next(ctx);
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    if (canceller.joinable()) canceller.join();
    cancel();
  }
}

TEST(LineReaderTest, InputThatNeverRunsDryCannotHoldTheReaderPastItsContext) {
  // /dev/zero is always readable and never ends: with the context ended, the
  // reader must give up long before the line grows over its (large) limit.
  Fd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero.valid());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  LineReader reader(zero.get(), 64, 256u << 20);
  auto next = reader.Next(ctx);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "context canceled");
}

TEST(LineReaderTest, BufferGrowsForALongLineAndShrinksBack) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  const std::string big(1u << 20, 'b');
  std::thread writer([&] {
    const std::string text = "short\n" + big + "\nafter\n" + big + "\n";
    WriteAll(pipe->write.get(), text.data(), text.size());
    pipe->write.Close();
  });
  LineReader reader(pipe->read.get(), 64, 2u << 20);
  std::vector<std::pair<std::size_t, std::size_t>> seen;  // line size, buffer size after it
  for (;;) {
    auto next = reader.Next();
    ASSERT_TRUE(next) << next.error().message();
    if (!*next) break;
    seen.emplace_back((*next)->size(), reader.buffer_size());
  }
  writer.join();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (std::pair<std::size_t, std::size_t>{5, 64}));
  EXPECT_EQ(seen[1].first, big.size());
  EXPECT_GT(seen[1].second, big.size());
  EXPECT_EQ(seen[3].first, big.size());
  // The size the long lines needed is given back once what is left fits.
  EXPECT_LE(reader.buffer_size(), LineReader::kMaxReadSize);
}

TEST(LineReaderTest, ReadSizeGrowsForAFastWriterAndGoesBackForASlowOne) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  std::string bulk;
  int bulk_lines = 0;
  while (bulk.size() < (512u << 10)) bulk += "line " + std::to_string(bulk_lines++) + "\n";
  // Far more than the pipe holds, written as fast as it is read.
  std::thread writer([&] { ASSERT_TRUE(WriteAll(pipe->write.get(), bulk.data(), bulk.size())); });
  LineReader reader(pipe->read.get(), 64, 1000);
  std::size_t largest = 0;
  for (int i = 0; i < bulk_lines; ++i) {
    auto next = reader.Next();
    ASSERT_TRUE(next && *next);
    ASSERT_EQ(**next, "line " + std::to_string(i));
    largest = std::max(largest, reader.buffer_size());
  }
  writer.join();
  EXPECT_GT(largest, 1000u);
  EXPECT_LE(largest, LineReader::kMaxReadSize);
  // Lines that come one at a time give the buffer back, once the reads
  // have shrunk back step by step.
  for (int i = 0; i < 8; ++i) {
    const std::string line = "slow " + std::to_string(i);
    const std::string text = line + "\n";
    ASSERT_TRUE(WriteAll(pipe->write.get(), text.data(), text.size()));
    auto next = reader.Next();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, line);
  }
  EXPECT_EQ(reader.buffer_size(), 64u);
}

TEST(LineReaderTest, BufferedTellsWhetherTheNextLineNeedsARead) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  const std::string text = "a\nb\npar";
  ASSERT_TRUE(WriteAll(pipe->write.get(), text.data(), text.size()));
  LineReader reader(pipe->read.get(), 64, 100);
  auto next_is = [&](const char* want) {
    auto next = reader.Next();
    ASSERT_TRUE(next) << next.error().message();
    if (want == nullptr) {
      EXPECT_FALSE(*next);
    } else {
      ASSERT_TRUE(*next);
      EXPECT_EQ(**next, want);
    }
  };
  EXPECT_FALSE(reader.Buffered());  // nothing read yet
  next_is("a");
  EXPECT_TRUE(reader.Buffered());  // "b" came in the same read
  next_is("b");
  EXPECT_FALSE(reader.Buffered());  // only the start of a line
  pipe->write.Close();
  EXPECT_FALSE(reader.Buffered());  // the end is not read yet
  next_is("par");
  EXPECT_TRUE(reader.Buffered());  // the end has been read
  next_is(nullptr);
}

TEST(LineReaderTest, WaitingAgainWithTheSameContextNeedsNoNewDescriptor) {
#if defined(QV_UNDER_ASAN) || defined(QV_UNDER_TSAN)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  auto [ctx, cancel] = WithCancel(Context::Background());
  LineReader reader(pipe->read.get(), 64, 100);
  // Written once the reader is (most likely) waiting for it.
  auto write_later = [&](const std::string& text) {
    return std::thread([&pipe, text] {
      std::this_thread::sleep_for(20ms);
      WriteAll(pipe->write.get(), text.data(), text.size());
    });
  };
  std::thread first = write_later("a\n");
  auto a = reader.Next(ctx);
  first.join();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, "a");

  quorvane::testing::FullDescriptorTable full;
  // With no descriptor left, the next waits still work, and still end with
  // the context.
  std::thread second = write_later("b\n");
  auto b = reader.Next(ctx);
  second.join();
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto ended = reader.Next(ctx);
  canceller.join();
  full.Release();
  ASSERT_TRUE(full.filled());
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(*b);
  EXPECT_EQ(**b, "b");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrorKind::Canceled)) << ended.error().message();
}

TEST(LineReaderTest, ReadErrorIsReported) {
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe);
  // Reading the write end fails with EBADF.
  LineReader reader(pipe->write.get(), 64, 100);
  auto next = reader.Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "read: bad file descriptor");
  EXPECT_FALSE(reader.Next());
}

}  // namespace
}  // namespace quorvane::base
