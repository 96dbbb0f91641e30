// Reading a descriptor line by line, as the output of a child process is
// read: LineReader, and the error of a line over its limit (LineTooLongError).
//
// A reader does not own its descriptor: the caller keeps it open for the
// reader's life and closes it afterwards. One thread uses a reader at a time.
// Every wait is bounded only by what the caller gives: without a context (or
// EndAfterExit) a reader waits for as long as the writer keeps the pipe open.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/output_tail.h"

namespace quorvane::base {

// A descriptor that turns readable once a context ends (see fd_wait.h).
class ContextWake;

// Reads a descriptor line by line. A line ends at '\n'; a '\r' before it is
// dropped; a last line without '\n' counts. A line longer than max_line bytes
// (without its line end) is the error "line too long"; the buffer starts at
// initial_buffer bytes, doubles as a line needs it up to max_line + 1 bytes,
// and goes back once what is left of the input fits. The limit counts every
// byte before the '\n', a '\r' included, so a line and its line end always
// fit in the largest buffer. A writer that keeps up with the reader is read
// in larger amounts: while reads fill the buffer, the size read doubles (up
// to kMaxReadSize), and it halves on a read that fills less than half of it;
// once it is back at initial_buffer the buffer goes back to that size too, so
// that an idle or slow stream keeps only the first size.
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
  // As Next and Next(ctx), but the line is a view into the reader's buffer,
  // valid until the next call: a caller that copies it where it wants it, or
  // only reads it, saves making a string of every line.
  Result<std::optional<std::string_view>> NextView();
  Result<std::optional<std::string_view>> NextView(const Context& ctx);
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
  // While waiting for input, also drains `tail` (the writer's other output,
  // which would otherwise fill up and block it); null for none. The tail
  // must outlive the reading.
  void DrainAlongside(OutputTail* tail);
  // The size of the buffer right now.
  std::size_t buffer_size() const { return buf_.size(); }

 private:
  Result<std::optional<std::string_view>> NextLine(const Context* ctx);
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
  OutputTail* side_ = nullptr;
  // The wake descriptor of the context waits last used, made once for it and
  // kept while the calls give the same context.
  std::unique_ptr<ContextWake> wake_;
};

// Turns the service's error of a line over the limit into a recognisable one.
Error LineTooLongError();

}  // namespace quorvane::base
