// Gauge: a value that goes up and down (a count of devices, a queue depth,
// a flag 0/1, a timestamp in seconds). Set and Add are single atomic
// operations: no lock, no allocation.
//
// Thread-safety: safe from any thread.
#pragma once

#include <atomic>

namespace waryfox::metrics {

class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double d) { value_.fetch_add(d, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

}  // namespace waryfox::metrics
