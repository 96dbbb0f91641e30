// Waiting without polling: a once-raised Signal, Registration of callbacks
// on it, and WaitFirst, which blocks until the first of several events
// (signal, timer, queue item, context end) is ready; Waitable is what such an
// event implements, with Waker and WakerList for its subscribers.
//
// A Signal's callbacks run on the thread that raises it (or at once, on the
// registering thread, once it is raised): they must not block. Destroying a
// Registration waits for its callback if it is running, so it must not be
// destroyed holding a lock the callback takes. The timer is in timer.h; Clock
// and Duration are in duration.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/duration.h"

namespace quorvane::base {

// A flag with a condition variable; event sources call Notify when their state
// changes so that a thread blocked in WaitFirst re-checks them.
class Waker {
 public:
  void Notify();
  // Blocks until Notify has been called since the last Wait returned.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// Anything WaitFirst can wait for.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool Ready() const = 0;
  virtual void AddWaker(const std::shared_ptr<Waker>& w) const = 0;
  virtual void RemoveWaker(const std::shared_ptr<Waker>& w) const = 0;
};

// Keeps a subscriber list shared by Signal and Queue.
class WakerList {
 public:
  void Add(const std::shared_ptr<Waker>& w);
  void Remove(const std::shared_ptr<Waker>& w);
  // Called with the owner's lock held or not; Waker::Notify never blocks long.
  // Without subscribers it takes no lock: a subscriber adds itself before it
  // checks the owner's state under the owner's lock, so an owner that changes
  // its state under that lock and then notifies sees the subscriber.
  void NotifyAll();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Waker>> wakers_;
  std::atomic<std::size_t> size_{0};
};

// Blocks until one of the events is ready and returns its index. When several
// are ready, the lowest index wins. Null entries are ignored.
std::size_t WaitFirst(std::initializer_list<const Waitable*> events);
std::size_t WaitFirst(const std::vector<const Waitable*>& events);

// Unregisters a callback when destroyed. After the destructor returns the
// callback is not running and never will (unless destroyed from inside the
// callback itself, which is allowed and does not wait).
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void Reset();

 private:
  friend class Signal;
  Registration(std::shared_ptr<void> state, std::uint64_t id,
               void (*unregister)(const std::shared_ptr<void>&, std::uint64_t));
  std::shared_ptr<void> state_;
  std::uint64_t id_ = 0;
  void (*unregister_)(const std::shared_ptr<void>&, std::uint64_t) = nullptr;
};

// A signal raised at most once and observable by any number of waiters. Copies
// share one state.
class Signal : public Waitable {
 public:
  Signal();
  // Raises the signal; the first call runs the callbacks (on this thread) and
  // wakes every waiter. Returns true for the call that raised it.
  bool Raise() const;
  bool Raised() const;
  void Wait() const;
  // Waits up to d; true when raised.
  bool WaitFor(Duration d) const;
  // Runs fn once the signal is raised; at once, on this thread, if it is
  // already raised (and then the registration is empty).
  [[nodiscard]] Registration OnRaise(std::function<void()> fn) const;

  bool Ready() const override { return Raised(); }
  void AddWaker(const std::shared_ptr<Waker>& w) const override;
  void RemoveWaker(const std::shared_ptr<Waker>& w) const override;

  bool SameAs(const Signal& o) const { return state_ == o.state_; }

 private:
  struct State;
  static void Unregister(const std::shared_ptr<void>& state, std::uint64_t id);
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::base
