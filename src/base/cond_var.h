// A condition variable for waits under a base::Mutex, built on a futex, so
// that the lock analysis sees the mutex held around every wait and check.
//
// std::condition_variable (glibc) takes the mutex back after a wake-up as if
// others were waiting for it, so the waiter's next unlock is one more system
// call, on every hand-over between two threads. Here a woken waiter takes the
// mutex like any other thread, and a notify with nobody waiting makes no
// system call: handing an item to a waiting thread costs one wake and one wait.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace quorvane::base {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Unlocks mu, sleeps until a notify that comes after the call began (or
  // for no reason: callers wait in a loop on their condition, written out
  // where the analysis can see mu held) and locks it again. mu guards the
  // condition: every change of it is made under mu before its notify.
  void Wait(Mutex& mu) QV_REQUIRES(mu);

  // Wakes every waiter (each checks its own condition again); with or
  // without the mutex held.
  void NotifyAll();

 private:
  // Changed by every notify: a waiter sleeps only while it still holds the
  // value it read under the mutex, so a notify between its check and its
  // sleep is never missed.
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace quorvane::base
