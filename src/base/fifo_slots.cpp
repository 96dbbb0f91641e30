#include "base/fifo_slots.h"

#include <algorithm>
#include <utility>

#include "base/timer.h"

namespace quorvane::base {

// Every field but the two constants is the line's, read and changed under
// its lock.
class FifoSlots::Place {
 public:
  Place(Signal g, Clock::time_point at) : granted(std::move(g)), joined(at) {}

  enum class State { Waiting, Held, Left };

  const Signal granted;
  const Clock::time_point joined;
  State state = State::Waiting;
  std::list<PlaceRef>::iterator pos;
};

FifoSlots::FifoSlots(std::size_t slots) : capacity_(slots), free_(slots) {}

FifoSlots::PlaceRef FifoSlots::Join(Signal granted) {
  auto p = std::make_shared<Place>(std::move(granted), Clock::now());
  MutexLock g(mu_);
  if (free_ > 0 && line_.empty()) {
    --free_;
    p->state = Place::State::Held;
    p->granted.Raise();
    return p;
  }
  line_.push_back(p);
  p->pos = std::prev(line_.end());
  return p;
}

FifoSlots::Wait FifoSlots::Await(const PlaceRef& place, const Context& ctx,
                                 std::optional<Duration> limit) {
  {
    MutexLock g(mu_);
    if (place->state == Place::State::Held && !ctx.Ended()) return Wait::Held;
  }
  std::optional<Timer> timer;
  if (limit) timer.emplace(std::max(Duration::zero(), place->joined + *limit - Clock::now()));
  (void)WaitFirst({&place->granted, &ctx, timer ? &*timer : nullptr});
  MutexLock g(mu_);
  switch (place->state) {
    case Place::State::Held:
      if (!ctx.Ended()) return Wait::Held;
      // Nobody would use it: the next in line gets it now.
      place->state = Place::State::Left;
      handOnLocked();
      return Wait::Ended;
    case Place::State::Waiting:
      line_.erase(place->pos);
      place->state = Place::State::Left;
      break;
    case Place::State::Left: break;
  }
  return ctx.Ended() ? Wait::Ended : Wait::TimedOut;
}

Result<FifoSlots::PlaceRef> FifoSlots::Acquire(const Context& ctx) {
  PlaceRef p = Join();
  if (Await(p, ctx) != Wait::Held) return Fail(ctx.Err());
  return p;
}

void FifoSlots::Leave(const PlaceRef& place) {
  MutexLock g(mu_);
  switch (place->state) {
    case Place::State::Waiting: line_.erase(place->pos); break;
    case Place::State::Held: handOnLocked(); break;
    case Place::State::Left: return;
  }
  place->state = Place::State::Left;
}

void FifoSlots::handOnLocked() {
  if (line_.empty()) {
    ++free_;
    return;
  }
  PlaceRef next = std::move(line_.front());
  line_.pop_front();
  next->state = Place::State::Held;
  next->granted.Raise();
}

std::size_t FifoSlots::InUse() const {
  MutexLock g(mu_);
  return capacity_ - free_;
}

std::size_t FifoSlots::Waiting() const {
  MutexLock g(mu_);
  return line_.size();
}

}  // namespace quorvane::base
