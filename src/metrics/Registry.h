// Registry: the process's metric families, and the text a scrape returns.
// Families are declared once, at start (a bad name, a duplicate or a
// malformed label set is refused with a Status); afterwards hot paths update
// the series they looked up, which takes no lock. Readings are values read
// at scrape time through a function (a transport's drop counter, an outbox
// depth), collectors write whole families of their own (the process_
// metrics).
//
// Thread-safety: safe from any thread. Render takes the registry's own lock,
// which no update path takes; refreshes, readings and collectors run under
// it and must not block (a refresh may take a lock held only briefly).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/Family.h"
#include "util/Mutex.h"
#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::metrics {

// The label value tuples of a family, one value per label name.
using ValueSets = std::vector<std::vector<std::string>>;

// The tuples of a family with one label: one per value.
ValueSets OneLabel(const std::vector<std::string>& values);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A counter family; its name ends in "_total".
  util::Result<Family<Counter>*> AddCounter(std::string name, std::string help,
                                            std::vector<std::string> label_names = {},
                                            ValueSets value_sets = {}) EXCLUDES(mu_);
  util::Result<Family<Gauge>*> AddGauge(std::string name, std::string help,
                                        std::vector<std::string> label_names = {},
                                        ValueSets value_sets = {}) EXCLUDES(mu_);
  // `bounds`: the buckets' upper bounds, finite and strictly increasing.
  util::Result<Family<Histogram>*> AddHistogram(std::string name, std::string help,
                                                std::vector<double> bounds,
                                                std::vector<std::string> label_names = {},
                                                ValueSets value_sets = {}) EXCLUDES(mu_);
  // One unlabelled counter ("_total") or gauge whose value `read` gives at
  // each scrape.
  util::Status AddCounterReading(std::string name, std::string help, std::function<double()> read)
      EXCLUDES(mu_);
  util::Status AddGaugeReading(std::string name, std::string help, std::function<double()> read)
      EXCLUDES(mu_);
  // Writes families of its own after the declared ones, at each scrape.
  void AddCollector(std::function<void(TextExposition&)> collect) EXCLUDES(mu_);
  // Runs before the declared families are written, at each scrape: sets
  // gauges that are counted when asked for rather than on every change.
  void AddRefresh(std::function<void()> refresh) EXCLUDES(mu_);

  // The whole exposition text.
  std::string Render() const EXCLUDES(mu_);
  // Appends it to `out` (whose capacity a caller may reuse).
  void RenderTo(std::string* out) const EXCLUDES(mu_);

 private:
  util::Status Check(const std::string& name, const std::vector<std::string>& label_names,
                     const ValueSets& value_sets) const REQUIRES(mu_);
  template <class M>
  util::Result<Family<M>*> Add(std::string name, std::string help,
                               std::vector<std::string> label_names, ValueSets value_sets,
                               std::vector<double> bounds) EXCLUDES(mu_);
  util::Status AddReading(std::string name, std::string help, const char* type,
                          std::function<double()> read) EXCLUDES(mu_);

  mutable util::Mutex mu_;
  std::vector<std::unique_ptr<FamilyBase>> families_ GUARDED_BY(mu_);
  std::vector<std::function<void(TextExposition&)>> collectors_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> refreshes_ GUARDED_BY(mu_);
};

}  // namespace waryfox::metrics
