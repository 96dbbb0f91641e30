// A bounded, closable first-in-first-out queue between tasks. A send waits for
// room, a receive for an item; both can give up when a context ends. A closed
// queue first yields what it still holds, then reports that it is closed.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"

namespace quorvane::base {

enum class RecvStatus { Item, Empty, Closed };

template <typename T>
class Queue : public Waitable {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  static std::shared_ptr<Queue> Make(std::size_t capacity) {
    return std::make_shared<Queue>(capacity);
  }

  // Waits for room. False when the queue is (or becomes) closed; the value is dropped.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    PushLocked(lk, std::move(v));
    return true;
  }

  // Waits for room or the end of ctx, whichever comes first. Returns the
  // context's error when it ended first, "send on closed queue" when closed.
  Error Send(const Context& ctx, T v) {
    {
      std::unique_lock lk(mu_);
      if (ctx.Ended()) return ctx.Err();
      if (!closed_ && items_.size() < capacity_) {
        PushLocked(lk, std::move(v));
        return Error();
      }
    }
    // Wake this wait when the context ends. Declared before the lock so that
    // it is released after the lock (its callback takes the lock).
    Registration reg = ctx.OnDone([this] {
      std::lock_guard g(mu_);
      not_full_.notify_all();
    });
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_ || ctx.Ended(); });
    if (ctx.Ended()) return ctx.Err();
    if (closed_) return Error::New("send on closed queue");
    PushLocked(lk, std::move(v));
    return Error();
  }

  // Sends the items in order, as many at a time as there is room for, with
  // one wake-up of the receivers per round instead of one per item; waits for
  // room for the rest as Send(ctx, v) does. On the first error (the same as
  // Send's) the items not yet sent are dropped. Leaves items empty.
  Error SendAll(const Context& ctx, std::vector<T>& items) {
    Error err;
    std::size_t next = 0;
    // As in Send: made only for a wait, and released after the lock.
    Registration reg;
    bool registered = false;
    while (next < items.size()) {
      std::unique_lock lk(mu_);
      if (ctx.Ended()) {
        err = ctx.Err();
        break;
      }
      if (closed_) {
        err = Error::New("send on closed queue");
        break;
      }
      if (items_.size() < capacity_) {
        const std::size_t n = std::min(capacity_ - items_.size(), items.size() - next);
        for (std::size_t i = 0; i < n; ++i) items_.push_back(std::move(items[next++]));
        lk.unlock();
        if (n == 1) {
          not_empty_.notify_one();
        } else {
          not_empty_.notify_all();
        }
        wakers_.NotifyAll();
        continue;
      }
      if (!registered) {
        // Registered without the lock: an ended context runs the callback at once.
        lk.unlock();
        reg = ctx.OnDone([this] {
          std::lock_guard g(mu_);
          not_full_.notify_all();
        });
        registered = true;
        continue;
      }
      not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_ || ctx.Ended(); });
    }
    items.clear();
    return err;
  }

  // Never waits. False when full or closed.
  bool TrySend(T v) {
    std::unique_lock lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(lk, std::move(v));
    return true;
  }

  // Waits for an item. nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return PopLocked(lk);
  }

  // Waits for an item or the end of ctx. An item already queued is returned
  // even when ctx has ended; the context's error only when nothing came.
  Result<std::optional<T>> Recv(const Context& ctx) {
    {
      std::unique_lock lk(mu_);
      if (!items_.empty() || closed_) return PopLocked(lk);
      if (ctx.Ended()) return Fail(ctx.Err());
    }
    Registration reg = ctx.OnDone([this] {
      std::lock_guard g(mu_);
      not_empty_.notify_all();
    });
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty() || ctx.Ended(); });
    if (items_.empty() && !closed_) return Fail(ctx.Err());
    return PopLocked(lk);
  }

  // Never waits: Item (out filled), Empty (open, nothing queued) or Closed.
  RecvStatus TryRecv(T& out) {
    std::unique_lock lk(mu_);
    if (items_.empty()) return closed_ ? RecvStatus::Closed : RecvStatus::Empty;
    out = std::move(*PopLocked(lk));
    return RecvStatus::Item;
  }

  // Never waits: moves every queued item, oldest first, to the end of out
  // and returns how many there were. Taking them in one go frees their room
  // with one wake-up of the senders instead of one per item.
  std::size_t TryRecvAll(std::vector<T>& out) {
    std::unique_lock lk(mu_);
    const std::size_t n = items_.size();
    for (T& v : items_) out.push_back(std::move(v));
    items_.clear();
    lk.unlock();
    if (n == 1) {
      not_full_.notify_one();
    } else if (n > 1) {
      not_full_.notify_all();
    }
    return n;
  }

  // Closing twice is harmless.
  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    wakers_.NotifyAll();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  // Ready for WaitFirst when an item is queued or the queue is closed.
  bool Ready() const override {
    std::lock_guard lk(mu_);
    return closed_ || !items_.empty();
  }
  void AddWaker(const std::shared_ptr<Waker>& w) const override { wakers_.Add(w); }
  void RemoveWaker(const std::shared_ptr<Waker>& w) const override { wakers_.Remove(w); }

 private:
  void PushLocked(std::unique_lock<std::mutex>& lk, T v) {
    items_.push_back(std::move(v));
    lk.unlock();
    not_empty_.notify_one();
    wakers_.NotifyAll();
  }
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  mutable WakerList wakers_;
};

// The receiving end handed to a consumer: it may receive but not send or close.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Queue<T>> q) : q_(std::move(q)) {}
  std::optional<T> Recv() const { return q_->Recv(); }
  Result<std::optional<T>> Recv(const Context& ctx) const { return q_->Recv(ctx); }
  RecvStatus TryRecv(T& out) const { return q_->TryRecv(out); }
  std::size_t TryRecvAll(std::vector<T>& out) const { return q_->TryRecvAll(out); }
  const Waitable& AsWaitable() const { return *q_; }
  explicit operator bool() const { return q_ != nullptr; }

 private:
  std::shared_ptr<Queue<T>> q_;
};

}  // namespace quorvane::base
