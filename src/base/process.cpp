#include "base/process.h"

#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace quorvane::base {

namespace {

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Looks a bare program name up in the service's own PATH.
std::optional<std::string> LookPath(const std::string& name) {
  const char* env_path = std::getenv("PATH");
  std::string path = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  for (;;) {
    std::size_t colon = path.find(':', pos);
    std::string dir = path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // Empty and relative entries would name a program relative to whatever
    // directory the service runs in (or the child's new one): skip them.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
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
    std::string name = descr ? LowerAscii(descr) : "signal " + std::to_string(sig);
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::Exit(std::move(text), -1);
  }
  return Error::Exit("unknown wait status " + std::to_string(status), -1);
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

// Once a context has ended, a reader still takes what its descriptors hold
// without waiting, up to this much, so that the last output of a killed
// process is kept but a writer that never stops cannot hold the reader.
constexpr std::size_t kReadAfterContextEnd = 4u << 20;

// A descriptor that turns readable when a context ends, polled together with
// the descriptors being read: a descendant of a killed child may keep a pipe
// open, and the reading must end with the context all the same.
class ContextWake {
 public:
  explicit ContextWake(const Context& ctx) {
    auto p = MakePipe();
    if (!p) {
      err_ = Error::Wrap("wake pipe", p.error());
      return;
    }
    pipe_ = std::move(*p);
    // Runs at once when ctx has already ended.
    reg_ = ctx.OnDone([fd = pipe_.write.get()] {
      char b = 1;
      (void)WriteAll(fd, &b, 1);
    });
  }
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;

  // Empty when the wake descriptor is in place.
  const Error& error() const { return err_; }
  int fd() const { return pipe_.read.get(); }

 private:
  Pipe pipe_;
  Error err_;
  // Declared after the pipe, so it is reset (waiting for a running callback)
  // before the pipe closes.
  Registration reg_;
};

enum class Ready { Input, Wake, Nothing };

// Waits up to timeout_ms (-1: without limit) until fd has something to give
// (input, its end, or an error for the read to report) or, when wake_fd is
// not -1, until wake_fd is readable. Input counts first.
Result<Ready> PollInput(int fd, int wake_fd, int timeout_ms) {
  pollfd pfds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t n = wake_fd >= 0 ? 2 : 1;
  while (::poll(pfds, n, timeout_ms) < 0) {
    if (errno != EINTR) return Fail(Error::New("poll: " + ErrnoText(errno)));
  }
  if (pfds[0].revents != 0) return Ready::Input;
  return n == 2 && pfds[1].revents != 0 ? Ready::Wake : Ready::Nothing;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& opts) {
  const std::string& program = opts.program;
  if (program.empty()) return Fail(Error::New("exec: no program given"));
  if (HasNul(program)) return Fail(Error::New("exec: program name contains NUL byte"));
  for (const std::string& a : opts.args) {
    if (HasNul(a)) return Fail(Error::New("exec " + program + ": argument contains NUL byte"));
  }
  if (opts.env) {
    for (const std::string& e : *opts.env) {
      if (HasNul(e)) return Fail(Error::New("exec " + program + ": environment entry contains NUL byte"));
    }
  }
  if (HasNul(opts.dir)) return Fail(Error::New("exec " + program + ": directory contains NUL byte"));

  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Fail(Error::New("exec: \"" + program + "\": executable file not found in $PATH"));
    path = std::move(*found);
  } else if (program[0] != '/' && !opts.dir.empty()) {
    // A relative path names a file as seen from the service's directory, not
    // from the child's working directory, which the spawn enters first.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + program;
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
    case StderrMode::ToStdout:
      posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
      break;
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
  // child_in, child_out and child_err close here: only the child holds them now.
  return proc;
}

Process::~Process() {
  ctx_reg_.Reset();
  if (pid_ < 0) return;
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  if (!reaped) {
    Kill();
    Wait();
  }
}

void Process::Kill() {
  std::lock_guard lock(mu_);
  // The pid, and so the group it leads, stays ours until it is reaped,
  // which happens under this lock.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

void Process::BindContext(const Context& ctx) {
  // OnDone runs Kill at once when ctx has already ended.
  Registration reg = ctx.OnDone([this] { Kill(); });
  std::lock_guard lock(reg_mu_);
  ctx_reg_ = std::move(reg);
}

Error Process::Wait() {
  std::lock_guard waiting(wait_mu_);
  {
    std::lock_guard lock(mu_);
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
  {
    std::lock_guard lock(mu_);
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
  }
  {
    // The context need not watch a reaped process any longer.
    std::lock_guard lock(reg_mu_);
    ctx_reg_.Reset();
  }
  return exit_err_;
}

std::pair<RunOutput, Error> RunCollect(const Context& ctx, ProcessOptions opts, bool join_stderr) {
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

  bool ended = false;
  while (!ended) {
    std::vector<pollfd> pfds{{wake.fd(), POLLIN, 0}};
    std::vector<Stream*> order{nullptr};
    for (Stream& s : streams) {
      if (s.fd->valid()) {
        pfds.push_back({s.fd->get(), POLLIN, 0});
        order.push_back(&s);
      }
    }
    if (pfds.size() == 1) break;
    if (::poll(pfds.data(), pfds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      read_err = Error::New("poll: " + ErrnoText(errno));
      break;
    }
    if (pfds[0].revents != 0) ended = true;
    for (std::size_t i = 1; i < pfds.size(); ++i) {
      if (pfds[i].revents != 0) read_one(*order[i]);
    }
  }
  if (ended || read_err) {
    // The context has ended (or the output is lost): kill, then keep what the
    // child had written before it died, without waiting for descendants.
    proc->Kill();
    proc->Wait();
    for (Stream& s : streams) {
      std::size_t drained = 0;
      while (s.fd->valid() && drained < kReadAfterContextEnd) {
        pollfd pfd{s.fd->get(), POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0) break;
        std::size_t before = s.into->size();
        if (!read_one(s)) break;
        drained += s.into->size() - before;
      }
      s.fd->Close();
    }
  }
  Error exit_err = proc->Wait();
  if (exit_err) return {std::move(output), exit_err};
  return {std::move(output), read_err};
}

// ---- LineReader ----

Error LineTooLongError() {
  static const Error e = Error::New("line too long");
  return e;
}

LineReader::LineReader(int fd, std::size_t initial_buffer, std::size_t max_line)
    : fd_(fd), max_line_(max_line) {
  std::size_t size = std::clamp<std::size_t>(initial_buffer, 1, max_line + 1);
  buf_.resize(size);
}

Result<std::optional<std::string>> LineReader::Next() { return NextLine(nullptr); }

Result<std::optional<std::string>> LineReader::Next(const Context& ctx) { return NextLine(&ctx); }

Error LineReader::AwaitInput(const Context& ctx) {
  const bool ended = ctx.Ended();
  if (!ended || read_after_end_ < kReadAfterContextEnd) {
    // Input that is there already needs no wake descriptor.
    auto now = PollInput(fd_, -1, 0);
    if (!now) return failed_ = now.error();
    if (*now == Ready::Input) return Error();
  }
  if (ended) return ctx.Err();
  ContextWake wake(ctx);
  if (wake.error()) return failed_ = wake.error();
  auto ready = PollInput(fd_, wake.fd(), -1);
  if (!ready) return failed_ = ready.error();
  if (*ready == Ready::Input) return Error();
  return ctx.Err();
}

Result<std::optional<std::string>> LineReader::NextLine(const Context* ctx) {
  if (failed_) return Fail(failed_);
  for (;;) {
    const char* base = buf_.data();
    const void* nl = scan_ < end_ ? std::memchr(base + scan_, '\n', end_ - scan_) : nullptr;
    if (nl != nullptr) {
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      if (at - start_ > max_line_) break;
      std::size_t len = at - start_;
      if (len > 0 && base[at - 1] == '\r') --len;
      std::string line(base + start_, len);
      start_ = scan_ = at + 1;
      return std::optional<std::string>(std::move(line));
    }
    scan_ = end_;
    if (end_ - start_ > max_line_) break;
    if (eof_) {
      if (start_ == end_) return std::optional<std::string>();
      std::size_t len = end_ - start_;
      if (base[end_ - 1] == '\r') --len;
      std::string line(base + start_, len);
      start_ = scan_ = end_;
      return std::optional<std::string>(std::move(line));
    }
    // Make room: move the partial line to the front, or grow the buffer.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, max_line_ + 1));
    if (ctx != nullptr) {
      if (Error e = AwaitInput(*ctx)) return Fail(e);
    }
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failed_ = Error::New("read: " + ErrnoText(errno));
      return Fail(failed_);
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += static_cast<std::size_t>(n);
      if (ctx != nullptr && ctx->Ended()) read_after_end_ += static_cast<std::size_t>(n);
    }
  }
  failed_ = LineTooLongError();
  return Fail(failed_);
}

}  // namespace quorvane::base
