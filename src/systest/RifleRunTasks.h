// RifleRunTasks: the run requests of the siren sweep test. Holds the one
// test instance (made by the first run request and kept for every later run
// and report request) and the run tasks. A run task publishes the "started"
// report, runs the test, publishes the current report every 30 s while the
// test runs (when asked for), and the final report; its periodic task ends
// with the run. Stop ends every run and task (the service stop).
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "systest/MduRifleTest.h"
#include "util/Mutex.h"

namespace waryfox::systest {

// The values of a run request.
struct RifleRequest {
  int64_t resend_interval = 0;  // 0 or more: periodic reports every 30 s
  int32_t global_timeout = 0;
  int32_t no_activity_timeout = 0;
  int32_t mode = 0;
};

class RifleRunTasks {
 public:
  static constexpr std::chrono::seconds kReportPeriod{30};
  // Publishes one report as the answer to the run request.
  using Answer = std::function<void(const RifleTestReport&)>;

  RifleRunTasks() = default;
  ~RifleRunTasks() { Stop(); }
  RifleRunTasks(const RifleRunTasks&) = delete;
  RifleRunTasks& operator=(const RifleRunTasks&) = delete;

  // The test, made on first use with the given database, bus and clock.
  MduRifleTest* GetOrCreate(db::MonDB* mdb, velmkit::Bus* bus, util::Clock* clock) EXCLUDES(mu_);
  // The test; null before the first run request.
  MduRifleTest* Get() EXCLUDES(mu_);
  // Starts a run task for the request (nothing after Stop).
  void StartRun(MduRifleTest* test, RifleRequest request, Answer answer, util::Clock* clock)
      EXCLUDES(mu_);
  // Ends every run task and waits for them.
  void Stop() EXCLUDES(mu_);

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  util::Mutex mu_;
  std::unique_ptr<MduRifleTest> test_ GUARDED_BY(mu_);
  std::list<Task> tasks_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

// The body of one run task (exposed for tests).
void RunRifleRequest(MduRifleTest* test, const RifleRequest& request,
                     const RifleRunTasks::Answer& answer, util::Clock* clock, std::stop_token stop);

}  // namespace waryfox::systest
