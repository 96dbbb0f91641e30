// Child processes started directly with posix_spawn: explicit program,
// argument list, working directory and environment; pipes for the standard
// streams; kill; wait; binding to a context so that the process is killed when
// the context ends. Every descriptor is close-on-exec; every child is reaped.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// The service's own environment (environ) as NAME=value entries, copied.
std::vector<std::string> CurrentEnvironment();

// What one exec may carry on this system. Linux takes at most
// kMaxArgBytes bytes in one argument or environment entry (MAX_ARG_STRLEN,
// 128 KiB, less the NUL), and at most ExecSpaceLimit() bytes for all of them
// together as ExecSpace counts them.
inline constexpr std::size_t kMaxArgBytes = 128 * 1024 - 1;
// A quarter of the stack limit, between 128 KiB and 6 MiB, as the kernel
// reckons it, less room for an interpreter that a script's "#!" line adds.
std::size_t ExecSpaceLimit();
// The bytes an exec of path with these arguments (after argv[0], which is
// program) and environment takes: every string with its NUL, and a pointer
// for each.
std::size_t ExecSpace(const std::string& program, const std::string& path,
                      const std::vector<std::string>& args, const std::vector<std::string>& env);

// How long a child is still waited on once what it was waited for has
// happened; see RunCollect and LineReader::EndAfterExit.
struct OutputGraces {
  // Once the process has exited, its output is read for at most this long:
  // a process it started may hold the pipe open with nothing more to say.
  Duration after_exit = std::chrono::milliseconds(500);
  // Once its standard output has ended, it may run on for this long before
  // it is killed.
  Duration after_close = std::chrono::seconds(3);
};

// The error of a process killed for running on after its output ended:
// "process closed its output but kept running: killed after 3s".
Error RanOnAfterOutputError(Duration grace);

class Process {
 public:
  // Starts the process. Fails (never silently) when the program cannot be
  // found or executed, an argument holds a NUL byte, or the arguments are too
  // large (then before any process is made): the error text names the
  // program and the cause.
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

  // Readable once the process has exited, whether reaped or not (nothing is
  // ever to be read from it: poll it). Valid for the life of the object.
  int exit_fd() const { return exit_fd_.get(); }
  // Waits until the process has exited, for at most `limit` and no longer
  // than ctx runs; true once it has exited. Reaps nothing.
  bool AwaitExit(const Context& ctx, Duration limit);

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
  // Sets up exit_fd_: a pidfd, or where the system has none a pipe written
  // by watcher_ once the process has exited.
  Error WatchExit();

  int pid_ = -1;
  Fd stdin_, stdout_, stderr_;
  Fd exit_fd_;
  std::thread watcher_;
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
  // The context ended the run before the process had finished.
  bool context_ended = false;
};

// Starts the process bound to ctx, collects its output whole and waits for it.
// `join_stderr` collects both streams in one buffer in the order written.
// Returns the output and the start or exit error (the output is filled also
// when the process failed). Every wait is bounded by what it waits for:
// once the process has exited its pipes are read for graces.after_exit at
// most, whatever else holds them open; once its standard output has ended
// it is killed after graces.after_close (RanOnAfterOutputError); a run that
// the context ended is never a success (the exit error, or the context's).
std::pair<RunOutput, Error> RunCollect(const Context& ctx, ProcessOptions opts, bool join_stderr,
                                       const OutputGraces& graces = {});

// A descriptor that turns readable once a context ends (see process.cpp).
class ContextWake;

// Reads a descriptor line by line. A line ends at '\n'; a '\r' before it is
// dropped; a last line without '\n' counts. A line longer than max_line bytes
// (without its line end) is the error "line too long"; the buffer starts at
// initial_buffer bytes, doubles as a line needs it up to max_line + 1 bytes,
// and goes back once what is left of the input fits. The limit counts every
// byte before the '\n', a '\r' included, so a line and its line end always
// fit in the largest buffer. A writer that keeps up with the reader is read
// in larger amounts: while reads fill the buffer, the size read doubles (up
// to kMaxReadSize), and goes back to initial_buffer on a read that fills less
// than half of it, so that an idle or slow stream keeps only the first size.
class LineReader {
 public:
  static constexpr std::size_t kMaxReadSize = 64 * 1024;

  LineReader(int fd, std::size_t initial_buffer, std::size_t max_line);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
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
  // True when Next would return without reading or waiting: a whole line is
  // buffered (or the input has ended, or the reader has failed). A caller
  // that hands lines on in batches sends its batch once this is false.
  bool Buffered();

  // Bounds the reading by the writer's life: once exit_fd is readable (see
  // Process::exit_fd), input is still read for `grace`, and then only what
  // is there without waiting (up to a bound); after that the input counts
  // as ended, even while a process the writer started holds the pipe open.
  void EndAfterExit(int exit_fd, Duration grace);
  // The input was taken as ended that way, before the pipe itself ended.
  bool cut() const { return cut_; }
  // The size of the buffer right now.
  std::size_t buffer_size() const { return buf_.size(); }

 private:
  Result<std::optional<std::string>> NextLine(const Context* ctx);
  // True once input can be read without blocking; false when the input is
  // to be taken as ended (EndAfterExit); the context's error when ctx ends
  // first (or has ended and nothing more may be read).
  Result<bool> AwaitInput(const Context* ctx);
  // Reading has gone on past its bounds (a context that has ended, or the
  // grace after the writer's exit): only what is there may still be read.
  bool PastBounds(const Context* ctx) const;

  int fd_;
  std::size_t initial_;
  std::size_t max_line_;
  // What the next read asks for at least (see the class comment).
  std::size_t read_size_;
  std::string buf_;
  // Unread data is buf_[start_, end_); buf_[start_, scan_) holds no '\n'.
  std::size_t start_ = 0, end_ = 0, scan_ = 0;
  bool eof_ = false;
  Error failed_;
  // Bytes read past the bounds (see PastBounds).
  std::size_t read_after_end_ = 0;
  // EndAfterExit: the descriptor, the grace, and once the exit has been
  // seen, when the grace ends.
  int exit_fd_ = -1;
  Duration exit_grace_{};
  std::optional<Clock::time_point> exit_deadline_;
  bool cut_ = false;
  // The wake descriptor of the context waits last used, made once for it and
  // kept while the calls give the same context.
  std::unique_ptr<ContextWake> wake_;
};

// Turns the service's error of a line over the limit into a recognisable one.
Error LineTooLongError();

namespace internal {
// Makes Process watch for exits with a thread instead of a pidfd (as on a
// system without pidfd_open), for the tests of that way.
void UseExitWatchThread(bool on);
}  // namespace internal

}  // namespace quorvane::base
