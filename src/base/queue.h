// A bounded, closable first-in-first-out queue between tasks. A send waits for
// room, a receive for an item; both can give up when a context ends. A closed
// queue first yields what it still holds, then reports that it is closed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/cond_var.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/thread_annotations.h"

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
    MutexLock lk(mu_);
    while (!closed_ && count_ >= capacity_) not_full_.Wait(mu_);
    if (closed_) return false;
    PushLocked(std::move(v));
    lk.Unlock();
    WakeReceivers();
    return true;
  }

  // Waits for room or the end of ctx, whichever comes first. Returns the
  // context's error when it ended first, "send on closed queue" when closed.
  Error Send(const Context& ctx, T v) {
    {
      MutexLock lk(mu_);
      if (ctx.Ended()) return ctx.Err();
      if (!closed_ && count_ < capacity_) {
        PushLocked(std::move(v));
        lk.Unlock();
        WakeReceivers();
        return Error();
      }
    }
    // Wake this wait when the context ends. Declared before the lock so that
    // it is released after the lock (its callback takes the lock).
    Registration reg = ctx.OnDone([this] {
      MutexLock g(mu_);
      not_full_.NotifyAll();
    });
    MutexLock lk(mu_);
    while (!closed_ && count_ >= capacity_ && !ctx.Ended()) not_full_.Wait(mu_);
    if (ctx.Ended()) return ctx.Err();
    if (closed_) return Error::New("send on closed queue");
    PushLocked(std::move(v));
    lk.Unlock();
    WakeReceivers();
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
      MutexLock lk(mu_);
      if (ctx.Ended()) return ctx.Err();
      if (closed_) return Error::New("send on closed queue");
      if (count_ < capacity_) {
        const std::size_t room = std::min(capacity_ - count_, n - next);
        for (std::size_t i = 0; i < room; ++i) {
          ReserveOneLocked();
          std::swap(SlotLocked(count_++), items[next++]);
        }
        lk.Unlock();
        WakeReceivers();
        continue;
      }
      if (!registered) {
        // Registered without the lock: an ended context runs the callback at once.
        lk.Unlock();
        reg = ctx.OnDone([this] {
          MutexLock g(mu_);
          not_full_.NotifyAll();
        });
        registered = true;
        continue;
      }
      while (!closed_ && count_ >= capacity_ && !ctx.Ended()) not_full_.Wait(mu_);
    }
    return Error();
  }

  // Never waits. False when full or closed.
  bool TrySend(T v) {
    MutexLock lk(mu_);
    if (closed_ || count_ >= capacity_) return false;
    PushLocked(std::move(v));
    lk.Unlock();
    WakeReceivers();
    return true;
  }

  // Waits for an item. nullopt once closed and drained.
  std::optional<T> Recv() {
    MutexLock lk(mu_);
    while (!closed_ && count_ == 0) not_empty_.Wait(mu_);
    if (count_ == 0) return std::nullopt;
    T v = PopLocked();
    lk.Unlock();
    not_full_.NotifyAll();
    return v;
  }

  // Waits for an item or the end of ctx. An item already queued is returned
  // even when ctx has ended; the context's error only when nothing came.
  Result<std::optional<T>> Recv(const Context& ctx) {
    {
      MutexLock lk(mu_);
      if (count_ > 0) {
        T v = PopLocked();
        lk.Unlock();
        not_full_.NotifyAll();
        return v;
      }
      if (closed_) return std::optional<T>();
      if (ctx.Ended()) return Fail(ctx.Err());
    }
    Registration reg = ctx.OnDone([this] {
      MutexLock g(mu_);
      not_empty_.NotifyAll();
    });
    MutexLock lk(mu_);
    while (!closed_ && count_ == 0 && !ctx.Ended()) not_empty_.Wait(mu_);
    if (count_ == 0) {
      if (closed_) return std::optional<T>();
      return Fail(ctx.Err());
    }
    T v = PopLocked();
    lk.Unlock();
    not_full_.NotifyAll();
    return v;
  }

  // Never waits: Item (out filled), Empty (open, nothing queued) or Closed.
  RecvStatus TryRecv(T& out) {
    MutexLock lk(mu_);
    if (count_ == 0) return closed_ ? RecvStatus::Closed : RecvStatus::Empty;
    out = PopLocked();
    lk.Unlock();
    not_full_.NotifyAll();
    return RecvStatus::Item;
  }

  // Never waits: a copy of the oldest item, which stays queued; false when
  // nothing is queued.
  bool Peek(T& out) const {
    MutexLock lk(mu_);
    if (count_ == 0) return false;
    out = slots_[head_];
    return true;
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
    MutexLock lk(mu_);
    const std::size_t n = TakeAllLocked(out);
    lk.Unlock();
    if (n > 0) not_full_.NotifyAll();
    return n;
  }

  // Waits for an item, then takes every queued item as TryRecvAll does; 0
  // once the queue is closed and drained.
  std::size_t RecvAll(std::vector<T>& out) {
    MutexLock lk(mu_);
    while (!closed_ && count_ == 0) not_empty_.Wait(mu_);
    const std::size_t n = TakeAllLocked(out);
    lk.Unlock();
    if (n > 0) not_full_.NotifyAll();
    return n;
  }

  // Closing twice is harmless.
  void Close() {
    {
      MutexLock lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
    wakers_.NotifyAll();
  }

  bool Closed() const {
    MutexLock lk(mu_);
    return closed_;
  }
  std::size_t Size() const {
    MutexLock lk(mu_);
    return count_;
  }
  std::size_t Capacity() const { return capacity_; }

  // Ready for WaitFirst when an item is queued or the queue is closed.
  bool Ready() const override {
    MutexLock lk(mu_);
    return closed_ || count_ > 0;
  }
  void AddWaker(const std::shared_ptr<Waker>& w) const override { wakers_.Add(w); }
  void RemoveWaker(const std::shared_ptr<Waker>& w) const override { wakers_.Remove(w); }

 private:
  // The ring: the queued items are SlotLocked(0) to SlotLocked(count_ - 1);
  // the other slots hold spent values (or default ones) for SendBatch.
  T& SlotLocked(std::size_t i) QV_REQUIRES(mu_) {
    std::size_t at = head_ + i;
    if (at >= slots_.size()) at -= slots_.size();
    return slots_[at];
  }
  // Makes room for one more item. The ring grows as far as the queue is
  // used, up to its capacity: a queue that never holds more than a few
  // items keeps only a few slots.
  void ReserveOneLocked() QV_REQUIRES(mu_) {
    if (count_ < slots_.size()) return;
    const std::size_t size = std::min(capacity_, std::max<std::size_t>(4, slots_.size() * 2));
    std::vector<T> grown;
    grown.reserve(size);
    for (std::size_t i = 0; i < count_; ++i) grown.push_back(std::move(SlotLocked(i)));
    grown.resize(size);
    slots_.swap(grown);
    head_ = 0;
  }
  // The change is announced (WakeReceivers) once the mutex is let go, so
  // that a woken receiver does not find it still held.
  void PushLocked(T v) QV_REQUIRES(mu_) {
    ReserveOneLocked();
    SlotLocked(count_++) = std::move(v);
  }
  void WakeReceivers() {
    not_empty_.NotifyAll();
    wakers_.NotifyAll();
  }
  // The oldest item; the queue holds one. Senders are woken (not_full_)
  // once the mutex is let go.
  T PopLocked() QV_REQUIRES(mu_) {
    T v = std::move(slots_[head_]);
    if (++head_ == slots_.size()) head_ = 0;
    --count_;
    return v;
  }
  std::size_t TakeAllLocked(std::vector<T>& out) QV_REQUIRES(mu_) {
    const std::size_t n = count_;
    if (out.size() < n) out.resize(n);
    // The slots keep what out held: the spent values are where the next
    // items will go.
    for (std::size_t i = 0; i < n; ++i) std::swap(out[i], SlotLocked(i));
    count_ = 0;
    return n;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar not_empty_, not_full_;
  std::vector<T> slots_ QV_GUARDED_BY(mu_);
  std::size_t head_ QV_GUARDED_BY(mu_) = 0;
  std::size_t count_ QV_GUARDED_BY(mu_) = 0;
  bool closed_ QV_GUARDED_BY(mu_) = false;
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
  bool Peek(T& out) const { return q_->Peek(out); }
  std::size_t TryRecvAll(std::vector<T>& out) const { return q_->TryRecvAll(out); }
  std::size_t RecvAll(std::vector<T>& out) const { return q_->RecvAll(out); }
  const Waitable& AsWaitable() const { return *q_; }
  explicit operator bool() const { return q_ != nullptr; }

 private:
  std::shared_ptr<Queue<T>> q_;
};

}  // namespace quorvane::base
