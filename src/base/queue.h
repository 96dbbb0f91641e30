// A bounded, closable first-in-first-out queue between tasks. A send waits for
// room, a receive for an item; both can give up when a context ends. A closed
// queue first yields what it still holds, then reports that it is closed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/cond_var.h"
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
    not_full_.Wait(lk, [&] { return closed_ || count_ < capacity_; });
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
      if (!closed_ && count_ < capacity_) {
        PushLocked(lk, std::move(v));
        return Error();
      }
    }
    // Wake this wait when the context ends. Declared before the lock so that
    // it is released after the lock (its callback takes the lock).
    Registration reg = ctx.OnDone([this] {
      std::lock_guard g(mu_);
      not_full_.NotifyAll();
    });
    std::unique_lock lk(mu_);
    not_full_.Wait(lk, [&] { return closed_ || count_ < capacity_ || ctx.Ended(); });
    if (ctx.Ended()) return ctx.Err();
    if (closed_) return Error::New("send on closed queue");
    PushLocked(lk, std::move(v));
    return Error();
  }

  // Sends items[0, n) in order, as many at a time as there is room for, with
  // one wake-up of the receivers per round instead of one per item; waits
  // for room for the rest as Send(ctx, v) does, and stops at the first error
  // (the same as Send's), leaving the items not yet sent where they are.
  // Each item sent is traded for a spent value that a receiver gave back
  // (see TryRecvAll), or for a default one: items keeps its size, and a
  // sender that refills its elements in place reuses their storage instead
  // of making new values for every batch.
  Error SendBatch(const Context& ctx, std::vector<T>& items, std::size_t n) {
    n = std::min(n, items.size());
    std::size_t next = 0;
    // As in Send: made only for a wait, and released after the lock.
    Registration reg;
    bool registered = false;
    while (next < n) {
      std::unique_lock lk(mu_);
      if (ctx.Ended()) return ctx.Err();
      if (closed_) return Error::New("send on closed queue");
      if (count_ < capacity_) {
        const std::size_t room = std::min(capacity_ - count_, n - next);
        for (std::size_t i = 0; i < room; ++i) {
          ReserveOneLocked();
          std::swap(SlotLocked(count_++), items[next++]);
        }
        lk.unlock();
        not_empty_.NotifyAll();
        wakers_.NotifyAll();
        continue;
      }
      if (!registered) {
        // Registered without the lock: an ended context runs the callback at once.
        lk.unlock();
        reg = ctx.OnDone([this] {
          std::lock_guard g(mu_);
          not_full_.NotifyAll();
        });
        registered = true;
        continue;
      }
      not_full_.Wait(lk, [&] { return closed_ || count_ < capacity_ || ctx.Ended(); });
    }
    return Error();
  }

  // Never waits. False when full or closed.
  bool TrySend(T v) {
    std::unique_lock lk(mu_);
    if (closed_ || count_ >= capacity_) return false;
    PushLocked(lk, std::move(v));
    return true;
  }

  // Waits for an item. nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    not_empty_.Wait(lk, [&] { return closed_ || count_ > 0; });
    return PopLocked(lk);
  }

  // Waits for an item or the end of ctx. An item already queued is returned
  // even when ctx has ended; the context's error only when nothing came.
  Result<std::optional<T>> Recv(const Context& ctx) {
    {
      std::unique_lock lk(mu_);
      if (count_ > 0 || closed_) return PopLocked(lk);
      if (ctx.Ended()) return Fail(ctx.Err());
    }
    Registration reg = ctx.OnDone([this] {
      std::lock_guard g(mu_);
      not_empty_.NotifyAll();
    });
    std::unique_lock lk(mu_);
    not_empty_.Wait(lk, [&] { return closed_ || count_ > 0 || ctx.Ended(); });
    if (count_ == 0 && !closed_) return Fail(ctx.Err());
    return PopLocked(lk);
  }

  // Never waits: Item (out filled), Empty (open, nothing queued) or Closed.
  RecvStatus TryRecv(T& out) {
    std::unique_lock lk(mu_);
    if (count_ == 0) return closed_ ? RecvStatus::Closed : RecvStatus::Empty;
    out = std::move(*PopLocked(lk));
    return RecvStatus::Item;
  }

  // Never waits: every queued item, oldest first, takes the place of one
  // of the first values in out, and the count is returned: the items are
  // out[0, n). out grows to hold them but never shrinks; the values they
  // replace are given back to the queue as spent ones for SendBatch to
  // reuse, and those past n stay in out for later calls. So a receiver that
  // keeps its vector from one call to the next hands the storage of the
  // items it has used back to the sender, and no value is made or freed for
  // each item. Taking the items in one go frees their room with one wake-up
  // of the senders instead of one per item.
  std::size_t TryRecvAll(std::vector<T>& out) {
    std::unique_lock lk(mu_);
    return TakeAllLocked(lk, out);
  }

  // Waits for an item, then takes every queued item as TryRecvAll does; 0
  // once the queue is closed and drained.
  std::size_t RecvAll(std::vector<T>& out) {
    std::unique_lock lk(mu_);
    not_empty_.Wait(lk, [&] { return closed_ || count_ > 0; });
    return TakeAllLocked(lk, out);
  }

  // Closing twice is harmless.
  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
    wakers_.NotifyAll();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  std::size_t Capacity() const { return capacity_; }

  // Ready for WaitFirst when an item is queued or the queue is closed.
  bool Ready() const override {
    std::lock_guard lk(mu_);
    return closed_ || count_ > 0;
  }
  void AddWaker(const std::shared_ptr<Waker>& w) const override { wakers_.Add(w); }
  void RemoveWaker(const std::shared_ptr<Waker>& w) const override { wakers_.Remove(w); }

 private:
  // The ring: the queued items are SlotLocked(0) to SlotLocked(count_ - 1);
  // the other slots hold spent values (or default ones) for SendBatch.
  T& SlotLocked(std::size_t i) {
    std::size_t at = head_ + i;
    if (at >= slots_.size()) at -= slots_.size();
    return slots_[at];
  }
  // Makes room for one more item. The ring grows as far as the queue is
  // used, up to its capacity: a queue that never holds more than a few
  // items keeps only a few slots.
  void ReserveOneLocked() {
    if (count_ < slots_.size()) return;
    const std::size_t size = std::min(capacity_, std::max<std::size_t>(4, slots_.size() * 2));
    std::vector<T> grown;
    grown.reserve(size);
    for (std::size_t i = 0; i < count_; ++i) grown.push_back(std::move(SlotLocked(i)));
    grown.resize(size);
    slots_.swap(grown);
    head_ = 0;
  }
  void PushLocked(std::unique_lock<std::mutex>& lk, T v) {
    ReserveOneLocked();
    SlotLocked(count_++) = std::move(v);
    lk.unlock();
    not_empty_.NotifyAll();
    wakers_.NotifyAll();
  }
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lk) {
    if (count_ == 0) return std::nullopt;
    T v = std::move(slots_[head_]);
    if (++head_ == slots_.size()) head_ = 0;
    --count_;
    lk.unlock();
    not_full_.NotifyAll();
    return v;
  }
  std::size_t TakeAllLocked(std::unique_lock<std::mutex>& lk, std::vector<T>& out) {
    const std::size_t n = count_;
    if (out.size() < n) out.resize(n);
    // The slots keep what out held: the spent values are where the next
    // items will go.
    for (std::size_t i = 0; i < n; ++i) std::swap(out[i], SlotLocked(i));
    count_ = 0;
    lk.unlock();
    if (n > 0) not_full_.NotifyAll();
    return n;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  CondVar not_empty_, not_full_;
  std::vector<T> slots_;
  std::size_t head_ = 0, count_ = 0;
  bool closed_ = false;
  mutable WakerList wakers_;
};

// Items on their way to a queue, sent together with SendBatch. The storage
// of the items sent comes back from the queue, spent, and the next items are
// written into it: fill each place that Next gives (assign into it).
template <typename T>
class Batch {
 public:
  T& Next() {
    if (count_ == items_.size()) items_.emplace_back();
    return items_[count_++];
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Sends the items added since the last call, in order, as SendBatch does;
  // those it could not send (the context ended, the queue closed) are dropped.
  Error SendTo(Queue<T>& q, const Context& ctx) {
    Error err = q.SendBatch(ctx, items_, count_);
    count_ = 0;
    return err;
  }

 private:
  std::vector<T> items_;
  std::size_t count_ = 0;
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
  std::size_t RecvAll(std::vector<T>& out) const { return q_->RecvAll(out); }
  const Waitable& AsWaitable() const { return *q_; }
  explicit operator bool() const { return q_ != nullptr; }

 private:
  std::shared_ptr<Queue<T>> q_;
};

}  // namespace quorvane::base
