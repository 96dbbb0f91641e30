#include "bridge/acp_pool.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/timer.h"

namespace quorvane::bridge {

// Every field but the constants is the pool's, read and changed under its
// lock.
class acpPool::Place {
 public:
  Place(std::optional<std::size_t> w, std::string m, base::Signal g, base::Clock::time_point at)
      : want(w), model(std::move(m)), granted(std::move(g)), joined(at) {}

  enum class State { Waiting, Held, Left };

  // Whether the place may take the worker.
  bool Takes(std::size_t w) const { return !want || *want == w; }

  const std::optional<std::size_t> want;
  const std::string model;
  const base::Signal granted;
  const base::Clock::time_point joined;
  State state = State::Waiting;
  std::size_t worker = 0;
  std::list<PlaceRef>::iterator pos;
};

acpPool::acpPool(std::vector<std::shared_ptr<acpWorker>> workers)
    : workers_(std::move(workers)), busy_(workers_.size(), false), closes_(workers_.size()) {}

std::optional<std::size_t> acpPool::chooseFreeLocked(const std::string& model) {
  const std::size_t n = workers_.size();
  std::optional<std::size_t> other;
  std::size_t otherHolds = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (next_ + k) % n;
    if (busy_[i]) continue;
    const std::string live = workers_[i]->liveModel();
    if (live.empty() || live == model) {
      next_ = i + 1;
      return i;
    }
    // Only workers on other models may be free: the one that restarts for
    // this model is the one whose agent holds the fewest chats.
    const std::size_t holds = workers_[i]->heldSessions();
    if (!other || holds < otherHolds) {
      other = i;
      otherHolds = holds;
    }
  }
  if (other) next_ = *other + 1;
  return other;
}

void acpPool::grantLocked(const PlaceRef& place, std::size_t worker) {
  busy_[worker] = true;
  place->worker = worker;
  place->state = Place::State::Held;
  place->granted.Raise();
}

acpPool::PlaceRef acpPool::Join(std::optional<std::size_t> worker, const std::string& model,
                                base::Signal granted) {
  auto p = std::make_shared<Place>(worker, model, std::move(granted), base::Clock::now());
  base::MutexLock g(mu_);
  // A free worker is one nobody in line may take, so taking it passes nobody.
  std::optional<std::size_t> free;
  if (worker) {
    if (*worker < busy_.size() && !busy_[*worker]) free = *worker;
  } else {
    free = chooseFreeLocked(model);
  }
  if (free) {
    grantLocked(p, *free);
    return p;
  }
  line_.push_back(p);
  p->pos = std::prev(line_.end());
  return p;
}

acpPool::Wait acpPool::Await(const PlaceRef& place, const base::Context& ctx,
                             std::optional<base::Duration> limit) {
  {
    base::MutexLock g(mu_);
    if (place->state == Place::State::Held) return Wait::Held;
  }
  std::optional<base::Timer> timer;
  if (limit) {
    timer.emplace(std::max(base::Duration::zero(), place->joined + *limit - base::Clock::now()));
  }
  (void)base::WaitFirst({&place->granted, &ctx, timer ? &*timer : nullptr});
  base::MutexLock g(mu_);
  if (place->state == Place::State::Held) return Wait::Held;
  if (place->state == Place::State::Waiting) {
    line_.erase(place->pos);
    place->state = Place::State::Left;
  }
  return ctx.Ended() ? Wait::Ended : Wait::TimedOut;
}

std::size_t acpPool::WorkerOf(const PlaceRef& place) const {
  base::MutexLock g(mu_);
  return place->worker;
}

acpPool::PlaceRef acpPool::TryTake(std::size_t worker) {
  base::MutexLock g(mu_);
  if (worker >= busy_.size() || busy_[worker]) return nullptr;
  auto p = std::make_shared<Place>(worker, "", base::Signal(), base::Clock::now());
  grantLocked(p, worker);
  return p;
}

void acpPool::handOnLocked(std::size_t worker) {
  for (auto it = line_.begin(); it != line_.end(); ++it) {
    if (!(*it)->Takes(worker)) continue;
    PlaceRef next = std::move(*it);
    line_.erase(it);
    grantLocked(next, worker);
    return;
  }
  busy_[worker] = false;
}

std::vector<acpSessionClose> acpPool::Leave(const PlaceRef& place) {
  base::MutexLock g(mu_);
  switch (place->state) {
    case Place::State::Waiting: line_.erase(place->pos); break;
    case Place::State::Held:
      if (!closes_[place->worker].empty()) return std::exchange(closes_[place->worker], {});
      handOnLocked(place->worker);
      break;
    case Place::State::Left: return {};
  }
  place->state = Place::State::Left;
  return {};
}

void acpPool::Abandon(const PlaceRef& place) {
  base::MutexLock g(mu_);
  switch (place->state) {
    case Place::State::Waiting: line_.erase(place->pos); break;
    case Place::State::Held: handOnLocked(place->worker); break;
    case Place::State::Left: return;
  }
  place->state = Place::State::Left;
}

acpPool::PlaceRef acpPool::QueueClose(std::size_t worker, acpSessionClose c) {
  base::MutexLock g(mu_);
  if (worker >= busy_.size()) return nullptr;
  closes_[worker].push_back(std::move(c));
  if (busy_[worker]) return nullptr;
  auto p = std::make_shared<Place>(worker, "", base::Signal(), base::Clock::now());
  grantLocked(p, worker);
  return p;
}

bool acpPool::Closing(std::size_t worker, const std::string& sessionID) const {
  base::MutexLock g(mu_);
  if (worker >= closes_.size()) return false;
  return std::any_of(closes_[worker].begin(), closes_[worker].end(),
                     [&](const acpSessionClose& c) { return c.sessionID == sessionID; });
}

std::size_t acpPool::Waiting() const {
  base::MutexLock g(mu_);
  return line_.size();
}

}  // namespace quorvane::bridge
