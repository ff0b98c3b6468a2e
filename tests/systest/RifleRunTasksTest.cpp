// Run requests of the siren sweep test on the fake clock: the "started" and
// final reports, the periodic reports every 30 s that end with the run, and
// the service stop ending every run task.
#include "systest/RifleRunTasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/systest/RifleFixture.h"

namespace waryfox::systest::testing {
namespace {

using std::chrono::seconds;

class RunTaskFixture : public RifleFixture {
 protected:
  RifleRunTasks::Answer Recorder() {
    return [this](const RifleTestReport& r) {
      util::MutexLock lock(&mu_);
      answers_.push_back(r);
    };
  }
  std::vector<RifleTestReport> Answers() {
    util::MutexLock lock(&mu_);
    return answers_;
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const auto& r : Answers()) out.push_back(r.Status);
    return out;
  }
  void WaitAnswers(size_t n) {
    testsupport::Eventually([&] { return Answers().size() >= n; }, seconds(10));
    ASSERT_GE(Answers().size(), n);
  }

  util::Mutex mu_;
  std::vector<RifleTestReport> answers_ GUARDED_BY(mu_);
};

TEST_F(RunTaskFixture, NoPeriodicReportsGivesStartedAndFinal) {
  AddSensors({"3"});
  std::jthread task([&](std::stop_token stop) {
    RunRifleRequest(test_.get(), RifleRequest{-1, 100, 50, 0}, Recorder(), &clock_, stop);
  });
  Settle(1);
  clock_.Advance(seconds(45));  // longer than a report period
  ASSERT_TRUE(bus_->Report("3"));
  task.join();
  EXPECT_THAT(Statuses(), ::testing::ElementsAre("started", "done"));
  EXPECT_FALSE(Answers()[0].Devices);
  EXPECT_EQ(Answers()[0].StopTime, "");
}

TEST_F(RunTaskFixture, PeriodicReportsEndWithTheRun) {
  AddSensors({"3"});
  std::jthread task([&](std::stop_token stop) {
    RunRifleRequest(test_.get(), RifleRequest{0, 65, 100, 0}, Recorder(), &clock_, stop);
  });
  Settle(1);
  clock_.BlockUntilWaiters(3);  // run, listener, periodic task
  clock_.Advance(seconds(30));
  WaitAnswers(2);
  clock_.BlockUntilWaiters(3);
  clock_.Advance(seconds(30));
  WaitAnswers(3);
  clock_.BlockUntilWaiters(3);
  clock_.Advance(seconds(6));  // 66 s: the global time-out
  task.join();
  EXPECT_THAT(Statuses(),
              ::testing::ElementsAre("started", "running", "running", "done_global_timeout"));
  EXPECT_EQ(clock_.Waiters(), 0) << "a task outlived its run";
}

TEST_F(RunTaskFixture, StopEndsRunsAndTheirPeriodicTasks) {
  AddSensors({"3"});
  RifleRunTasks tasks;
  MduRifleTest* test = tasks.GetOrCreate(mdb_.get(), bus_.get(), &clock_);
  EXPECT_EQ(tasks.GetOrCreate(mdb_.get(), bus_.get(), &clock_), test)
      << "one test instance for every request";
  tasks.StartRun(test, RifleRequest{0, 1000, 1000, 0}, Recorder(), &clock_);
  // A second request while the first runs: "started", then the current report.
  tasks.StartRun(test, RifleRequest{0, 1000, 1000, 0}, Recorder(), &clock_);
  WaitAnswers(3);
  tasks.Stop();
  EXPECT_EQ(clock_.Waiters(), 0);
  auto statuses = Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "started"), 2);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "running"), 1);
  EXPECT_EQ(statuses.size(), 3u) << "no final report after the service stop";
  EXPECT_EQ(test->Status(), "done_global_timeout");
  tasks.StartRun(test, RifleRequest{-1, 1, 1, 0}, Recorder(), &clock_);
  EXPECT_EQ(Answers().size(), 3u) << "no run after the stop";
}

}  // namespace
}  // namespace waryfox::systest::testing
