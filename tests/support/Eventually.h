// Eventually: waits, really, for a condition that another thread or process
// brings about, by checking it again and again until it holds or the
// time-out has passed: the checks are 100 us apart at first, then ever
// further, 10 ms at most. For tests of processes, brokers and real threads;
// a test on a FakeClock moves its clock instead.
//
// It hides no failure: on time-out the answer is false and says what was
// awaited and for how long, and the caller asserts on it (or on the condition
// itself right after):
//   ASSERT_TRUE(Eventually([&] { return log.Count("x") > 0; }, 10s, "a line x"))
//       << log.Lines().size() << " lines";
//
// Thread-safety: the condition is checked on the calling thread only; it must
// itself be safe to read while the other side runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

namespace waryfox::testsupport {

// The longest pause between two checks of Eventually.
inline constexpr std::chrono::microseconds kEventuallyMaxPause{10000};

// True as soon as `condition()` is; false once `timeout` has passed without
// it, with a message that names `what`.
template <typename Condition>
::testing::AssertionResult Eventually(Condition&& condition, std::chrono::milliseconds timeout,
                                      std::string_view what = "the condition") {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::microseconds pause{100};
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure()
             << "still not so after " << timeout.count() << " ms: " << what;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kEventuallyMaxPause);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace waryfox::testsupport
