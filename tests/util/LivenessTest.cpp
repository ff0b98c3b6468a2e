#include "util/Liveness.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "util/FakeClock.h"

namespace waryfox::util {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr Duration kBusyLimit = minutes(2);
constexpr Duration kGrace = seconds(30);

std::vector<std::string> StuckNames(Liveness& liveness) {
  std::vector<std::string> names;
  for (const auto& s : liveness.StuckLoops()) names.push_back(s.loop);
  return names;
}

class LivenessTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  Liveness liveness_{&clock_, kBusyLimit, kGrace};
};

// A busy loop lives for the busy limit after its last beat; a wait lives
// until its end plus the grace; the first instant past either is stuck.
TEST_F(LivenessTest, BusyAndWaitingLoopsLiveExactlyUntilTheirTime) {
  Liveness::Loop loop(&liveness_, "checking loop");
  clock_.Advance(kBusyLimit);
  EXPECT_TRUE(liveness_.StuckLoops().empty());
  clock_.Advance(seconds(1));
  auto stuck = liveness_.StuckLoops();
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0].loop, "checking loop");
  EXPECT_EQ(stuck[0].overdue, seconds(1));

  Liveness::Beat();  // progress again
  EXPECT_TRUE(liveness_.StuckLoops().empty());
  {
    Liveness::Waiting wait(clock_.Monotonic() + hours(12));
    clock_.Advance(hours(12) + kGrace);
    EXPECT_TRUE(liveness_.StuckLoops().empty());
    clock_.Advance(nanoseconds(1));
    EXPECT_EQ(StuckNames(liveness_), std::vector<std::string>{"checking loop"});
  }
  // The end of the wait is progress: busy from now.
  EXPECT_TRUE(liveness_.StuckLoops().empty());
  clock_.Advance(kBusyLimit + seconds(1));
  EXPECT_EQ(StuckNames(liveness_), std::vector<std::string>{"checking loop"});
}

TEST_F(LivenessTest, AWaitWithoutAnEndKeepsTheLoopAlive) {
  Liveness::Loop loop(&liveness_, "message listener");
  Liveness::Waiting idle(Duration::max());
  clock_.Advance(hours(24 * 365));
  EXPECT_TRUE(liveness_.StuckLoops().empty());
}

// Only registered, running loops count: an ended loop and a thread that
// never registered (its beats and waits do nothing) are not looked at.
TEST_F(LivenessTest, OnlyRunningRegisteredLoopsCount) {
  std::jthread ended([&] { Liveness::Loop loop(&liveness_, "ended loop"); });
  ended.join();
  std::jthread stranger([&] {
    Liveness::Beat();
    Liveness::Waiting wait(clock_.Monotonic() + seconds(1));
  });
  stranger.join();
  Liveness::Loop unwatched(nullptr, "not watched");
  Liveness::Beat();
  std::atomic<bool> registered{false};
  std::jthread running([&](std::stop_token stop) {
    Liveness::Loop loop(&liveness_, "report loop");
    registered = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!registered) std::this_thread::yield();
  clock_.Advance(kBusyLimit + seconds(1));
  EXPECT_EQ(StuckNames(liveness_), std::vector<std::string>{"report loop"});
  running.request_stop();
  running.join();
  EXPECT_TRUE(liveness_.StuckLoops().empty());
}

}  // namespace
}  // namespace waryfox::util
