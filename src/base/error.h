// Errors as values. An Error is either empty (no error) or a chain of
// messages: Wrap("load config", cause) reads "load config: <cause>" and keeps
// the cause reachable, so callers can ask whether a failure was, at bottom, a
// cancellation or a deadline.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::base {

// What sort of failure an error is at its root. Most are Other.
enum class ErrorKind {
  Other,
  Canceled,          // "context canceled"
  DeadlineExceeded,  // "context deadline exceeded"
  Exit,              // a child process ended without success
  ShuttingDown,      // the service is stopping ("service shutting down")
  PromptTooLarge,    // the prompt cannot be handed to the agent: too long
  InvalidPrompt,     // the prompt cannot be handed to the agent: its bytes
  Overloaded,        // no agent became free for the call within the wait allowed
};

// A result to look at: ignoring one is a compile error (cast to void to drop
// it on purpose).
class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A leaf error with the given text.
  static Error New(std::string message, ErrorKind kind = ErrorKind::Other);
  // "<prefix>: <cause>"; an empty cause gives an empty error.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // "<before><cause><after>", for formats such as "run command: %w (stderr: %s)".
  static Error Wrapf(std::string before, const Error& cause, std::string after);
  // Leaf error of a process exit: "exit status N" or "signal: killed".
  static Error Exit(std::string message, int exit_code);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // Full text of the chain; empty when there is no error.
  std::string message() const;

  // True when this error or any cause in its chain has the kind.
  bool Is(ErrorKind kind) const;
  // The directly wrapped cause (empty for a leaf).
  Error Unwrap() const;
  // Kind of the innermost cause.
  ErrorKind RootKind() const;
  // Exit code of an Exit error in the chain, or -1 (killed by a signal, or no exit error).
  int ExitCode() const;

  // Same chain object (for sentinel comparisons).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = Expected<T, Error>;

// The system's text for an errno value with a lower-case first letter, the
// form used inside wrapped messages ("no such file or directory").
std::string ErrnoText(int err);

inline Unexpected<Error> Fail(Error e) { return Unexpected<Error>{std::move(e)}; }
inline Unexpected<Error> Fail(std::string message) {
  return Unexpected<Error>{Error::New(std::move(message))};
}

}  // namespace quorvane::base
