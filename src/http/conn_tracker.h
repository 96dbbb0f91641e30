// The record a listener keeps of its open connections, shared with the
// threads that serve them.
//
// Every field is guarded by `mu`. The listener adds a connection before its
// thread starts and removes it (closing the descriptor) when the thread is
// done, so an entry's descriptor stays open while it is in `conns`.
// `changed` is notified whenever a connection goes idle or is removed; the
// listener waits on it to retry a failed accept and when it stops.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>

namespace quorvane::http {

// The open connections of one listener, and whether a handler runs on each.
struct ConnTracker {
  std::mutex mu;
  std::condition_variable changed;
  std::map<int, bool> conns;  // descriptor → a handler is running on it
  bool stopping = false;
  bool full = false;  // the last connection was refused for the limit
};

// Records whether a handler runs on the connection; false once the
// listener is stopping. Takes `t.mu`: call without holding it.
bool setBusy(ConnTracker& t, int fd, bool busy);

}  // namespace quorvane::http
