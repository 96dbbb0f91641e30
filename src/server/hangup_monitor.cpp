#include "server/hangup_monitor.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/log.h"

namespace quorvane::server {

struct HangupMonitor::Impl {
  int epfd = -1;
  std::mutex mu;
  // Ids keep counting up while descriptor numbers are reused, so a late event for a closed socket
  // cannot reach the callback of a newer one.
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::function<void()>> watches;
};

HangupMonitor& HangupMonitor::Instance() {
  // Never destroyed: its thread runs for the life of the process.
  static HangupMonitor* m = new HangupMonitor();
  return *m;
}

HangupMonitor::HangupMonitor() : impl_(new Impl) {
  impl_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl_->epfd < 0) {
    base::DefaultLogger()->Error("hangup monitor unavailable",
                                 {{"error", std::string(std::strerror(errno))}});
    return;
  }
  std::thread([this] { Loop(); }).detach();
}

std::uint64_t HangupMonitor::Watch(int fd, bool half_close_counts, std::function<void()> on_hangup) {
  if (impl_->epfd < 0) return 0;
  std::uint64_t id;
  {
    std::lock_guard lk(impl_->mu);
    id = impl_->next_id++;
    impl_->watches.emplace(id, std::move(on_hangup));
  }
  epoll_event ev{};
  // One shot: a hang-up stays pending, and is reported once.
  ev.events = EPOLLHUP | EPOLLERR | EPOLLONESHOT;
  if (half_close_counts) ev.events |= EPOLLRDHUP;
  ev.data.u64 = id;
  if (::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard lk(impl_->mu);
    impl_->watches.erase(id);
    return 0;
  }
  return id;
}

void HangupMonitor::Unwatch(std::uint64_t id, int fd) {
  if (id == 0) return;
  {
    std::lock_guard lk(impl_->mu);
    // With the entry gone, an event that Loop has fetched but not yet looked up finds nothing to
    // call.
    impl_->watches.erase(id);
  }
  ::epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, fd, nullptr);
}

void HangupMonitor::Loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(impl_->epfd, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::DefaultLogger()->Error("hangup monitor stopped",
                                   {{"error", std::string(std::strerror(errno))}});
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::function<void()> fn;
      {
        std::lock_guard lk(impl_->mu);
        auto it = impl_->watches.find(events[i].data.u64);
        // Gone already: the handler returned in the meantime.
        if (it == impl_->watches.end()) continue;
        fn = std::move(it->second);
        impl_->watches.erase(it);
      }
      fn();
    }
  }
}

}  // namespace quorvane::server
