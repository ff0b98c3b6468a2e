// OpenAlertSeries: one series per open alert in the scrape,
// waryfox_alert_open{alert,technology,address,rule} 1 and, when its
// opening was seen by this process, waryfox_alert_opened_timestamp_seconds
// with the same labels. The rules tell it of each alert they open and
// close; the census hands it the alerts the records hold (Reconcile), which
// brings in the alerts loaded from the store and drops those that left
// with their device. So its size is that of the open alerts, never that of
// the devices. A scrape reads it under its own lock, never the record lock.
//
// Thread-safety: safe from any thread; every call takes a short lock of
// its own and never waits for anything else.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metrics/TextExposition.h"
#include "util/Mutex.h"

namespace waryfox::metrics {

// An open alert as its series names it, with the correlation id that
// tells two openings apart.
struct OpenAlert {
  std::string id;  // the correlation id the alert was opened with
  std::string alert;
  std::string technology;
  std::string address;
  std::string rule;  // the rule that opened it
};

class OpenAlertSeries {
 public:
  // An alert opened at `opened_unix_seconds`.
  void Opened(OpenAlert alert, double opened_unix_seconds) EXCLUDES(mu_);
  // The alert with that correlation id closed (nothing when unknown).
  void Closed(const std::string& id) EXCLUDES(mu_);
  // `open` is every alert open now: the others are dropped, the known ones
  // keep their opening time, the new ones have none (opened before this
  // process saw them). The caller keeps alerts from opening or closing
  // until this returns (the engine calls it under the record lock).
  void Reconcile(std::vector<OpenAlert> open) EXCLUDES(mu_);

  // The two families (their HELP and TYPE lines even without alerts). Two
  // alerts under the same labels make one series, with the earlier time.
  void Write(TextExposition& out) const EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  struct Entry {
    OpenAlert alert;
    std::optional<double> opened;
  };

  mutable util::Mutex mu_;
  std::map<std::string, Entry> by_id_ GUARDED_BY(mu_);
};

}  // namespace waryfox::metrics
