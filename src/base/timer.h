// Events in time: TimerService runs callbacks at points in time on one shared
// background thread, and Timer is a one-shot event for WaitFirst (signal.h)
// that fires once its duration has passed.
//
// Callbacks run on that thread one at a time, so they must be short and never
// block: one that waits holds up every timer due after it. Cancel (and so a
// Timer's Stop and destructor) waits for a callback that is running, so it
// must not be called holding a lock that callback takes. Times are read from
// Clock (duration.h), never from the wall clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/duration.h"
#include "base/signal.h"

namespace quorvane::base {

// Runs callbacks at points in time on one shared background thread.
class TimerService {
 public:
  static TimerService& Instance();
  std::uint64_t Schedule(Clock::time_point when, std::function<void()> fn);
  // True when the callback had not run yet and now never will. After Cancel
  // returns, the callback is not running (unless Cancel is called from it).
  bool Cancel(std::uint64_t id);

 private:
  TimerService();
  void Loop();
  struct Impl;
  Impl* impl_;
};

// A one-shot timer whose signal is raised when the duration has passed.
// Stopped (and released) when destroyed.
class Timer : public Waitable {
 public:
  explicit Timer(Duration d);
  ~Timer() override;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Returns true when the timer had not fired yet.
  bool Stop();
  const Signal& Fired() const { return fired_; }

  bool Ready() const override { return fired_.Raised(); }
  void AddWaker(const std::shared_ptr<Waker>& w) const override { fired_.AddWaker(w); }
  void RemoveWaker(const std::shared_ptr<Waker>& w) const override { fired_.RemoveWaker(w); }

 private:
  Signal fired_;
  std::uint64_t id_;
};

}  // namespace quorvane::base
