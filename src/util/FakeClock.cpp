#include "util/FakeClock.h"

#include <chrono>

namespace waryfox::util {

FakeClock::FakeClock(Time start) : start_(start) {}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return start_.Add(elapsed_);
}

Duration FakeClock::Monotonic() {
  std::lock_guard lock(mu_);
  return elapsed_;
}

bool FakeClock::SleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  Duration deadline = elapsed_ + d;
  waiters_++;
  cv_.notify_all();
  cv_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
  waiters_--;
  return !stop.stop_requested();
}

bool FakeClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                          Duration deadline, std::stop_token stop,
                          const std::function<bool()>& pred) {
  {
    std::lock_guard g(mu_);
    waiters_++;
    cv_.notify_all();
  }
  bool result = pred();
  // The caller's condition variable is not ours to notify on Advance, so the
  // simulated deadline is polled in short real steps.
  while (!result && !stop.stop_requested() && Monotonic() < deadline) {
    cv.wait_for(lock, stop, std::chrono::milliseconds(1), pred);
    result = pred();
  }
  {
    std::lock_guard g(mu_);
    waiters_--;
  }
  return result;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
  cv_.notify_all();
}

void FakeClock::SetNow(Time t) {
  std::lock_guard lock(mu_);
  start_ = t.Add(-elapsed_);
}

int FakeClock::Waiters() {
  std::lock_guard lock(mu_);
  return waiters_;
}

void FakeClock::BlockUntilWaiters(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waiters_ >= n; });
}

}  // namespace waryfox::util
