// Counter: a monotonically rising count for the metrics registry (a
// `_total` series). Updating it is one relaxed atomic add: no lock, no
// allocation, so hot paths may count freely.
//
// Thread-safety: safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace waryfox::metrics {

class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

}  // namespace waryfox::metrics
