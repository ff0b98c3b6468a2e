// Histogram: counts observations into fixed buckets (upper bounds, in base
// units such as seconds) and keeps their sum. Observe is a short scan of the
// bounds and two relaxed atomic adds: no lock, no allocation. A reader sees
// the buckets cumulated, with the count equal to the +Inf bucket.
//
// Thread-safety: safe from any thread; the bounds never change.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/Time.h"

namespace waryfox::metrics {

class Histogram {
 public:
  // `bounds`: strictly increasing, finite; they outlive the histogram.
  explicit Histogram(const std::vector<double>* bounds)
      : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds->size() + 1]) {
    for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
  }
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Counts `v` in the first bucket whose bound is >= v. NaN is ignored.
  void Observe(double v) {
    if (std::isnan(v)) return;
    size_t i = 0;
    while (i < bounds_->size() && v > (*bounds_)[i]) ++i;
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
  }
  // Observes a duration in seconds.
  void ObserveDuration(util::Duration d) { Observe(std::chrono::duration<double>(d).count()); }

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (== count)
    double sum = 0;
  };
  Snapshot Read() const {
    Snapshot s;
    s.cumulative.reserve(bounds_->size() + 1);
    uint64_t total = 0;
    for (size_t i = 0; i <= bounds_->size(); ++i) {
      total += counts_[i].load(std::memory_order_relaxed);
      s.cumulative.push_back(total);
    }
    s.sum = sum_.load(std::memory_order_relaxed);
    return s;
  }
  const std::vector<double>& bounds() const { return *bounds_; }

 private:
  const std::vector<double>* const bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

}  // namespace waryfox::metrics
