// Formatting: the readable forms of the service's answers: aligned text
// tables (devices, status rows, siren sweep test records), progress lines
// and times shown the way an operator reads them.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "Answers.h"
#include "util/Time.h"

namespace waryfox::cli {

// Columns separated by two blanks, padded to the widest cell; the first row
// is the header. Rows shorter than the header are padded with empty cells.
std::string FormatTextTable(const std::vector<std::vector<std::string>>& rows);

// How times are shown: in this machine's local zone, with its offset, or in
// UTC (--utc).
enum class Zone { kLocal, kUtc };

// "YYYY-MM-DD hh:mm:ss +hh:mm" in the local zone, "YYYY-MM-DD hh:mm:ss UTC"
// in UTC; "never" for the zero time.
std::string ShowTime(const util::Time& t, Zone zone);
// The same for an RFC 3339 text; "-" for an empty text, the text itself
// when it does not parse.
std::string ShowTime(const std::string& rfc3339, Zone zone);
// A duration rounded to whole seconds ("0s", "2m5s", "1h0m3s").
std::string ShowDuration(util::Duration d);

// The devices table; MIN AGO counts the whole minutes from the last contact
// to `now`.
std::string FormatDevices(const std::vector<DeviceRow>& devices, const util::Time& now, Zone zone);
std::string FormatStatusRows(const db::DevicesStatusReport& rows);
// The summary lines and the table of sensors ordered as the service sent
// them (by answer order).
std::string FormatSirenReport(const systest::RifleTestReport& report, Zone zone);
// One line for a report that arrives while the test runs.
std::string FormatSirenProgress(const systest::RifleTestReport& report);

}  // namespace waryfox::cli
