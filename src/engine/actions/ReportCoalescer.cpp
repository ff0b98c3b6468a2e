/*
 * Runs the report callback on one thread, started by the first request and driven by flags under
 * mu_. Request sets pending_ and signals; Loop waits for that, sleeps out the rest of the gap,
 * swaps pending_ for building_ and calls run_ with the lock released, so requesters are not held
 * up by a long report.
 */
#include "engine/actions/ReportCoalescer.h"

namespace waryfox::engine::actions {

void ReportCoalescer::Request() {
  util::MutexLock lock(&mu_);
  if (stopped_ || pending_ || building_) return;
  pending_ = true;
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  cv_.SignalAll();
}

void ReportCoalescer::Stop() {
  std::jthread task;
  {
    util::MutexLock lock(&mu_);
    stopped_ = true;
    // Moved out so that the join happens without mu_, which Loop needs in order to finish; joining
    // under the lock could deadlock.
    task = std::move(thread_);
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
}

void ReportCoalescer::Loop(std::stop_token stop) {
  for (;;) {
    util::Duration wait = util::Duration::zero();
    {
      util::MutexLock lock(&mu_);
      if (!cv_.Wait(&mu_, stop,
                    [this] {
                      mu_.AssertHeld();
                      return pending_;
                    }) ||
          stop.stop_requested()) {
        return;
      }
      // With a gap of 60 s and a last end at 100 s, a request at 130 s waits 30 s; a zero or
      // negative result runs at once.
      if (last_end_) wait = *last_end_ + min_gap_ - clock_->Monotonic();
    }
    // Requests made meanwhile find pending_ set and join this run.
    if (wait > util::Duration::zero() && !clock_->SleepFor(wait, stop)) return;
    {
      util::MutexLock lock(&mu_);
      pending_ = false;
      building_ = true;
    }
    run_();
    util::MutexLock lock(&mu_);
    building_ = false;
    last_end_ = clock_->Monotonic();
    ++finished_;
  }
}

uint64_t ReportCoalescer::finished() const {
  util::MutexLock lock(&mu_);
  return finished_;
}

}  // namespace waryfox::engine::actions
