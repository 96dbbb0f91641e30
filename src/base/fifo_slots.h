// A fixed number of slots handed out first come, first served. A caller
// takes a place at the end of the line; a slot given back goes straight to
// the place at the head of the line, so that nobody who came later is served
// first, and a place whose caller gives up (its context ends, or it has
// waited as long as it may) leaves the line at once. Thread-safe.
//
// A place is told that it holds its slot by a signal raised with the line's
// lock held, so that the places are told in the order they are served; that
// signal's callbacks must not call into the line.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/duration.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"

namespace quorvane::base {

class FifoSlots {
 public:
  class Place;
  using PlaceRef = std::shared_ptr<Place>;

  // How a wait for a slot ended.
  enum class Wait {
    Held,      // the place holds its slot
    Ended,     // the caller's context ended first (a slot that came with it is given back)
    TimedOut,  // the place waited as long as it may
  };

  explicit FifoSlots(std::size_t slots);
  FifoSlots(const FifoSlots&) = delete;
  FifoSlots& operator=(const FifoSlots&) = delete;

  // A place at the end of the line; it holds a slot at once when one is
  // free and nobody waits. `granted` is raised once it holds its slot.
  PlaceRef Join(Signal granted = Signal());
  // Waits until the place holds its slot, ctx ends, or (with a limit) the
  // limit has passed since the place joined the line. A place that does not
  // hold its slot when the wait ends has left the line.
  Wait Await(const PlaceRef& place, const Context& ctx, std::optional<Duration> limit = {});
  // Join and Await without a limit: empty once a slot is held (give it back
  // with Leave), else the context's error.
  Result<PlaceRef> Acquire(const Context& ctx);
  // The place is done: out of the line, or its slot goes to the head of the
  // line. Leaving twice is harmless.
  void Leave(const PlaceRef& place);

  std::size_t Capacity() const { return capacity_; }
  // Slots held right now, and places waiting for one.
  std::size_t InUse() const;
  std::size_t Waiting() const;

 private:
  // Gives the slot of a place that held it to the head of the line, or back
  // to the free ones.
  void handOnLocked() QV_REQUIRES(mu_);

  const std::size_t capacity_;
  mutable Mutex mu_;
  std::size_t free_ QV_GUARDED_BY(mu_);
  std::list<PlaceRef> line_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::base
