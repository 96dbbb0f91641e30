#include "base/cond_var.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace quorvane::base {

namespace {

long futex(std::atomic<std::uint32_t>* addr, int op, std::uint32_t val) {
  // The kernel reads the word itself: std::atomic<uint32_t> is a plain 32-bit word.
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), op, val, nullptr, nullptr, 0);
}

}  // namespace

void CondVar::Wait(Mutex& mu) {
  // Read under the mutex: a notify for a change made after the caller's
  // check (which needs the mutex) comes after this read.
  const std::uint32_t seen = seq_.load();
  waiters_.fetch_add(1);
  mu.unlock();
  // Returns at once when seq_ has moved on; a signal or a spurious wake-up
  // only makes the caller look at its condition again.
  (void)futex(&seq_, FUTEX_WAIT_PRIVATE, seen);
  waiters_.fetch_sub(1);
  mu.lock();
}

void CondVar::NotifyAll() {
  seq_.fetch_add(1);
  // A waiter counts itself before it lets the mutex go, so one that has
  // checked its condition before this change is counted here.
  if (waiters_.load() > 0) (void)futex(&seq_, FUTEX_WAKE_PRIVATE, INT_MAX);
}

}  // namespace quorvane::base
