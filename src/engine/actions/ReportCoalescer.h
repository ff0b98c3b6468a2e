// ReportCoalescer: runs a report on a task of its own for requests that may
// come in floods (the cloud bridge's site syncs). A request made while a run
// waits or is being built joins that run, and a run starts no sooner than
// `min_gap` after the previous one ended, so a flood of requests gives one
// run at once and at most one more per gap. The caller never waits. Stop
// ends the task (a run in hand is finished first) and refuses later
// requests.
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

#include "util/Clock.h"
#include "util/Mutex.h"
#include "util/Time.h"

namespace waryfox::engine::actions {

class ReportCoalescer {
 public:
  ReportCoalescer(util::Clock* clock, util::Duration min_gap, std::function<void()> run)
      : clock_(clock), min_gap_(min_gap), run_(std::move(run)) {}
  ~ReportCoalescer() { Stop(); }
  ReportCoalescer(const ReportCoalescer&) = delete;
  ReportCoalescer& operator=(const ReportCoalescer&) = delete;

  // Asks for a run; the first request starts the task.
  void Request() EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);
  // Runs completed so far.
  uint64_t finished() const EXCLUDES(mu_);

 private:
  void Loop(std::stop_token stop) EXCLUDES(mu_);

  util::Clock* const clock_;
  const util::Duration min_gap_;
  const std::function<void()> run_;

  mutable util::Mutex mu_;
  util::CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;   // a run is asked for and waits
  bool building_ GUARDED_BY(mu_) = false;  // a run is in hand
  bool stopped_ GUARDED_BY(mu_) = false;
  std::optional<util::Duration> last_end_ GUARDED_BY(mu_);  // Monotonic()
  uint64_t finished_ GUARDED_BY(mu_) = 0;
  std::jthread thread_ GUARDED_BY(mu_);
};

}  // namespace waryfox::engine::actions
