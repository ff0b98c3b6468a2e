/*
 * Runs one job at a time on its own thread, with running_ as the busy flag that the thread itself
 * clears once the job returns.
 */
#include "engine/actions/ResyncTask.h"

namespace waryfox::engine::actions {

bool ResyncTask::TryStart(std::function<void(std::stop_token)> job) {
  util::MutexLock lock(&mu_);
  if (stopped_ || running_.load()) return false;
  // running_ is already false, so the old thread has only its exit left and this join under mu_ is
  // brief.
  if (thread_.joinable()) thread_.join();  // the previous job has ended
  running_.store(true);
  thread_ = std::jthread([this, job = std::move(job)](std::stop_token stop) {
    job(stop);
    running_.store(false);
  });
  return true;
}

void ResyncTask::Stop() {
  std::jthread running;
  {
    util::MutexLock lock(&mu_);
    stopped_ = true;
    running = std::move(thread_);
  }
  if (running.joinable()) {
    running.request_stop();
    running.join();
  }
}

}  // namespace waryfox::engine::actions
