// A descriptor table with no room left, for tests of what the service does
// when it cannot make a descriptor: while a FullDescriptorTable lives (or
// until Release), the process's limit is at most 256 and every slot under it
// but `leaveFree` is taken.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorvane::testing {

class FullDescriptorTable {
 public:
  explicit FullDescriptorTable(std::size_t leaveFree = 0) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    // Full only if at least one slot was taken beyond those left free.
    filled_ = fds_.size() > leaveFree;
    for (std::size_t i = 0; i < leaveFree && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~FullDescriptorTable() { Release(); }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

  // False when the table could not be filled (the limit could not be
  // lowered, or it was full already): the test cannot show anything then.
  bool filled() const { return filled_; }
  // Gives every slot back and restores the limit; the destructor does it too.
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool filled_ = false;
  std::vector<int> fds_;
};

}  // namespace quorvane::testing
