/*
 * Tracks each registered loop by one slot holding the time until which it counts as alive. Loop
 * makes its slot the thread's current_slot, which Beat and Waiting then update without taking mu_;
 * StuckLoops walks the registered slots under mu_ and compares those times with the clock.
 */
#include "util/Liveness.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace waryfox::util {

struct LivenessSlot {
  Liveness* owner;
  std::string name;
  // Monotonic() reading (nanoseconds) until which the loop counts as alive.
  std::atomic<int64_t> alive_until{0};
};

namespace {

thread_local LivenessSlot* current_slot = nullptr;

// a + b, kept at Duration::max() instead of overflowing.
Duration SaturatedAdd(Duration a, Duration b) {
  // Comparing against max() - b avoids the overflow itself; b must not be negative.
  if (a > Duration::max() - b) return Duration::max();
  return a + b;
}

}  // namespace

Liveness::Liveness(Clock* clock, Duration busy_limit, Duration wait_grace)
    : clock_(clock), busy_limit_(busy_limit), wait_grace_(wait_grace) {}

void Liveness::Add(LivenessSlot* slot) {
  MutexLock lock(&mu_);
  slots_.push_back(slot);
}

void Liveness::Remove(LivenessSlot* slot) {
  MutexLock lock(&mu_);
  slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
}

Liveness::Loop::Loop(Liveness* liveness, std::string name) {
  if (liveness == nullptr) return;
  slot_.reset(new LivenessSlot{liveness, std::move(name)});
  outer_ = current_slot;
  current_slot = slot_.get();
  // Beat runs before Add because alive_until starts at 0, which StuckLoops could otherwise report
  // as long overdue.
  Beat();
  liveness->Add(slot_.get());
}

Liveness::Loop::~Loop() {
  if (slot_ == nullptr) return;
  // Unregistering comes first, as slots_ holds raw pointers and slot_ is freed after this body.
  slot_->owner->Remove(slot_.get());
  current_slot = outer_;
}

void Liveness::Beat() {
  LivenessSlot* slot = current_slot;
  if (slot == nullptr) return;
  Liveness* l = slot->owner;
  Duration until = SaturatedAdd(l->clock_->Monotonic(), l->busy_limit_);
  slot->alive_until.store(until.count(), std::memory_order_relaxed);
}

Liveness::Waiting::Waiting(Duration deadline) {
  LivenessSlot* slot = current_slot;
  if (slot == nullptr) return;
  // A deadline of Duration::max() stays at max(), so an endless wait doesn't become overdue.
  Duration until = SaturatedAdd(deadline, slot->owner->wait_grace_);
  slot->alive_until.store(until.count(), std::memory_order_relaxed);
}

Liveness::Waiting::~Waiting() { Beat(); }

std::vector<Liveness::Stuck> Liveness::StuckLoops() {
  const Duration now = clock_->Monotonic();
  std::vector<Stuck> stuck;
  MutexLock lock(&mu_);
  for (const LivenessSlot* slot : slots_) {
    Duration until(slot->alive_until.load(std::memory_order_relaxed));
    // With until at 100 and now at 130, the loop is 30 overdue; equality still counts as alive.
    if (until < now) stuck.push_back(Stuck{slot->name, now - until});
  }
  return stuck;
}

std::vector<std::string> Liveness::Loops() {
  MutexLock lock(&mu_);
  std::vector<std::string> names;
  for (const LivenessSlot* slot : slots_) names.push_back(slot->name);
  return names;
}

}  // namespace waryfox::util
