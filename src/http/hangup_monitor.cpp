#include "http/hangup_monitor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/fd.h"
#include "base/log.h"

namespace quorvane::http {

namespace {

// The watch id of the wake-up descriptor; real watches start at 1.
constexpr std::uint64_t kStopId = 0;

base::Error monitorError(const std::string& what, int err) {
  return base::Error::New("hang-up monitor: " + what + ": " + base::ErrnoText(err));
}

}  // namespace

struct HangupMonitor::Impl {
  int epfd = -1;
  int stopfd = -1;  // an eventfd in the set: written once to end the loop
  std::thread thread;
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::function<void()>> watches;

  ~Impl() {
    if (stopfd >= 0) ::close(stopfd);
    if (epfd >= 0) ::close(epfd);
  }
};

base::Result<std::unique_ptr<HangupMonitor>> HangupMonitor::Start() {
  auto impl = std::make_unique<Impl>();
  impl->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl->epfd < 0) return base::Fail(monitorError("epoll_create1", errno));
  impl->stopfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stopfd < 0) return base::Fail(monitorError("eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopId;
  if (::epoll_ctl(impl->epfd, EPOLL_CTL_ADD, impl->stopfd, &ev) != 0) {
    return base::Fail(monitorError("epoll_ctl", errno));
  }
  std::unique_ptr<HangupMonitor> m(new HangupMonitor(std::move(impl)));
  try {
    m->impl_->thread = std::thread([raw = m.get()] { raw->Loop(); });
  } catch (const std::system_error& e) {
    return base::Fail(base::Error::New(std::string("hang-up monitor: start thread: ") + e.what()));
  }
  return m;
}

HangupMonitor::HangupMonitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HangupMonitor::~HangupMonitor() {
  if (impl_->thread.joinable()) {
    base::RaiseEventFd(impl_->stopfd);
    impl_->thread.join();
  }
}

std::uint64_t HangupMonitor::Watch(int fd, bool half_close_counts,
                                   std::function<void()> on_hangup) {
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
      base::DefaultLogger()->Error("hang-up monitor stopped", {{"error", base::ErrnoText(errno)}});
      return;
    }
    for (int i = 0; i < n; ++i) {
      // A copy: epoll_event is packed, and its member is not aligned for a
      // reference.
      const std::uint64_t id = events[i].data.u64;
      if (id == kStopId) return;
      std::function<void()> fn;
      {
        std::lock_guard lk(impl_->mu);
        auto it = impl_->watches.find(id);
        // Gone already: the handler returned in the meantime.
        if (it == impl_->watches.end()) continue;
        fn = std::move(it->second);
        impl_->watches.erase(it);
      }
      fn();
    }
  }
}

}  // namespace quorvane::http
