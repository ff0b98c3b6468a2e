#include "db/DeviceJson.h"

namespace waryfox::db {

using Json = nlohmann::ordered_json;

Json FieldToJSON(const std::string& v, const ActiveRulesKeys&) { return v; }
Json FieldToJSON(int32_t v, const ActiveRulesKeys&) { return v; }
Json FieldToJSON(int64_t v, const ActiveRulesKeys&) { return v; }
Json FieldToJSON(bool v, const ActiveRulesKeys&) { return v; }
Json FieldToJSON(const util::Time& v, const ActiveRulesKeys&) { return v.FormatRFC3339Nano(); }

Json FieldToJSON(const std::optional<ActiveRules>& v, const ActiveRulesKeys& keys) {
  if (!v) return nullptr;
  Json out = Json::object();
  if (!v->Rules) {
    out[keys.rules] = nullptr;
    return out;
  }
  Json map = Json::object();
  for (const auto& [name, rule] : *v->Rules) {
    Json r = Json::object();
    r[keys.name] = rule.Name;
    if (rule.ActiveAlerts) {
      Json alerts = Json::array();
      for (const auto& a : *rule.ActiveAlerts) {
        Json alert = Json::object();
        alert[keys.alert_id] = a.ID;
        alert[keys.alert_name] = a.Name;
        alerts.push_back(std::move(alert));
      }
      r[keys.alerts] = std::move(alerts);
    } else {
      r[keys.alerts] = nullptr;
    }
    map[name] = std::move(r);
  }
  out[keys.rules] = std::move(map);
  return out;
}

namespace {
template <typename Map>
Json MapJSON(const std::optional<Map>& map) {
  if (!map) return nullptr;
  Json out = Json::object();
  for (const auto& [key, value] : *map) out[key] = value;  // std::map: sorted keys
  return out;
}
}  // namespace

Json FieldToJSON(const std::optional<std::map<std::string, int64_t>>& v, const ActiveRulesKeys&) {
  return MapJSON(v);
}
Json FieldToJSON(const std::optional<std::map<std::string, std::string>>& v,
                 const ActiveRulesKeys&) {
  return MapJSON(v);
}

Json DeviceToJSON(const Device& d) {
  Json j = Json::object();
  ForEachDeviceField(d, [&](const char*, const char* key, const auto& value) {
    if (key != nullptr) j[key] = FieldToJSON(value, kJSONRuleKeys);
  });
  return j;
}

std::string DeviceToJSONText(const Device& device) {
  return DeviceToJSON(device).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Json DevicesStatusToJSON(const DevicesStatus& row) {
  Json j = Json::object();
  j["address"] = row.Address;
  j["status"] = row.Status;
  j["tech"] = row.Technology;
  j["power_source"] = row.PowerSource;
  j["monitoring_type"] = row.MonitoringType;
  return j;
}

Json DevicesStatusReportToJSON(const DevicesStatusReport& report) {
  Json out = Json::array();
  for (const auto& row : report) out.push_back(DevicesStatusToJSON(row));
  return out;
}

}  // namespace waryfox::db
