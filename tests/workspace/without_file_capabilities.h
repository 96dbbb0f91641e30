// Running code the way a service without root's privileges would meet the
// file system: on a thread whose effective capabilities lack those that let
// root ignore file modes. Capabilities belong to each thread, and threads
// started from that thread inherit them; nothing else in the process
// changes, and the thread ends with fn.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace quorvane::testing {

// False when the capabilities could not be dropped.
inline bool WithoutFileModeOverride(const std::function<void()>& fn) {
  bool dropped = false;
  std::thread t([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &hdr, data) != 0) return;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    if (::syscall(SYS_capset, &hdr, data) != 0) return;
    dropped = true;
    fn();
  });
  t.join();
  return dropped;
}

}  // namespace quorvane::testing
