// Child processes started directly with posix_spawn: explicit program,
// argument list, working directory and environment; pipes for the standard
// streams; kill; wait; binding to a context so that the process is killed when
// the context ends; RunCollect for a run whose output is taken whole. Every
// descriptor is close-on-exec; every child is reaped.
//
// A Process is waited for or destroyed (which kills and reaps it): no child
// outlives its object. Each process leads a group of its own, and a kill
// reaches the whole group. Reading a pipe line by line is LineReader's job
// (line_reader.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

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
// happened; see RunCollect and LineReader::EndAfterExit (line_reader.h).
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
  void Kill() QV_EXCLUDES(mu_);
  // Kills the process when ctx ends, until Wait has reaped it.
  void BindContext(const Context& ctx) QV_EXCLUDES(reg_mu_);
  // Reaps the process (once; later calls return the same result). Empty on
  // exit status 0, else "exit status N" or "signal: killed" (and the like),
  // as an Error of kind Exit.
  Error Wait() QV_EXCLUDES(wait_mu_, mu_, reg_mu_);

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
  Mutex mu_;
  bool reaped_ QV_GUARDED_BY(mu_) = false;
  Error exit_err_ QV_GUARDED_BY(mu_);
  // Serialises waiters: one blocks in waitid, later ones take its result.
  Mutex wait_mu_;
  // Guards ctx_reg_ (never held together with mu_ by the same caller).
  Mutex reg_mu_;
  Registration ctx_reg_ QV_GUARDED_BY(reg_mu_);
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

namespace internal {
// Makes Process watch for exits with a thread instead of a pidfd (as on a
// system without pidfd_open), for the tests of that way.
void UseExitWatchThread(bool on);
}  // namespace internal

}  // namespace quorvane::base
