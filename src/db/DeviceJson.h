// DeviceJson: the JSON forms of the device record: the one sent on the bus
// (DeviceToJSON) and, field by field, the store tool's (StoreForm.h), and
// the status report.
//
// Thread-safety: stateless functions; the writers write into the caller's
// buffer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/DeviceRecord.h"
#include "velmkit/JsonWriter.h"

namespace waryfox::db {

// Key names of the active-rule objects in a JSON form of the record.
struct ActiveRulesKeys {
  const char* rules;
  const char* name;
  const char* alerts;
  const char* alert_id;
  const char* alert_name;
};
// The JSON form sent on the bus.
inline constexpr ActiveRulesKeys kJSONRuleKeys{"rules", "name", "alerts", "id", "name"};
// The store form of the store tool.
inline constexpr ActiveRulesKeys kStoreFormRuleKeys{"Rules", "Name", "ActiveAlerts", "ID", "Name"};

// One field value in a JSON form: times as RFC 3339 with up to nine
// fractional digits in their own zone, absent references, maps and lists as
// null, map keys sorted.
nlohmann::ordered_json FieldToJSON(const std::string& v, const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(int32_t v, const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(int64_t v, const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(bool v, const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(const util::Time& v, const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(const std::optional<ActiveRules>& v,
                                   const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(const std::optional<std::map<std::string, int64_t>>& v,
                                   const ActiveRulesKeys& keys);
nlohmann::ordered_json FieldToJSON(const std::optional<std::map<std::string, std::string>>& v,
                                   const ActiveRulesKeys& keys);

// The JSON form of a record: keys in field order, PreviousStatus left out,
// times as RFC 3339 with up to nine fractional digits, absent references,
// maps and lists as null. Dump with error_handler_t::replace (or use
// DeviceToJSONText) since record texts need not be valid UTF-8.
nlohmann::ordered_json DeviceToJSON(const Device& device) REQUIRES(kRecords);
std::string DeviceToJSONText(const Device& device) REQUIRES(kRecords);
// The same text as writing DeviceToJSON's value, written straight into `w`
// without a document tree (for the device report and list answers).
void WriteDeviceJSON(velmkit::JsonWriter& w, const Device& device) REQUIRES(kRecords);
nlohmann::ordered_json DevicesStatusToJSON(const DevicesStatus& row);
// An empty report gives an empty array.
nlohmann::ordered_json DevicesStatusReportToJSON(const DevicesStatusReport& report);
// The same text as writing DevicesStatusReportToJSON's value, straight into `w`.
void WriteDevicesStatusReportJSON(velmkit::JsonWriter& w, const DevicesStatusReport& report);

}  // namespace waryfox::db
