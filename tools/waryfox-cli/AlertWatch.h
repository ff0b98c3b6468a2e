// AlertWatch: turns the stream of alert events and service status reports
// into one readable line each. An opening event is remembered under its
// "event_id" (the occurrence's correlation id); the closing event names
// that id in "event_cor_id", so its line tells how long the alert was open,
// or that it was opened before the watch started. Repeated deliveries of
// an event already shown (the bus delivers at least once) give no line.
//
// Thread-safety: not thread-safe; one reader feeds it.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "Answers.h"
#include "Formatting.h"
#include "util/Time.h"

namespace waryfox::cli {

class AlertWatch {
 public:
  // Times in the lines are shown in `zone`.
  explicit AlertWatch(Zone zone) : zone_(zone) {}

  // The line for an alert event that happened at `at`; nothing for a
  // repeated event.
  std::optional<std::string> OnAlert(const AlertEvent& alert, const util::Time& at);
  // The line for a service status report.
  std::string OnServiceStatus(const ServiceStatus& status, const util::Time& at) const;

  // Alerts seen opening and not yet closed.
  size_t OpenCount() const { return open_.size(); }

 private:
  struct Open {
    util::Time at;
  };
  Zone zone_;
  std::map<std::string, Open> open_;  // by correlation id
  // Recently closed ids, to recognise a repeated closing event; bounded.
  std::set<std::string> closed_;
  std::deque<std::string> closed_order_;
  static constexpr size_t kClosedMemory = 4096;
};

}  // namespace waryfox::cli
