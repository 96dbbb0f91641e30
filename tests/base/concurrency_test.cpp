// Context, signal, timer, queue and WaitFirst, including under concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/cond_var.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/timer.h"

using namespace quorvane::base;
using namespace std::chrono_literals;

TEST(Error, WrapKeepsChainInspectable) {
  Error root = Error::New("port must be > 0, got 0");
  Error e = Error::Wrap("load config", Error::Wrap("validating config", root));
  EXPECT_EQ(e.message(), "load config: validating config: port must be > 0, got 0");
  EXPECT_EQ(e.Unwrap().message(), "validating config: port must be > 0, got 0");
  EXPECT_FALSE(e.Is(ErrorKind::Canceled));
  Error c = Error::Wrapf("run command: ", Error::Exit("exit status 3", 3), " (stderr: boom)");
  EXPECT_EQ(c.message(), "run command: exit status 3 (stderr: boom)");
  EXPECT_TRUE(c.Is(ErrorKind::Exit));
  EXPECT_EQ(c.ExitCode(), 3);
  EXPECT_FALSE(Error::Wrap("x", Error()));
  EXPECT_TRUE(Error::Wrap("start acp", CanceledError()).Is(ErrorKind::Canceled));
}

TEST(Context, CancelEndsChildrenWithReason) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_FALSE(child.Ended());
  EXPECT_FALSE(child.Err());
  std::atomic<int> calls{0};
  Registration reg = child.OnDone([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_TRUE(child.Ended());
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_TRUE(child.Err().Is(ErrorKind::Canceled));
  EXPECT_EQ(calls.load(), 1);
  // A callback added after the end runs at once.
  Registration late = child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, DeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ScopedCancel release(cancel);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ctx.Done().Wait();
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::DeadlineExceeded));
  // A child with a later deadline inherits the earlier one.
  auto [p, pc] = WithTimeout(Context::Background(), 1h);
  auto [c, cc] = WithTimeout(p, 2h);
  EXPECT_EQ(c.Deadline(), p.Deadline());
  pc();
  EXPECT_TRUE(c.Err().Is(ErrorKind::Canceled));
  cc();
}

TEST(Context, ChildCancelDoesNotEndParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 100; ++i) {
    auto [child, cc] = WithCancel(parent);
    cc();
    EXPECT_TRUE(child.Ended());
  }
  EXPECT_FALSE(parent.Ended());
  cancel();
}

TEST(CondVar, HandOffsBackAndForthAreNeverLost) {
  // Two threads hand a turn to each other: a lost wake-up leaves both asleep.
  Mutex mu;
  CondVar turn;
  int next = 0;  // whose turn: 0 or 1
  constexpr int kRounds = 20000;
  auto player = [&](int me) {
    for (int i = 0; i < kRounds; ++i) {
      MutexLock lk(mu);
      while (next != me) turn.Wait(mu);
      next = 1 - me;
      lk.Unlock();
      turn.NotifyAll();
    }
  };
  std::thread other(player, 1);
  player(0);
  other.join();
  EXPECT_EQ(next, 0);
}

TEST(CondVar, NotifyAllWakesEveryWaiterAndANotifyBeforeTheWaitIsNotNeeded) {
  Mutex mu;
  CondVar cv;
  bool open = false;
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      MutexLock lk(mu);
      while (!open) cv.Wait(mu);
      through.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(through.load(), 0);
  {
    MutexLock g(mu);
    open = true;
  }
  cv.NotifyAll();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(through.load(), 8);
  // The condition already holds: no wait, whatever was notified before.
  MutexLock lk(mu);
  while (!open) cv.Wait(mu);
}

TEST(Queue, ClosedQueueYieldsWhatItHoldsFirst) {
  Queue<int> q(2);
  EXPECT_TRUE(q.Send(1));
  EXPECT_TRUE(q.Send(2));
  EXPECT_FALSE(q.TrySend(3));
  q.Close();
  EXPECT_FALSE(q.Send(4));
  int v = 0;
  EXPECT_EQ(q.TryRecv(v), RecvStatus::Item);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.Recv(), 2);
  EXPECT_EQ(q.Recv(), std::nullopt);
  EXPECT_EQ(q.TryRecv(v), RecvStatus::Closed);
}

TEST(Queue, TryRecvAllTakesEverythingQueuedAndWakesEverySender) {
  Queue<int> q(2);
  std::vector<int> got = {0};
  // Nothing queued: nothing taken, and what the vector holds stays.
  EXPECT_EQ(q.TryRecvAll(got), 0u);
  EXPECT_EQ(got, (std::vector<int>{0}));
  ASSERT_TRUE(q.Send(1));
  ASSERT_TRUE(q.Send(2));
  // Two senders wait for room; taking both items must let both go on.
  auto ctx = Context::Background();
  std::thread s3([&] { EXPECT_FALSE(q.Send(ctx, 3)); });
  std::thread s4([&] { EXPECT_FALSE(q.Send(ctx, 4)); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(q.TryRecvAll(got), 2u);
  s3.join();
  s4.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  q.Close();
  // What a closed queue still holds comes out; then nothing.
  EXPECT_EQ(q.RecvAll(got), 2u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0] + got[1], 7);
  EXPECT_EQ(q.TryRecvAll(got), 0u);
  EXPECT_EQ(q.RecvAll(got), 0u);
  EXPECT_EQ(q.Recv(), std::nullopt);
}

TEST(Queue, RecvAllWaitsForTheFirstItemThenTakesAllThere) {
  Queue<int> q(8);
  std::vector<int> got;
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    std::vector<int> batch = {1, 2, 3};
    EXPECT_FALSE(q.SendBatch(Context::Background(), batch, 3));
  });
  const std::size_t first = q.RecvAll(got);
  EXPECT_GE(first, 1u);
  got.resize(first);
  sender.join();
  std::vector<int> rest;
  rest.resize(q.TryRecvAll(rest));
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Queue, SpentValuesGoBackToTheSenderWithTheirStorage) {
  // Longer than any string kept inside the object: their storage is on the heap.
  auto text = [](char c) { return std::string(100, c); };
  Queue<std::string> q(4);
  const auto ctx = Context::Background();
  std::vector<std::string> sending = {text('a'), text('b'), text('x')};
  // Only the first two are sent; the third stays as it was.
  ASSERT_FALSE(q.SendBatch(ctx, sending, 2));
  EXPECT_EQ(sending, (std::vector<std::string>{"", "", text('x')}));

  std::vector<std::string> got = {text('1'), text('2'), text('3')};
  const char* spent0 = got[0].data();
  const char* spent1 = got[1].data();
  // The items take the first places; the value past them stays.
  ASSERT_EQ(q.TryRecvAll(got), 2u);
  EXPECT_EQ(got, (std::vector<std::string>{text('a'), text('b'), text('3')}));

  // The next batch, refilled in place, comes back holding the values the
  // receiver gave back, in their order, with the same storage.
  sending[0].assign(text('c'));
  sending[1].assign(text('d'));
  ASSERT_FALSE(q.SendBatch(ctx, sending, 2));
  EXPECT_EQ(sending[0], text('1'));
  EXPECT_EQ(sending[1], text('2'));
  EXPECT_EQ(sending[0].data(), spent0);
  EXPECT_EQ(sending[1].data(), spent1);
  EXPECT_EQ(q.RecvAll(got), 2u);
  EXPECT_EQ(got, (std::vector<std::string>{text('c'), text('d'), text('3')}));

  // A single send and receive between batches keep the order.
  ASSERT_TRUE(q.TrySend("single"));
  sending[0] = "after";
  ASSERT_FALSE(q.SendBatch(ctx, sending, 1));
  EXPECT_EQ(q.Recv(), "single");
  EXPECT_EQ(q.Recv(), "after");
}

TEST(Queue, TryRecvOnOpenEmptyQueueDoesNotWait) {
  Queue<int> q(1);
  int v;
  EXPECT_EQ(q.TryRecv(v), RecvStatus::Empty);
}

TEST(Queue, SendAndRecvGiveUpWhenContextEnds) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  Error e = q.Send(ctx, 2);  // full: waits until the cancel
  t.join();
  EXPECT_TRUE(e.Is(ErrorKind::Canceled));
  EXPECT_EQ(q.Size(), 1u);

  Queue<int> empty(1);
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), 20ms);
  auto r = empty.Recv(ctx2);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::DeadlineExceeded));
  cancel2();
  // An ended context refuses a send even when there is room.
  Queue<int> roomy(4);
  EXPECT_TRUE(roomy.Send(ctx, 1).Is(ErrorKind::Canceled));
}

TEST(Queue, ManyProducersOneConsumer) {
  Queue<int> q(8);
  constexpr int kProducers = 8, kEach = 2000;
  std::vector<std::thread> producers;
  auto ctx = Context::Background();
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_FALSE(q.Send(ctx, p * kEach + i));
    });
  }
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    q.Close();
  });
  long long sum = 0;
  int n = 0;
  while (auto v = q.Recv()) {
    sum += *v;
    ++n;
  }
  closer.join();
  EXPECT_EQ(n, kProducers * kEach);
  long long total = static_cast<long long>(kProducers) * kEach;
  EXPECT_EQ(sum, total * (total - 1) / 2);
}

TEST(WaitFirst, ReturnsTheEventThatHappened) {
  Signal sig;
  Queue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Timer timer(10s);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    q.Send(7);
  });
  EXPECT_EQ(WaitFirst({&sig, &q, &ctx, &timer}), 1u);
  t.join();
  std::thread t2([&] {
    std::this_thread::sleep_for(10ms);
    sig.Raise();
  });
  Queue<int> q2(1);
  EXPECT_EQ(WaitFirst({&q2, &ctx, &sig}), 2u);
  t2.join();
  Timer quick(5ms);
  EXPECT_EQ(WaitFirst({&q2, &ctx, &quick}), 2u);
  EXPECT_FALSE(quick.Stop());
  EXPECT_TRUE(timer.Stop());
  cancel();
  EXPECT_EQ(WaitFirst({&q2, &ctx}), 1u);
}

TEST(Signal, RaisedOnceWakesAllWaiters) {
  Signal s;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      s.Wait();
      ++woke;
    });
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 8);
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(Signal, RegistrationDestroyedWhileRaisingWaitsForCallback) {
  for (int i = 0; i < 200; ++i) {
    Signal s;
    std::atomic<bool> inside{false}, done{false};
    Registration reg = s.OnRaise([&] {
      inside = true;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      done = true;
    });
    std::thread t([&] { s.Raise(); });
    while (!inside && !s.Raised()) std::this_thread::yield();
    reg.Reset();
    // After Reset the callback has either finished or never started.
    EXPECT_EQ(inside.load(), done.load());
    t.join();
  }
}

TEST(Context, EndedParentsAndPastDeadlines) {
  // A child of an ended context ends at once with the parent's reason.
  auto [p, pc] = WithCancel(Context::Background());
  pc();
  auto [c, cc] = WithCancel(p);
  EXPECT_TRUE(c.Ended());
  EXPECT_TRUE(c.Err().Is(ErrorKind::Canceled));
  // A deadline already past ends the context.
  auto [late, lc] = WithDeadline(Context::Background(), Clock::now() - 1s);
  late.Done().Wait();
  EXPECT_TRUE(late.Err().Is(ErrorKind::DeadlineExceeded));
  // The child of a parent that reaches its deadline reports the deadline.
  auto [dp, dpc] = WithTimeout(Context::Background(), 10ms);
  auto [dc, dcc] = WithCancel(dp);
  dc.Done().Wait();
  EXPECT_EQ(dc.Err().message(), "context deadline exceeded");
  cc();
  lc();
  dpc();
  dcc();
}

TEST(Queue, ClosedQueueAndEndedContextEdges) {
  Queue<int> q(2);
  q.Close();
  EXPECT_EQ(q.Send(Context::Background(), 1).message(), "send on closed queue");
  // An item already queued is taken even when the context has ended.
  Queue<int> held(2);
  ASSERT_TRUE(held.Send(5));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = held.Recv(ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
  auto none = held.Recv(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrorKind::Canceled));
}

TEST(WaitFirst, NullEntriesAreIgnored) {
  Signal s;
  s.Raise();
  EXPECT_EQ(WaitFirst({nullptr, &s}), 1u);
}

TEST(Queue, SendBatchKeepsTheBoundAndGivesUpLikeSend) {
  enum class Stop { None, Cancel, Close };
  struct Case {
    const char* name;
    std::size_t capacity;
    int items;
    int take;  // items the receiver takes before the stop
    Stop stop;
    std::string want_err;
  };
  const Case cases[] = {
      {"all fit at once", 8, 5, 5, Stop::None, ""},
      {"more than the room: waits and goes on", 2, 7, 7, Stop::None, ""},
      {"context ends while waiting: the rest stays with the sender", 2, 6, 3, Stop::Cancel,
       "context canceled"},
      {"queue closed while waiting", 2, 6, 1, Stop::Close, "send on closed queue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue<int> q(c.capacity);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::vector<int> items;
    for (int i = 0; i < c.items; ++i) items.push_back(i);
    Error err;
    std::thread sender([&, ctx = ctx] { err = q.SendBatch(ctx, items, items.size()); });
    std::vector<int> got;
    while (static_cast<int>(got.size()) < c.take) {
      auto v = q.Recv();
      ASSERT_TRUE(v);
      got.push_back(*v);
      // Never more queued than the capacity, whatever the batch.
      EXPECT_LE(q.Size(), c.capacity);
    }
    // take + capacity < items: the sender cannot have finished yet.
    if (c.stop == Stop::Cancel) cancel();
    if (c.stop == Stop::Close) q.Close();
    sender.join();
    EXPECT_EQ(err ? err.message() : "", c.want_err);
    EXPECT_EQ(items.size(), static_cast<std::size_t>(c.items));
    q.Close();
    std::vector<int> rest;
    rest.resize(q.TryRecvAll(rest));
    got.insert(got.end(), rest.begin(), rest.end());
    // What came is the batch's beginning, in order: all of it, or on a stop
    // what was taken and at most a queue's worth more; what did not go is
    // still the sender's.
    const auto want = static_cast<std::size_t>(c.stop == Stop::None ? c.items : c.take);
    EXPECT_GE(got.size(), want);
    EXPECT_LE(got.size(), c.stop == Stop::None ? want : want + c.capacity);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
    for (std::size_t i = got.size(); i < items.size(); ++i) {
      EXPECT_EQ(items[i], static_cast<int>(i));
    }
    cancel();
  }
  // An ended context refuses a batch even with room, as Send does.
  Queue<int> roomy(4);
  auto [ended, end] = WithCancel(Context::Background());
  end();
  std::vector<int> one{1};
  EXPECT_TRUE(roomy.SendBatch(ended, one, 1).Is(ErrorKind::Canceled));
  EXPECT_EQ(roomy.Size(), 0u);
  EXPECT_EQ(one, (std::vector<int>{1}));
}

TEST(Queue, BatchesFromManySendersKeepTheirOrder) {
  // Each sender's items keep their order; nothing is lost or doubled while
  // receivers take single items and whole batches at the same time, and
  // spent values travel back to the senders. A capacity that is not a power
  // of two makes the ring wrap at odd places.
  Queue<std::string> q(5);
  constexpr int kSenders = 4, kBatches = 300, kBatch = 7;
  auto ctx = Context::Background();
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      int next = 0;
      std::vector<std::string> batch(kBatch);
      for (int b = 0; b < kBatches; ++b) {
        for (std::string& item : batch) item = std::to_string(s * 1'000'000 + next++);
        ASSERT_FALSE(q.SendBatch(ctx, batch, batch.size()));
      }
    });
  }
  std::thread closer([&] {
    for (auto& t : senders) t.join();
    q.Close();
  });
  std::vector<int> last(kSenders, -1);
  int n = 0;
  std::vector<std::string> taken;
  for (bool whole = false;; whole = !whole) {
    std::size_t count = 0;
    if (whole) {
      count = q.TryRecvAll(taken);
      if (count == 0 && q.Closed() && q.Size() == 0) break;
      EXPECT_LE(count, q.Capacity());
    } else if (auto v = q.Recv()) {
      taken.assign(1, *v);
      count = 1;
    } else {
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const int v = std::stoi(taken[i]);
      const int s = v / 1'000'000;
      EXPECT_EQ(v % 1'000'000, last[static_cast<std::size_t>(s)] + 1);
      last[static_cast<std::size_t>(s)] = v % 1'000'000;
      ++n;
    }
  }
  closer.join();
  EXPECT_EQ(n, kSenders * kBatches * kBatch);
}
