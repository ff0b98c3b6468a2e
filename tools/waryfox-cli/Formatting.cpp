/*
 * Turns the service's answers into text for a terminal. The table builders first gather every cell
 * as a string, heading row first, and then hand the rows to one aligner, because a column's width
 * is known only once its longest cell is. Times pass through a pair of functions, one of which
 * parses text and passes the result to the other, so a time reads the same in a table and in a
 * summary line. A value that is missing or has no meaning for a row mostly becomes "-". Nothing is
 * kept between calls.
 */
#include "Formatting.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

namespace waryfox::cli {

// Takes one pass to find the widths and a second to write. With rows {"A","BB"} and {"xyz","q"}
// the first column is 3 wide, so "A" is followed by 3 - 1 + 2 = 4 blanks and "xyz" by 2. Widths
// are counted in bytes.
std::string FormatTextTable(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty()) return "";
  size_t columns = 0;
  // The longest row sets the column count, so a row longer than the header still fits inside the
  // width vector.
  for (const auto& r : rows) columns = std::max(columns, r.size());
  std::vector<size_t> width(columns, 0);
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.size(); c++) width[c] = std::max(width[c], r[c].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t c = 0; c < columns; c++) {
      const std::string cell = c < r.size() ? r[c] : "";
      line += cell;
      // The last column gets no padding; the trim below removes what empty cells at the end of a
      // row leave behind.
      if (c + 1 < columns) line += std::string(width[c] - cell.size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string ShowTime(const util::Time& t, Zone zone) {
  if (t.IsZero()) return "never";
  // The local form is rebuilt from the Unix seconds, so the offset printed is this machine's and
  // not the one the time arrived with.
  const util::Time shown =
      zone == Zone::kUtc ? t.InUTC() : util::Time::FromUnixLocal(t.unix_sec(), t.nsec());
  auto c = shown.ToCivil();
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month,
                                 c.day, c.hour, c.minute, c.second);
  if (zone == Zone::kUtc) return text + " UTC";
  const int32_t offset = shown.offset_sec();
  // The sign is taken apart before dividing, so that hours and minutes both come out positive:
  // -12600 seconds gives 210 minutes and prints "-03:30".
  const int32_t minutes = std::abs(offset) / 60;
  return text + fmt::format(" {}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string ShowTime(const std::string& rfc3339, Zone zone) {
  if (rfc3339.empty()) return "-";
  auto t = util::Time::ParseRFC3339(rfc3339);
  // Unparsable text is shown as it came, so the operator still sees what the service sent.
  if (!t.ok()) return rfc3339;
  return ShowTime(*t, zone);
}

std::string ShowDuration(util::Duration d) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Round half up to whole seconds.
  auto s = duration_cast<seconds>(d + milliseconds(500)).count();
  // The cast truncates toward zero, so a negative duration is rounded on its positive mirror: -1.6
  // s becomes 2.1, then 2, then -2, where adding 500 ms directly would give -1.
  if (d < util::Duration::zero()) s = -duration_cast<seconds>(-d + milliseconds(500)).count();
  std::string sign = s < 0 ? "-" : "";
  s = std::abs(s);
  // Rounding came before the choice of units, so 59.5 s prints "1m0s" and not "60s". The sign
  // follows the rounded value, so -0.4 s is plain "0s".
  if (s < 60) return fmt::format("{}{}s", sign, s);
  if (s < 3600) return fmt::format("{}{}m{}s", sign, s / 60, s % 60);
  return fmt::format("{}{}h{}m{}s", sign, s / 3600, (s % 3600) / 60, s % 60);
}

namespace {

std::optional<util::Time> Parsed(const std::string& rfc3339) {
  auto t = util::Time::ParseRFC3339(rfc3339);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// Whether the device's battery level is one it reported: a level other
// than 0, or an answer that came after the last request. (A device taken
// from an adapter starts with level 0 and the load time as its last answer.)
bool BatteryKnown(const DeviceRow& d) {
  if (d.battery_level != 0) return true;
  auto request = Parsed(d.last_battery_request);
  auto response = Parsed(d.last_battery_response);
  // Both times must parse, a zero request time counts as no request, and an answer at the very
  // same instant as the request does not count.
  return request && response && !request->IsZero() && request->Before(*response);
}

}  // namespace

std::string FormatDevices(const std::vector<DeviceRow>& devices, const util::Time& now, Zone zone) {
  std::vector<std::vector<std::string>> rows = {{"ADDRESS", "TECH", "STATUS", "MONITORING",
                                                 "BATTERY", "LAST CONTACT", "MIN AGO",
                                                 "ACTIVE RULES"}};
  for (const auto& d : devices) {
    std::string rules;
    for (const auto& r : d.active_rules) rules += (rules.empty() ? "" : ",") + r;
    // Mains devices have no battery level.
    std::string battery = d.power_source == "battery" && BatteryKnown(d)
                              ? std::to_string(d.battery_level) + "%"
                              : "-";
    // Against now, not the answer's own count, which is as old as the answer.
    std::string minutes_ago = "-";
    // A contact that is absent, unparsable or zero leaves "-" here, even where the LAST CONTACT
    // column says "never".
    if (auto contact = Parsed(d.last_contact); contact && !contact->IsZero()) {
      auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now.Sub(*contact)).count();
      // Minutes are truncated, so 119 seconds shows 1; a contact later than this machine's clock
      // shows 0 instead of a negative count.
      minutes_ago = std::to_string(std::max<int64_t>(minutes, 0));
    }
    rows.push_back({d.address, d.technology, d.status, d.monitoring_type, battery,
                    ShowTime(d.last_contact, zone), minutes_ago, rules.empty() ? "-" : rules});
  }
  return FormatTextTable(rows) +
         fmt::format("{} device{}\n", devices.size(), devices.size() == 1 ? "" : "s");
}

std::string FormatStatusRows(const db::DevicesStatusReport& status_rows) {
  std::vector<std::vector<std::string>> rows = {
      {"ADDRESS", "TECH", "STATUS", "POWER", "MONITORING"}};
  for (const auto& r : status_rows) {
    rows.push_back({r.Address, r.Technology, r.Status, r.PowerSource, r.MonitoringType});
  }
  return FormatTextTable(rows) +
         fmt::format("{} device{}\n", status_rows.size(), status_rows.size() == 1 ? "" : "s");
}

std::string FormatSirenReport(const systest::RifleTestReport& r, Zone zone) {
  // While a test runs, its stop time is still that of the run before.
  std::string stopped = r.Status == "running" ? "" : ", stopped " + ShowTime(r.StopTime, zone);
  std::string out = fmt::format(
      "siren test: {}, started {}{}\n"
      "sensors tested: {} ({} mains, {} battery) of {} devices; answered: {}, not answered: {}\n",
      r.Status.empty() ? "(no status)" : r.Status, ShowTime(r.StartTime, zone), stopped,
      r.TotalTestedNodes, r.TotalAcTestedNodes, r.TotalBattTestedNodes, r.TotalNodes,
      r.NumOfHealthyDev, r.NumOfUnhealthyDev);
  // The device list may be absent as well as empty; either way the summary stands alone, without a
  // bare heading row.
  if (!r.Devices || r.Devices->empty()) return out;
  std::vector<std::vector<std::string>> rows = {
      {"#", "NODE", "STATUS", "LATENCY", "SINCE PREVIOUS"}};
  for (const auto& d : *r.Devices) {
    // A positive sequence number marks a sensor that answered; for the others the number and both
    // latencies would be meaningless, so they show "-".
    bool answered = d.SeqNumber > 0;
    rows.push_back({answered ? std::to_string(d.SeqNumber) : "-", d.NodeId, d.Status,
                    answered ? fmt::format("{:.3f} s", d.ElapsedTime) : "-",
                    answered ? fmt::format("{:.3f} s", d.DeltaTime) : "-"});
  }
  return out + FormatTextTable(rows);
}

std::string FormatSirenProgress(const systest::RifleTestReport& r) {
  // The first report has its own wording, without the counts that later ones carry.
  if (r.Status == "started") return "siren test started\n";
  return fmt::format("siren test {}: {} of {} sensors answered, {:.1f} s since the start\n",
                     r.Status, r.NumOfHealthyDev, r.TotalTestedNodes, r.ElapsedTime);
}

}  // namespace waryfox::cli
