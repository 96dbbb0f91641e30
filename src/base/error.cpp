#include "base/error.h"

#include <cstring>

#include "base/strings.h"

namespace quorvane::base {

struct Error::Node {
  std::string before;  // text before the cause (or the whole text of a leaf)
  std::string after;   // text after the cause
  std::shared_ptr<const Node> cause;
  ErrorKind kind = ErrorKind::Other;
  int exit_code = -1;
};

Error Error::New(std::string message, ErrorKind kind) {
  auto n = std::make_shared<Node>();
  n->before = std::move(message);
  n->kind = kind;
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string before(prefix);
  before += ": ";
  return Wrapf(std::move(before), cause, "");
}

Error Error::Wrapf(std::string before, const Error& cause, std::string after) {
  if (!cause) return Error();
  auto n = std::make_shared<Node>();
  n->before = std::move(before);
  n->after = std::move(after);
  // Shares the cause's nodes; kind stays Other here, so the sort of failure is read from the leaf.
  n->cause = cause.node_;
  return Error(std::move(n));
}

Error Error::Exit(std::string message, int exit_code) {
  auto n = std::make_shared<Node>();
  n->before = std::move(message);
  n->kind = ErrorKind::Exit;
  n->exit_code = exit_code;
  return Error(std::move(n));
}

std::string Error::message() const {
  // Chains are short; build "before1 before2 ... leaf ... after2 after1".
  std::string head, tail;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    head += n->before;
    // Inner suffixes go in front of outer ones: "a(" and ")" around "b[" and "]" around "x" give
    // "a(b[x])".
    tail.insert(0, n->after);
  }
  return head + tail;
}

bool Error::Is(ErrorKind kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Only the leaf counts; otherwise the default kind of a wrapping node would make Is(Other)
    // true for every wrapped error.
    if (n->kind == kind && !n->cause) return true;
  }
  return false;
}

Error Error::Unwrap() const {
  if (!node_) return Error();
  return Error(node_->cause);
}

ErrorKind Error::RootKind() const {
  const Node* n = node_.get();
  if (!n) return ErrorKind::Other;
  while (n->cause) n = n->cause.get();
  return n->kind;
}

int Error::ExitCode() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == ErrorKind::Exit) return n->exit_code;
  }
  return -1;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r: thread-safe, and it may return a static text instead of filling buf.
  std::string s = ::strerror_r(err, buf, sizeof buf);
  if (!s.empty()) s[0] = LowerASCII(s[0]);
  return s;
}

}  // namespace quorvane::base
