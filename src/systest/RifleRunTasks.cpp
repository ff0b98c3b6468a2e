/*
 * Runs each request on its own thread, so StartRun returns without waiting for the test. Every
 * task works on the same test instance through a raw pointer, which stays valid because the
 * destructor stops and joins the tasks before the instance goes. Ended tasks stay listed until the
 * next StartRun or Stop joins them.
 */
#include "systest/RifleRunTasks.h"

#include <atomic>

namespace waryfox::systest {

void RunRifleRequest(MduRifleTest* test, const RifleRequest& request,
                     const RifleRunTasks::Answer& answer, util::Clock* clock,
                     std::stop_token stop) {
  std::jthread periodic;
  if (request.resend_interval >= 0) {
    periodic = std::jthread([test, &answer, clock](std::stop_token periodic_stop) {
      while (clock->SleepFor(RifleRunTasks::kReportPeriod, periodic_stop)) {
        answer(test->GetTestReport(false));
      }
    });
  }
  // The periodic task ends with the run, or at once at the service stop.
  std::stop_callback stop_periodic(stop, [&periodic] { periodic.request_stop(); });
  answer(test->GetTestReport(true));
  RifleTestReport report =
      test->Run(request.global_timeout, request.no_activity_timeout, request.mode, stop);
  // Joined before the final answer, so no periodic report can follow it.
  if (periodic.joinable()) {
    periodic.request_stop();
    periodic.join();
  }
  // At a service stop the final report is dropped.
  if (!stop.stop_requested()) answer(report);
}

MduRifleTest* RifleRunTasks::GetOrCreate(db::MonDB* mdb, velmkit::Bus* bus, util::Clock* clock) {
  util::MutexLock lock(&mu_);
  // Later calls get the first instance, and their arguments are ignored.
  if (!test_) test_ = NewMduRifleTest(mdb, bus, clock);
  return test_.get();
}

MduRifleTest* RifleRunTasks::Get() {
  util::MutexLock lock(&mu_);
  return test_.get();
}

void RifleRunTasks::StartRun(MduRifleTest* test, RifleRequest request, Answer answer,
                             util::Clock* clock) {
  util::MutexLock lock(&mu_);
  if (stopped_) return;
  // Reap the tasks that have ended.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([test, request, answer = std::move(answer), clock,
                                      finished](std::stop_token stop) {
                          RunRifleRequest(test, request, answer, clock, stop);
                          // Set last, so the join of a reaped task waits only for its thread to
                          // exit.
                          finished->store(true);
                        }),
                        finished});
}

void RifleRunTasks::Stop() {
  std::list<Task> tasks;
  {
    util::MutexLock lock(&mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  // All are asked to stop before the first join, so the runs wind down together.
  for (Task& t : tasks) t.thread.request_stop();
  for (Task& t : tasks) t.thread.join();
}

}  // namespace waryfox::systest
