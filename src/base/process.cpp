#include "base/process.h"

#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/duration.h"
#include "base/fd_wait.h"
#include "base/strings.h"

extern char** environ;

namespace quorvane::base {

namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Looks a bare program name up in the service's own PATH.
std::optional<std::string> LookPath(const std::string& name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the service never changes its environment, and getenv alone is safe.
  const char* env_path = std::getenv("PATH");
  std::string path = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  for (;;) {
    std::size_t colon = path.find(':', pos);
    std::string dir =
        path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // Empty and relative entries would name a program relative to whatever
    // directory the service runs in (or the child's new one): skip them.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir;
      candidate += '/';
      candidate += name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string::npos) return std::nullopt;
    pos = colon + 1;
  }
}

Error ExitErrorFromStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Error();
    return Error::Exit("exit status " + std::to_string(code), code);
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* descr = ::sigdescr_np(sig);
    std::string name = descr ? LowerASCII(descr) : "signal " + std::to_string(sig);
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::Exit(std::move(text), -1);
  }
  return Error::Exit("unknown wait status " + std::to_string(status), -1);
}

// The service's working directory, or empty. A function of its own so that
// its PATH_MAX buffer is off the stack again before the spawn: every page of
// a stream's thread stack that is touched once stays in memory.
[[gnu::noinline]] std::string WorkingDirectory() {
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
}

// Owns the spawn attributes and file actions for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::atomic<bool> g_exit_watch_thread{false};

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

namespace internal {
void UseExitWatchThread(bool on) { g_exit_watch_thread = on; }
}  // namespace internal

std::size_t ExecSpaceLimit() {
  // fs/exec.c: min(6 MiB, stack limit / 4), at least ARG_MAX (128 KiB).
  constexpr std::size_t kCap = 6u << 20, kFloor = 128u << 10;
  std::size_t limit = kCap;
  rlimit rl;
  if (::getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    limit = std::min<std::size_t>(limit, static_cast<std::size_t>(rl.rlim_cur / 4));
  }
  limit = std::max(limit, kFloor);
  // A "#!" line makes the kernel exec again with the interpreter, its
  // argument and the script's path before the arguments.
  return limit - 3 * (PATH_MAX + sizeof(char*));
}

std::size_t ExecSpace(const std::string& program, const std::string& path,
                      const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::size_t n = path.size() + 1 + program.size() + 1 + sizeof(char*);
  for (const std::string& a : args) n += a.size() + 1 + sizeof(char*);
  for (const std::string& e : env) n += e.size() + 1 + sizeof(char*);
  return n;
}

Error RanOnAfterOutputError(Duration grace) {
  return Error::New("process closed its output but kept running: killed after " +
                    FormatDuration(grace));
}

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& opts) {
  const std::string& program = opts.program;
  if (program.empty()) return Fail(Error::New("exec: no program given"));
  if (HasNul(program)) return Fail(Error::New("exec: program name contains NUL byte"));
  for (const std::string& a : opts.args) {
    if (HasNul(a)) return Fail(Error::New("exec " + program + ": argument contains NUL byte"));
  }
  if (opts.env) {
    for (const std::string& e : *opts.env) {
      if (HasNul(e))
        return Fail(Error::New("exec " + program + ": environment entry contains NUL byte"));
    }
  }
  if (HasNul(opts.dir))
    return Fail(Error::New("exec " + program + ": directory contains NUL byte"));

  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found)
      return Fail(Error::New("exec: \"" + program + "\": executable file not found in $PATH"));
    path = std::move(*found);
  } else if (program[0] != '/' && !opts.dir.empty()) {
    // A relative path names a file as seen from the service's directory, not
    // from the child's working directory, which the spawn enters first.
    if (std::string cwd = WorkingDirectory(); !cwd.empty()) path = cwd + "/" + program;
  }

  // What the kernel would refuse with E2BIG is refused here, before any
  // process is made.
  {
    std::vector<std::string> own_env;
    if (!opts.env) own_env = CurrentEnvironment();
    const std::vector<std::string>& env = opts.env ? *opts.env : own_env;
    bool too_long = program.size() > kMaxArgBytes;
    for (const std::string& a : opts.args) too_long = too_long || a.size() > kMaxArgBytes;
    for (const std::string& e : env) too_long = too_long || e.size() > kMaxArgBytes;
    if (too_long || ExecSpace(program, path, opts.args, env) > ExecSpaceLimit()) {
      return Fail(Error::New("fork/exec " + path + ": " + ErrnoText(E2BIG)));
    }
  }

  // posix_spawn reports a failed chdir and a failed exec alike; check the
  // directory first so the error says which it was.
  if (!opts.dir.empty()) {
    struct stat st;
    if (::stat(opts.dir.c_str(), &st) != 0) {
      return Fail(Error::New("chdir " + opts.dir + ": " + ErrnoText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Error::New("chdir " + opts.dir + ": not a directory"));
  }

  std::unique_ptr<Process> proc(new Process());
  SpawnSetup setup;
  Fd child_in, child_out, child_err;
  auto pipe_error = [&](const char* which, const Error& e) {
    return Fail(Error::Wrap(std::string(which) + " pipe", e));
  };

  if (opts.stdin_mode == StdinMode::Pipe) {
    auto p = MakePipe();
    if (!p) return pipe_error("stdin", p.error());
    child_in = std::move(p->read);
    proc->stdin_ = std::move(p->write);
    posix_spawn_file_actions_adddup2(&setup.actions, child_in.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }

  if (opts.stdout_mode == StdoutMode::Pipe) {
    auto p = MakePipe();
    if (!p) return pipe_error("stdout", p.error());
    child_out = std::move(p->write);
    proc->stdout_ = std::move(p->read);
    posix_spawn_file_actions_adddup2(&setup.actions, child_out.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }

  switch (opts.stderr_mode) {
    case StderrMode::Pipe: {
      auto p = MakePipe();
      if (!p) return pipe_error("stderr", p.error());
      child_err = std::move(p->write);
      proc->stderr_ = std::move(p->read);
      posix_spawn_file_actions_adddup2(&setup.actions, child_err.get(), 2);
      break;
    }
    case StderrMode::ToStdout: posix_spawn_file_actions_adddup2(&setup.actions, 1, 2); break;
    case StderrMode::Null:
      posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
      break;
  }

  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, opts.dir.c_str());
  // Nothing of the service beyond the three standard streams reaches the
  // child, even descriptors a library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // The child starts with default signal handling and nothing blocked, even
  // though the service ignores SIGPIPE and threads may block signals.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // Each child leads a process group of its own, so that a kill also ends
  // whatever it started: a helper process left holding the output pipe
  // would otherwise keep the reader of that pipe waiting.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(opts.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (opts.env) {
    envp.reserve(opts.env->size() + 1);
    for (const std::string& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp_ptr);
  if (rc != 0) return Fail(Error::New("fork/exec " + path + ": " + ErrnoText(rc)));
  proc->pid_ = pid;
  if (Error e = proc->WatchExit()) {
    // The destructor kills and reaps it.
    return Fail(Error::Wrap("watch " + path, e));
  }
  // child_in, child_out and child_err close here: only the child holds them now.
  return proc;
}

Error Process::WatchExit() {
  if (!g_exit_watch_thread) {
    // Ours until reaped, so the pid cannot name another process yet.
    const long fd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (fd >= 0) {
      exit_fd_ = Fd(static_cast<int>(fd));
      return Error();
    }
  }
  auto p = MakePipe();
  if (!p) return Error::Wrap("exit pipe", p.error());
  exit_fd_ = std::move(p->read);
  try {
    watcher_ = std::thread([pid = pid_, done = std::move(p->write)] {
      // Waits without reaping; Wait joins this thread before it reaps, so
      // the pid stays this process's for the whole wait.
      siginfo_t info;
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      char b = 1;
      (void)WriteAll(done.get(), &b, 1);
    });
  } catch (const std::system_error& e) {
    return Error::New(std::string("exit watch: ") + e.what());
  }
  return Error();
}

bool Process::AwaitExit(const Context& ctx, Duration limit) {
  if (!exit_fd_.valid() || Readable(exit_fd_.get())) return true;
  const Clock::time_point deadline = Clock::now() + limit;
  ContextWake wake(ctx);
  // Without a wake descriptor the wait is bounded by the limit alone.
  const int wake_fd = wake.error() ? -1 : wake.fd();
  for (;;) {
    pollfd pfds[2] = {{exit_fd_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int rc = ::poll(pfds, wake_fd >= 0 ? 2 : 1, TimeoutUntil(deadline));
    if (rc < 0 && errno != EINTR) return false;
    if (rc > 0 && pfds[0].revents != 0) return true;
    if (rc > 0 || ctx.Ended() || Clock::now() >= deadline) return false;
  }
}

Process::~Process() {
  ctx_reg_.Reset();
  if (pid_ < 0) return;
  bool reaped;
  {
    MutexLock lock(mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    Kill();
    (void)Wait();  // killed: its status says nothing
  }
  if (watcher_.joinable()) watcher_.join();
}

void Process::Kill() {
  MutexLock lock(mu_);
  // The pid, and so the group it leads, stays ours until it is reaped,
  // which happens under this lock.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

void Process::BindContext(const Context& ctx) {
  // OnDone runs Kill at once when ctx has already ended.
  Registration reg = ctx.OnDone([this] { Kill(); });
  MutexLock lock(reg_mu_);
  ctx_reg_ = std::move(reg);
}

Error Process::Wait() {
  MutexLock waiting(wait_mu_);
  {
    MutexLock lock(mu_);
    if (reaped_ || pid_ < 0) return exit_err_;
  }
  // Wait for the end without reaping, so that Kill can still use the pid
  // safely; the reaping itself happens under mu_.
  siginfo_t info;
  int rc;
  do {
    std::memset(&info, 0, sizeof info);
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int wait_errno = rc != 0 ? errno : 0;
  // The exit watch has seen the exit too (or fails as this wait did).
  if (watcher_.joinable()) watcher_.join();
  Error result;
  {
    MutexLock lock(mu_);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      exit_err_ = Error::New("wait: " + ErrnoText(wait_errno != 0 ? wait_errno : errno));
    } else {
      exit_err_ = ExitErrorFromStatus(status);
    }
    reaped_ = true;
    result = exit_err_;
  }
  {
    // The context need not watch a reaped process any longer.
    MutexLock lock(reg_mu_);
    ctx_reg_.Reset();
  }
  return result;
}

std::pair<RunOutput, Error> RunCollect(const Context& ctx, ProcessOptions opts, bool join_stderr,
                                       const OutputGraces& graces) {
  RunOutput output;
  opts.stdout_mode = StdoutMode::Pipe;
  opts.stderr_mode = join_stderr ? StderrMode::ToStdout : StderrMode::Pipe;
  ContextWake wake(ctx);
  if (wake.error()) return {std::move(output), wake.error()};
  auto started = Process::Start(opts);
  if (!started) return {std::move(output), started.error()};
  std::unique_ptr<Process> proc = std::move(*started);
  // Nothing is written to the child: it sees the end of its input at once.
  proc->stdin_pipe().Close();
  proc->BindContext(ctx);

  struct Stream {
    Fd* fd;
    std::string* into;
  };
  std::vector<Stream> streams{{&proc->stdout_pipe(), &output.out}};
  if (!join_stderr) streams.push_back({&proc->stderr_pipe(), &output.err});

  Error read_err;
  std::string chunk(64 * 1024, '\0');
  // Reads what one ready stream holds; false once it has ended.
  auto read_one = [&](Stream& s) {
    ssize_t n;
    do {
      n = ::read(s.fd->get(), chunk.data(), chunk.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      s.into->append(chunk.data(), static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && !read_err) read_err = Error::New("read: " + ErrnoText(errno));
    s.fd->Close();
    return false;
  };

  // Why the reading stopped.
  enum class Stop { AllEnded, ContextEnded, ReadFailed, HeldOpen, RanOn };
  Stop stop = Stop::AllEnded;
  bool exited = false;
  // When the grace after the exit ends, and the one after stdout's end.
  std::optional<Clock::time_point> exit_deadline, close_deadline;
  const Fd& out = proc->stdout_pipe();
  for (;;) {
    std::vector<pollfd> pfds{{wake.fd(), POLLIN, 0}};
    if (!exited) pfds.push_back({proc->exit_fd(), POLLIN, 0});
    const std::size_t first_stream = pfds.size();
    std::vector<Stream*> order;
    for (Stream& s : streams) {
      if (s.fd->valid()) {
        pfds.push_back({s.fd->get(), POLLIN, 0});
        order.push_back(&s);
      }
    }
    if (order.empty()) break;
    int timeout = -1;
    if (const auto& deadline = exited ? exit_deadline : close_deadline) {
      if (Clock::now() >= *deadline) {
        stop = exited ? Stop::HeldOpen : Stop::RanOn;
        break;
      }
      timeout = TimeoutUntil(*deadline);
    }
    if (::poll(pfds.data(), pfds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      read_err = Error::New("poll: " + ErrnoText(errno));
      stop = Stop::ReadFailed;
      break;
    }
    if (pfds[0].revents != 0) {
      stop = Stop::ContextEnded;
      break;
    }
    if (!exited && pfds[1].revents != 0) {
      exited = true;
      exit_deadline = Clock::now() + graces.after_exit;
    }
    for (std::size_t i = first_stream; i < pfds.size(); ++i) {
      if (pfds[i].revents != 0) read_one(*order[i - first_stream]);
    }
    if (read_err) {
      stop = Stop::ReadFailed;
      break;
    }
    if (!out.valid() && !close_deadline) close_deadline = Clock::now() + graces.after_close;
  }
  if (stop == Stop::AllEnded &&
      !proc->AwaitExit(ctx, close_deadline ? *close_deadline - Clock::now() : graces.after_close)) {
    stop = ctx.Ended() ? Stop::ContextEnded : Stop::RanOn;
  }
  if (stop != Stop::AllEnded) {
    // Keep what the child had written, without waiting for whatever else
    // holds the pipes. The kill also ends what it left in its group.
    proc->Kill();
    (void)proc->Wait();  // killed: its status says nothing
    for (Stream& s : streams) {
      std::size_t drained = 0;
      while (s.fd->valid() && drained < kReadAfterContextEnd && Readable(s.fd->get())) {
        std::size_t before = s.into->size();
        if (!read_one(s)) break;
        drained += s.into->size() - before;
      }
      s.fd->Close();
    }
  }
  Error exit_err = proc->Wait();
  if (stop == Stop::ContextEnded) {
    output.context_ended = true;
    return {std::move(output), exit_err ? exit_err : ctx.Err()};
  }
  if (stop == Stop::RanOn) return {std::move(output), RanOnAfterOutputError(graces.after_close)};
  if (exit_err) return {std::move(output), exit_err};
  return {std::move(output), read_err};
}

}  // namespace quorvane::base
