#include "metrics/Health.h"

#include <algorithm>

#include "util/Time.h"

namespace waryfox::metrics {

void Health::Add(std::string name, Check check) {
  util::MutexLock lock(&mu_);
  entries_.push_back(Entry{std::move(name), std::move(check)});
}

void Health::AddCondition(std::string name, std::function<bool()> ok, std::string problem) {
  Add(std::move(name), [ok = std::move(ok), problem = std::move(problem)] {
    return ok() ? std::vector<std::string>{} : std::vector<std::string>{problem};
  });
}

void Health::AddLoops(std::string name, util::Liveness* liveness) {
  {
    util::MutexLock lock(&mu_);
    loops_.push_back(liveness);
  }
  Add(std::move(name), [liveness] {
    std::vector<std::string> problems;
    for (const util::Liveness::Stuck& s : liveness->StuckLoops()) {
      problems.push_back("loop " + s.loop + " stuck for " + util::FormatDuration(s.overdue));
    }
    return problems;
  });
}

std::vector<Health::Entry> Health::Entries() const {
  // A copy, so the checks run without the registration lock.
  util::MutexLock lock(&mu_);
  return entries_;
}

Health::Report Health::Evaluate() const {
  Report report;
  for (const Entry& e : Entries()) {
    for (const std::string& problem : e.check()) {
      report.healthy = false;
      report.text += e.name + ": " + problem + "\n";
    }
  }
  if (report.healthy) report.text = "ok\n";
  return report;
}

void Health::WriteMetrics(TextExposition& out) const {
  static constexpr const char* kName = "waryfox_health_check_ok";
  out.Header(kName, "Whether a health check passes (1) or fails (0).", "gauge");
  for (const Entry& e : Entries()) {
    out.BeginSample(kName);
    out.Label("check", e.name);
    out.EndSample(static_cast<uint64_t>(e.check().empty() ? 1 : 0));
  }
  std::vector<util::Liveness*> loops;
  {
    util::MutexLock lock(&mu_);
    loops = loops_;
  }
  if (loops.empty()) return;
  static constexpr const char* kLoop = "waryfox_loop_alive";
  out.Header(kLoop, "Whether a working loop is alive (1) or stuck (0).", "gauge");
  for (util::Liveness* liveness : loops) {
    std::vector<util::Liveness::Stuck> stuck = liveness->StuckLoops();
    for (const std::string& loop : liveness->Loops()) {
      bool alive = std::none_of(stuck.begin(), stuck.end(),
                                [&](const util::Liveness::Stuck& s) { return s.loop == loop; });
      out.BeginSample(kLoop);
      out.Label("loop", loop);
      out.EndSample(static_cast<uint64_t>(alive ? 1 : 0));
    }
  }
}

}  // namespace waryfox::metrics
