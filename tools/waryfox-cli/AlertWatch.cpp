/*
 * Formats alert and service status events as fixed-column lines and pairs a closing alert with its
 * opening to work out how long it was open. OnAlert moves an id from open_ to closed_, so an id is
 * never in both, while OnServiceStatus touches no state. closed_order_ holds the ids of closed_
 * oldest first, for dropping the oldest.
 */
#include "AlertWatch.h"

#include <fmt/format.h>

#include "Formatting.h"

namespace waryfox::cli {
namespace {

std::string Line(const util::Time& at, Zone zone, const std::string& what,
                 const std::string& device, const std::string& name, const std::string& text) {
  std::string line = fmt::format("{}  {:<6}  {:<12}  {}", ShowTime(at, zone), what,
                                 device.empty() ? "-" : device, name);
  if (!text.empty()) line += "  " + text;
  return line;
}

}  // namespace

std::optional<std::string> AlertWatch::OnAlert(const AlertEvent& alert, const util::Time& at) {
  if (alert.state == "open") {
    // An opening event without an id cannot be paired; show it all the same.
    if (!alert.event_id.empty()) {
      // An id in closed_ is skipped too, so an opening delivered after its own close does not stay
      // in open_ for good.
      if (open_.count(alert.event_id) > 0 || closed_.count(alert.event_id) > 0) return std::nullopt;
      open_[alert.event_id] = Open{at};
    }
    return Line(at, zone_, "OPEN", alert.device, alert.name, alert.text);
  }
  std::string how;
  auto it = open_.find(alert.event_cor_id);
  if (!alert.event_cor_id.empty() && it != open_.end()) {
    how = "open for " + ShowDuration(at.Sub(it->second.at));
    open_.erase(it);
  } else if (!alert.event_cor_id.empty() && closed_.count(alert.event_cor_id) > 0) {
    return std::nullopt;
  } else {
    how = "open before watch started";
  }
  if (!alert.event_cor_id.empty()) {
    closed_.insert(alert.event_cor_id);
    closed_order_.push_back(alert.event_cor_id);
    // The 4097th id pushes out the oldest one; a close repeated after that is shown again, as open
    // before the watch started.
    if (closed_order_.size() > kClosedMemory) {
      closed_.erase(closed_order_.front());
      closed_order_.pop_front();
    }
  }
  return Line(at, zone_, "CLOSED", alert.device, alert.name, how);
}

std::string AlertWatch::OnServiceStatus(const ServiceStatus& status, const util::Time& at) const {
  std::string text = status.status;
  if (!status.error.empty()) text += ": " + status.error;
  return Line(at, zone_, "STATUS", status.service, "service status", text);
}

}  // namespace waryfox::cli
