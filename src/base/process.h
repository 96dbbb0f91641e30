// Child processes started directly with posix_spawn: explicit program,
// argument list, working directory and environment; pipes for the standard
// streams; kill; wait; binding to a context so that the process is killed when
// the context ends. Every descriptor is close-on-exec; every child is reaped.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace quorvane::base {

enum class StdinMode { Null, Pipe };
enum class StdoutMode { Null, Pipe };
enum class StderrMode { Null, Pipe, ToStdout };

struct ProcessOptions {
  // A name without '/' is looked up in PATH; otherwise a path.
  std::string program;
  // Arguments after argv[0] (argv[0] is the program as given).
  std::vector<std::string> args;
  // Working directory; empty keeps the service's own.
  std::string dir;
  // Environment as NAME=value entries; nullopt keeps the service's own.
  std::optional<std::vector<std::string>> env;
  StdinMode stdin_mode = StdinMode::Null;
  StdoutMode stdout_mode = StdoutMode::Null;
  StderrMode stderr_mode = StderrMode::Null;
};

class Process {
 public:
  // Starts the process. Fails (never silently) when the program cannot be
  // found or executed, an argument holds a NUL byte, or the arguments are too
  // large: the error text names the program and the cause.
  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& opts);

  ~Process();  // kills and reaps a process that was not waited for
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Pipe ends owned by the process object; invalid when not piped. The caller
  // may close or release them.
  Fd& stdin_pipe() { return stdin_; }
  Fd& stdout_pipe() { return stdout_; }
  Fd& stderr_pipe() { return stderr_; }

  // SIGKILL; harmless once the process has been reaped.
  void Kill();
  // Kills the process when ctx ends, until Wait has reaped it.
  void BindContext(const Context& ctx);
  // Reaps the process (once; later calls return the same result). Empty on
  // exit status 0, else "exit status N" or "signal: killed" (and the like),
  // as an Error of kind Exit.
  Error Wait();

 private:
  Process() = default;
  int pid_ = -1;
  Fd stdin_, stdout_, stderr_;
  // Guards reaped_ and exit_err_; Kill signals only under it, and the pid is
  // reaped only under it, so a kill can never reach a recycled pid.
  std::mutex mu_;
  bool reaped_ = false;
  Error exit_err_;
  // Serialises waiters: one blocks in waitid, later ones take its result.
  std::mutex wait_mu_;
  // Guards ctx_reg_ (never held together with mu_ by the same caller).
  std::mutex reg_mu_;
  Registration ctx_reg_;
};

struct RunOutput {
  std::string out;  // standard output (with standard error when joined)
  std::string err;  // standard error when collected separately
};

// Starts the process bound to ctx, collects its output whole and waits for it.
// `join_stderr` collects both streams in one buffer in the order written.
// Returns the output and the start or exit error (the output is filled also
// when the process failed).
std::pair<RunOutput, Error> RunCollect(const Context& ctx, ProcessOptions opts, bool join_stderr);

// Reads a descriptor line by line. A line ends at '\n'; a '\r' before it is
// dropped; a last line without '\n' counts. A line longer than max_line bytes
// (without its line end) is the error "line too long"; the buffer starts at
// initial_buffer bytes and doubles as needed up to max_line + 1 bytes. The
// limit counts every byte before the '\n', a '\r' included, so a line and its
// line end always fit in the largest buffer.
class LineReader {
 public:
  LineReader(int fd, std::size_t initial_buffer, std::size_t max_line);
  // The next line; nullopt at the end of input; an error for a read failure
  // or a line over the limit (after which no further line is read).
  Result<std::optional<std::string>> Next();
  // The same, but a wait for input also ends when ctx ends, with the
  // context's error, so a writer that keeps the pipe open cannot hold the
  // reader past the context. Lines already buffered come first; once ctx has
  // ended, input that is there without waiting is still read, up to a bound
  // (a writer that never stops cannot hold the reader either). The context's
  // error leaves the reader as it was: a later call goes on from there.
  Result<std::optional<std::string>> Next(const Context& ctx);

 private:
  Result<std::optional<std::string>> NextLine(const Context* ctx);
  // Empty once input can be read without blocking; the context's error when
  // ctx ends first (or has ended and nothing more may be read).
  Error AwaitInput(const Context& ctx);

  int fd_;
  std::size_t max_line_;
  std::string buf_;
  // Unread data is buf_[start_, end_); buf_[start_, scan_) holds no '\n'.
  std::size_t start_ = 0, end_ = 0, scan_ = 0;
  bool eof_ = false;
  Error failed_;
  // Bytes read while the context of the call had already ended.
  std::size_t read_after_end_ = 0;
};

// Turns the service's error of a line over the limit into a recognisable one.
Error LineTooLongError();

}  // namespace quorvane::base
