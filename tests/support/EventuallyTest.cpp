#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace waryfox::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(EventuallyTest, HoldsOnceAnotherThreadMakesItSo) {
  std::atomic<bool> set{false};
  std::atomic<int> checks{0};
  std::jthread setter([&] {
    while (checks < 3) std::this_thread::yield();  // set only after it has looked thrice
    set = true;
  });
  EXPECT_TRUE(Eventually(
      [&] {
        ++checks;
        return set.load();
      },
      10s));
  EXPECT_GE(checks, 3);
  // A condition that holds already is not waited for, nor checked twice.
  checks = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        ++checks;
        return true;
      },
      10s));
  EXPECT_EQ(checks, 1);
}

TEST(EventuallyTest, TimeOutIsFalseAndNamesWhatWasAwaited) {
  const auto start = std::chrono::steady_clock::now();
  ::testing::AssertionResult r = Eventually([] { return false; }, 50ms, "the broker's greeting");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);  // it waited the whole time
  EXPECT_FALSE(r);
  EXPECT_EQ(std::string(r.message()), "still not so after 50 ms: the broker's greeting");
}

}  // namespace
}  // namespace waryfox::testsupport
