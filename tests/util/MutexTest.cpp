/*
 * Checks the two ways out of a condition variable wait: the predicate turns true, or a stop is
 * requested while it stays false.
 */
#include "util/Mutex.h"

#include <thread>

#include <gtest/gtest.h>

namespace waryfox::util {
namespace {

TEST(MutexTest, CondVarWaitsForThePredicateOrStop) {
  Mutex mu;
  CondVar cv;
  int value = 0;
  std::jthread waiter([&] {
    MutexLock lock(&mu);
    EXPECT_TRUE(
        cv.Wait(&mu, std::stop_token(), [&]() NO_THREAD_SAFETY_ANALYSIS { return value == 2; }));
    EXPECT_EQ(value, 2);
  });
  for (int i = 1; i <= 2; i++) {
    MutexLock lock(&mu);
    // Value 1 may wake the waiter with its predicate still false; it must then go on waiting until
    // 2.
    value = i;
    cv.SignalAll();
  }
  waiter.join();

  std::stop_source stop;
  std::jthread stopped([&] {
    MutexLock lock(&mu);
    EXPECT_FALSE(cv.Wait(&mu, stop.get_token(), [] { return false; }));
  });
  stop.request_stop();
  stopped.join();
  // The mutex is free again after both waits.
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

}  // namespace
}  // namespace waryfox::util
