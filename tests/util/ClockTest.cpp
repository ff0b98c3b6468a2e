/*
 * Checks that sleeps and ticks follow simulated time and end early on a stop request. The waiting
 * call runs in its own thread. With a FakeClock, BlockUntilWaiters comes before Advance, or the
 * wait could start only after the jump and never end.
 */
#include "util/Clock.h"

#include <thread>

#include <gtest/gtest.h>

#include "util/FakeClock.h"
#include "util/Ticker.h"

namespace waryfox::util {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ClockTest, FakeSleepEndsWhenSimulatedTimeArrives) {
  FakeClock clock;
  Time start = clock.Now();
  std::jthread t([&] { EXPECT_TRUE(clock.SleepFor(seconds(60))); });
  clock.BlockUntilWaiters(1);
  clock.Advance(seconds(59));
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(seconds(1));
  t.join();
  EXPECT_EQ(clock.Now().Sub(start), seconds(60));
}

TEST(ClockTest, SleepReturnsFalseOnStop) {
  for (Clock* clock : {static_cast<Clock*>(Clock::System()), static_cast<Clock*>(new FakeClock)}) {
    std::stop_source stop;
    std::jthread t([&] { EXPECT_FALSE(clock->SleepFor(seconds(3600), stop.get_token())); });
    // A real pause, as this loop also runs on the system clock. A stop before the sleep begins
    // must give false too.
    std::this_thread::sleep_for(milliseconds(5));
    stop.request_stop();
    t.join();
    if (clock != Clock::System()) delete clock;
  }
}

TEST(ClockTest, TickerKeepsAtMostOnePendingTick) {
  FakeClock clock;
  Ticker ticker(&clock, seconds(10));
  std::jthread t([&] { EXPECT_TRUE(ticker.Wait()); });
  clock.BlockUntilWaiters(1);
  clock.Advance(seconds(10));
  t.join();
  // Three periods pass unobserved: one tick is waiting, not three.
  clock.Advance(seconds(35));
  // The clock is at 45 s; the ticks of 20, 30 and 40 s have become one.
  EXPECT_TRUE(ticker.Wait());
  std::jthread t2([&] { EXPECT_TRUE(ticker.Wait()); });
  clock.BlockUntilWaiters(1);
  // The next tick is on the original grid: t=50s.
  clock.Advance(seconds(4));
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(seconds(1));
  t2.join();

  std::stop_source stop;
  std::jthread t3([&] { EXPECT_FALSE(ticker.Wait(stop.get_token())); });
  clock.BlockUntilWaiters(1);
  // t3 is joined first at the end of the scope, while ticker and clock still exist.
  stop.request_stop();
}

}  // namespace
}  // namespace waryfox::util
