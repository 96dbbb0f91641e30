// The workers of the ACP transport, handed to calls first come, first
// served. A call that continues a session waits for that session's worker;
// a call for a new session takes the first worker that becomes free, or,
// among the workers free when it comes, one whose agent already runs its
// model or runs none yet, else the one whose agent holds the fewest
// sessions, so that a model change restarts no worker that holds chats
// while another would do. A worker is also held for the
// transport's own work on it: its warm start, and the closing of sessions
// that have left the session map, which wait for whoever holds the worker
// and are handed to that holder before the worker goes to anyone else.
//
// A place is told that it holds a worker by a signal raised with the pool's
// lock held, so that the places are told in the order they are served; that
// signal's callbacks must not call into the pool.
//
// Thread-safe. The pool's lock is taken under the bridge's session lock and
// never while waiting for anything; under it the pool reads only a worker's
// live model (acpWorker::liveModel), never its request lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "bridge/acp_worker.h"

namespace quorvane::bridge {

// A session to close on a worker: its id, and the worker generation it
// belongs to (nothing to close once the worker has moved on).
struct acpSessionClose {
  std::string sessionID;
  std::uint64_t generation = 0;
};

class acpPool {
 public:
  class Place;
  using PlaceRef = std::shared_ptr<Place>;

  // How a wait for a worker ended.
  enum class Wait {
    Held,      // the place holds its worker (whether or not the context has ended since)
    Ended,     // the caller's context ended first
    TimedOut,  // the place waited as long as it may
  };

  explicit acpPool(std::vector<std::shared_ptr<acpWorker>> workers);
  acpPool(const acpPool&) = delete;
  acpPool& operator=(const acpPool&) = delete;

  // A place at the end of the line for worker `worker` (a session that
  // continues) or, without one, for any worker (a new session), with the
  // model the call asks for (normalised); it holds a worker at once when
  // one it may take is free. `granted` is raised once it holds one.
  PlaceRef Join(std::optional<std::size_t> worker, const std::string& model,
                base::Signal granted = base::Signal());
  // Waits until the place holds a worker, ctx ends, or (with a limit) the
  // limit has passed since the place joined the line. A place that holds no
  // worker when the wait ends has left the line.
  Wait Await(const PlaceRef& place, const base::Context& ctx, std::optional<base::Duration> limit);
  // The index of the worker the place holds.
  std::size_t WorkerOf(const PlaceRef& place) const;
  // A place holding the worker when it is free right now (nobody in line
  // can take it then, so nobody is passed over); else null.
  PlaceRef TryTake(std::size_t worker);
  // The place is done: out of the line, or its worker goes to the first
  // place in line that may take it. While closes wait for the worker it
  // holds, the worker is not let go: they are handed over, and the place
  // holds the worker until it has sent them and leaves again.
  std::vector<acpSessionClose> Leave(const PlaceRef& place);
  // Leave, whatever waits for the worker (its next holder sends it).
  void Abandon(const PlaceRef& place);
  // Queues the close of a session for its worker. When the worker was free,
  // returns a place that holds it now (the caller is to send the close:
  // Leave hands it over); else null, and the holder sends it before the
  // worker goes to anyone else.
  PlaceRef QueueClose(std::size_t worker, acpSessionClose c);
  // Whether the close of the session is queued for the worker, so that a
  // turn that used it does not remember it again.
  bool Closing(std::size_t worker, const std::string& sessionID) const;

  // Places waiting for a worker.
  std::size_t Waiting() const;

 private:
  // The free worker a new session for `model` takes, if any is free.
  std::optional<std::size_t> chooseFreeLocked(const std::string& model) QV_REQUIRES(mu_);
  void grantLocked(const PlaceRef& place, std::size_t worker) QV_REQUIRES(mu_);
  // The worker a place held goes to the first place in line that may take
  // it, or is free.
  void handOnLocked(std::size_t worker) QV_REQUIRES(mu_);

  const std::vector<std::shared_ptr<acpWorker>> workers_;
  mutable base::Mutex mu_;
  std::vector<bool> busy_ QV_GUARDED_BY(mu_);
  std::vector<std::vector<acpSessionClose>> closes_ QV_GUARDED_BY(mu_);
  std::list<PlaceRef> line_ QV_GUARDED_BY(mu_);
  // Where the search for a free worker starts, so that new sessions spread
  // over the workers that suit them alike.
  std::size_t next_ QV_GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::bridge
