// FifoSlots: slots handed out in the order the places joined, a place that
// gives up leaving the line at once, and the limit of a wait.
#include "base/fifo_slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "base/timer.h"

using namespace quorvane::base;
using namespace std::chrono_literals;

namespace {

// The places in the order they were told they hold their slot (the
// signals are made on the test's thread, and raised on any).
struct ServedOrder {
  std::mutex mu;
  std::vector<int> order;
  std::vector<Registration> regs;

  // A signal that notes place i once raised.
  Signal For(int i) {
    Signal s;
    regs.push_back(s.OnRaise([this, i] {
      std::lock_guard g(mu);
      order.push_back(i);
    }));
    return s;
  }
  std::vector<int> Get() {
    std::lock_guard g(mu);
    return order;
  }
};

}  // namespace

// Each waiter runs on a thread of its own and passes its slot on as soon as
// it has it: however the threads are scheduled, the slots go in the order
// the places joined.
TEST(FifoSlots, ServesPlacesInTheOrderTheyJoined) {
  FifoSlots slots(2);
  ServedOrder served;
  constexpr int kPlaces = 40;
  std::vector<FifoSlots::PlaceRef> places;
  for (int i = 0; i < kPlaces; ++i) places.push_back(slots.Join(served.For(i)));
  EXPECT_EQ(slots.InUse(), 2u);
  EXPECT_EQ(slots.Waiting(), static_cast<std::size_t>(kPlaces - 2));
  std::vector<std::thread> waiters;
  for (int i = kPlaces - 1; i >= 2; --i) {
    waiters.emplace_back([&, i] {
      const auto& p = places[static_cast<std::size_t>(i)];
      EXPECT_EQ(slots.Await(p, Context::Background()), FifoSlots::Wait::Held);
      slots.Leave(p);
    });
  }
  slots.Leave(places[1]);
  slots.Leave(places[0]);
  for (auto& t : waiters) t.join();
  std::vector<int> want;
  for (int i = 0; i < kPlaces; ++i) want.push_back(i);
  EXPECT_EQ(served.Get(), want);
  EXPECT_EQ(slots.InUse(), 0u);
  EXPECT_EQ(slots.Waiting(), 0u);
}

TEST(FifoSlots, APlaceWhoseCallerLeavesFreesItAtOnce) {
  FifoSlots slots(1);
  ServedOrder served;
  auto holder = slots.Join(served.For(0));
  auto a = slots.Join(served.For(1));
  auto b = slots.Join(served.For(2));
  auto c = slots.Join(served.For(3));
  ASSERT_EQ(slots.Waiting(), 3u);

  auto [bCtx, leaveB] = WithCancel(Context::Background());
  std::thread bWaits([&, ctx = bCtx] { EXPECT_EQ(slots.Await(b, ctx), FifoSlots::Wait::Ended); });
  leaveB();
  bWaits.join();
  EXPECT_EQ(slots.Waiting(), 2u) << "out of the line as soon as its wait ended";

  slots.Leave(holder);
  EXPECT_EQ(slots.Await(a, Context::Background()), FifoSlots::Wait::Held);
  slots.Leave(a);
  EXPECT_EQ(slots.Await(c, Context::Background()), FifoSlots::Wait::Held);
  slots.Leave(c);
  slots.Leave(c);  // twice: harmless
  EXPECT_EQ(served.Get(), (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(slots.InUse(), 0u);
}

TEST(FifoSlots, AWaitEndsAtItsLimitCountedFromJoining) {
  FifoSlots slots(1);
  auto holder = slots.Join();
  auto p = slots.Join();
  // Part of the limit passes before the wait begins.
  Timer before(150ms);
  before.Fired().Wait();
  const auto t0 = Clock::now();
  EXPECT_EQ(slots.Await(p, Context::Background(), 300ms), FifoSlots::Wait::TimedOut);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 280ms);
  EXPECT_EQ(slots.Waiting(), 0u);
  slots.Leave(holder);
  EXPECT_EQ(slots.InUse(), 0u) << "nobody left to hand it to";
}

// A slot that comes to a caller whose context has already ended goes on to
// the next in line rather than to nobody.
TEST(FifoSlots, ASlotForACallerAlreadyGoneGoesToTheNext) {
  FifoSlots slots(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto gone = slots.Join();
  auto next = slots.Join();
  EXPECT_EQ(slots.Await(gone, ctx), FifoSlots::Wait::Ended);
  EXPECT_EQ(slots.Await(next, Context::Background(), 1s), FifoSlots::Wait::Held);
  slots.Leave(next);
  auto acquired = slots.Acquire(ctx);
  ASSERT_FALSE(acquired);
  EXPECT_TRUE(acquired.error().Is(ErrorKind::Canceled));
  EXPECT_EQ(slots.InUse(), 0u);
  EXPECT_EQ(slots.Waiting(), 0u);
}
