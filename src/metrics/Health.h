// Health: the named checks behind the health endpoint (every loop alive,
// the bus connected, ...). A check returns the lines saying what is wrong,
// none when its part is healthy. The report is "ok" when every check passes,
// otherwise one line "<check>: <problem>" per problem. The checks are also
// exposed as the gauge waryfox_health_check_ok{check="..."}.
//
// Checks are registered at start; they run on the thread asking for the
// report and must not block (read atomics or a loop's liveness record, never
// a lock a monitoring loop holds for long).
//
// Thread-safety: safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "metrics/TextExposition.h"
#include "util/Liveness.h"
#include "util/Mutex.h"

namespace waryfox::metrics {

class Health {
 public:
  using Check = std::function<std::vector<std::string>()>;

  struct Report {
    bool healthy = true;
    // "ok\n", or one line per problem.
    std::string text;
  };

  Health() = default;
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  void Add(std::string name, Check check) EXCLUDES(mu_);
  // A check that fails with `problem` while `ok` returns false.
  void AddCondition(std::string name, std::function<bool()> ok, std::string problem) EXCLUDES(mu_);
  // A check of every loop registered with `liveness`: one problem line per
  // stuck loop. The loops are also exposed one by one, as the gauge
  // waryfox_loop_alive{loop="..."}.
  void AddLoops(std::string name, util::Liveness* liveness) EXCLUDES(mu_);

  Report Evaluate() const EXCLUDES(mu_);
  // The gauge family waryfox_health_check_ok, one series per check.
  void WriteMetrics(TextExposition& out) const EXCLUDES(mu_);

 private:
  struct Entry {
    std::string name;
    Check check;
  };
  std::vector<Entry> Entries() const EXCLUDES(mu_);

  mutable util::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::vector<util::Liveness*> loops_ GUARDED_BY(mu_);
};

}  // namespace waryfox::metrics
