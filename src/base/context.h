// Cancellation contexts: a done signal, an optional deadline and, once ended,
// the reason ("context canceled", "context deadline exceeded", or the cause
// given to the cancel function). A derived context ends when its parent ends
// (with the parent's reason), when it is cancelled, or at its deadline.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/signal.h"

namespace quorvane::base {

// The shared errors of ended contexts; test with Error::Is(ErrorKind::Canceled).
Error CanceledError();
Error DeadlineExceededError();
// "service shutting down" (ErrorKind::ShuttingDown): the cause with which the
// service ends the contexts of everything still running when it stops.
Error ShuttingDownError();

struct ContextAndCancel;

class Context : public Waitable {
 public:
  // The root context: never ends, has no deadline.
  static Context Background();

  const Signal& Done() const;
  bool Ended() const { return Done().Raised(); }
  // Empty while the context runs; the reason once it has ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn when the context ends (at once if it has already ended). Keep the
  // registration alive as long as fn may run.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  bool Ready() const override { return Ended(); }
  void AddWaker(const std::shared_ptr<Waker>& w) const override { Done().AddWaker(w); }
  void RemoveWaker(const std::shared_ptr<Waker>& w) const override { Done().RemoveWaker(w); }

  struct State;

 private:
  friend class CancelFunc;
  friend ContextAndCancel WithCancel(const Context&);
  friend ContextAndCancel WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Ends its context with "context canceled"; safe to call many times and from
// any thread. Only the first call counts.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Ends the context with `cause` as its reason, which every context derived
  // from it reports too; an empty cause counts as "context canceled".
  void operator()(const Error& cause) const;

 private:
  friend ContextAndCancel WithCancel(const Context&);
  friend ContextAndCancel WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

struct ContextAndCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextAndCancel WithCancel(const Context& parent);
// Ends at the earlier of the parent's end and `deadline`.
ContextAndCancel WithDeadline(const Context& parent, Clock::time_point deadline);
ContextAndCancel WithTimeout(const Context& parent, Duration timeout);

// Calls the cancel function when the scope ends (the release of a derived
// context on every way out).
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc c) : cancel_(std::move(c)) {}
  ~ScopedCancel() { cancel_(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc cancel_;
};

}  // namespace quorvane::base
