// The watchdog keep-alive over loops that wait on the clock as the core's
// loops do, on a FakeClock: long normal waits keep the pings coming, a loop
// blocked inside its work stops them until it moves again.
#include "app/WatchdogPinger.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "util/FakeClock.h"
#include "util/Mutex.h"
#include "util/WatchedClock.h"

namespace waryfox::app {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class RecordingNotifier : public ServiceNotifier {
 public:
  void Notify(const std::string& state) override {
    util::MutexLock lock(&mu_);
    states_.push_back(state);
  }
  std::vector<std::string> Take() {
    util::MutexLock lock(&mu_);
    return std::exchange(states_, {});
  }

 private:
  util::Mutex mu_;
  std::vector<std::string> states_ GUARDED_BY(mu_);
};

class WatchdogPingerTest : public ::testing::Test {
 protected:
  static constexpr util::Duration kPeriod = seconds(30);
  static constexpr util::Duration kPass = seconds(10);
  static constexpr util::Duration kReport = minutes(60);

  // The loops, waiting on the clock as the core's do. The checking loop
  // makes a pass every 10 s; when `block_` is set its next pass hangs on a
  // lock the test holds (as a pass would on a lock never released). The
  // report loop waits an hour after each report.
  void StartLoops() {
    checking_ = std::jthread([this](std::stop_token stop) {
      util::Liveness::Loop loop(&liveness_, "device checking loop");
      while (clock_.SleepFor(kPass, stop)) {
        if (block_.exchange(false)) {
          blocked_ = true;
          std::lock_guard<std::mutex> hang(held_);
        }
        passes_++;
      }
    });
    report_ = std::jthread([this](std::stop_token stop) {
      util::Liveness::Loop loop(&liveness_, "device report loop");
      while (clock_.SleepFor(kReport, stop)) reports_++;
    });
    fake_.BlockUntilWaiters(2);
  }

  // One keep-alive period later: the simulated time moves on pass by pass,
  // each loop that woke is back in its wait (the checking loop only when
  // `checking_runs`, else once it hangs), then the keep-alive decision. Returns what was sent.
  std::vector<std::string> NextPeriod(bool checking_runs = true) {
    for (util::Duration step = util::Duration::zero(); step < kPeriod; step += kPass) {
      fake_.Advance(kPass);
      elapsed_ += kPass;
      if (checking_runs) expected_passes_++;
      while (passes_ < expected_passes_ || reports_ < elapsed_ / kReport ||
             (!checking_runs && !blocked_))
        std::this_thread::yield();
      fake_.BlockUntilWaiters(checking_runs ? 2 : 1);
    }
    (void)pinger_.Tick();
    return notifier_.Take();
  }

  util::FakeClock fake_;
  util::WatchedClock clock_{&fake_};
  util::Liveness liveness_{&fake_, minutes(2), seconds(30)};
  RecordingNotifier notifier_;
  WatchdogPinger pinger_{&notifier_, &liveness_, &fake_, kPeriod};

  std::mutex held_;
  std::atomic<bool> block_{false}, blocked_{false};
  std::atomic<int> passes_{0}, reports_{0};
  int expected_passes_ = 0;
  util::Duration elapsed_{0};
  std::jthread checking_, report_;
};

TEST_F(WatchdogPingerTest, LongWaitsKeepPingingAStuckLoopStopsItUntilItMovesAgain) {
  testsupport::LogCapture log(log::Logger::Get());
  const std::vector<std::string> kPing{"WATCHDOG=1"};
  StartLoops();

  // Two hours of normal work: a keep-alive every period.
  for (int i = 0; i < 240; i++) ASSERT_EQ(NextPeriod(), kPing) << "period " << i;

  // The checking loop hangs in its next pass: still alive for the busy
  // limit (2 minutes from its last progress), then no more keep-alive.
  std::unique_lock<std::mutex> hold(held_);
  block_ = true;
  int pinged = 0;
  for (int i = 0; i < 5; i++) pinged += NextPeriod(/*checking_runs=*/false) == kPing;
  EXPECT_EQ(pinged, 4);  // 20, 50, 80 and 110 s into the hang, not 140 s
  for (int i = 0; i < 20; i++) EXPECT_TRUE(NextPeriod(false).empty()) << "period " << i;
  EXPECT_EQ(log.Count("Watchdog: the device checking loop is stuck"), 1);
  EXPECT_EQ(log.Count("device report loop is stuck"), 0);

  // It moves again: the keep-alive resumes.
  hold.unlock();
  while (passes_ < expected_passes_ + 1) std::this_thread::yield();
  expected_passes_++;
  fake_.BlockUntilWaiters(2);
  EXPECT_EQ(NextPeriod(), kPing);
  EXPECT_EQ(log.Count("Watchdog: every loop is alive again"), 1);
}

}  // namespace
}  // namespace waryfox::app
