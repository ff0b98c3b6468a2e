// ResyncTask: runs the resynchronisation with the adapters on a task of its
// own, one at a time, so that the message listener goes straight on. A
// request made while one runs is refused (the caller logs and drops it).
// Stop ends the running one (its waits and exchanges end at the stop) and
// refuses every later request.
//
// Thread-safety: safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

#include "util/Mutex.h"

namespace waryfox::engine::actions {

class ResyncTask {
 public:
  ResyncTask() = default;
  ~ResyncTask() { Stop(); }
  ResyncTask(const ResyncTask&) = delete;
  ResyncTask& operator=(const ResyncTask&) = delete;

  // Starts job on a new task; false (nothing started) while one runs or
  // after Stop.
  bool TryStart(std::function<void(std::stop_token)> job) EXCLUDES(mu_);
  // Asks the running job to stop and waits until it ended.
  void Stop() EXCLUDES(mu_);
  bool running() const { return running_.load(); }

 private:
  util::Mutex mu_;
  std::jthread thread_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::atomic<bool> running_{false};
};

}  // namespace waryfox::engine::actions
