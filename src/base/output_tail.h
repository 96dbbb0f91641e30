// The end of what a child process writes to one descriptor (its standard
// error), kept while the rest of its output is read.
//
// The descriptor is drained whenever it has something (LineReader polls it
// beside the output it reads), so that the writer never blocks on it, and
// only the last `capacity` bytes are kept: a child that floods it costs no
// more memory than that. One thread uses an OutputTail; it does not own the
// descriptor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::base {

class OutputTail {
 public:
  // Makes the reading end non-blocking (the writer's end is not affected).
  OutputTail(int fd, std::size_t capacity);

  // The descriptor while it may still give something, else -1.
  int fd() const { return ended_ ? -1 : fd_; }
  // Reads what the descriptor holds now, without waiting.
  void Drain();
  // The kept bytes: the last `capacity` written, or all when fewer.
  std::string_view text() const;
  // The last line of text() that holds more than white space, trimmed;
  // empty when there is none.
  std::string LastLine() const;

 private:
  int fd_;
  std::size_t capacity_;
  bool ended_ = false;
  // Holds at most twice the capacity, so that dropping the front is rare.
  std::string kept_;
};

}  // namespace quorvane::base
