/*
 * Turns device records and status rows into JSON along two parallel paths. One builds an
 * ordered_json tree through the FieldToJSON overloads; the other sends the same members straight
 * to a JsonWriter through the WriteField overloads. Both visit a record with ForEachDeviceField,
 * so the field list sets the key order and each member's type picks the overload. The two paths
 * have to give the same text, so a change to one form needs the same change in the other.
 */
#include "db/DeviceJson.h"

namespace waryfox::db {

using Json = nlohmann::ordered_json;

// The scalar overloads take the keys only to share one signature, so the generic visitor in
// DeviceToJSON can call FieldToJSON for a field of any listed type.
Json FieldToJSON(const std::string& v, const ActiveRulesKeys&) { return v; }
Json FieldToJSON(int32_t v, const ActiveRulesKeys&) { return v; }
Json FieldToJSON(int64_t v, const ActiveRulesKeys&) { return v; }
Json FieldToJSON(bool v, const ActiveRulesKeys&) { return v; }
Json FieldToJSON(const util::Time& v, const ActiveRulesKeys&) { return v.FormatRFC3339Nano(); }

// Absence is kept apart from emptiness at each level: no ActiveRules gives null, ActiveRules
// without Rules gives {"rules":null} with the bus keys, and an empty Rules map gives {"rules":{}}.
// Alerts follow the same pattern with null and [].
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
    // A null key marks a field this form omits; the test has to come before the key is used as an
    // index.
    if (key != nullptr) j[key] = FieldToJSON(value, kJSONRuleKeys);
  });
  return j;
}

std::string DeviceToJSONText(const Device& device) {
  // Indent -1 gives one compact line; replace puts U+FFFD where a text has invalid UTF-8, while
  // the default handler would throw.
  return DeviceToJSON(device).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

void WriteField(velmkit::JsonWriter& w, const std::string& v) { w.String(v); }
void WriteField(velmkit::JsonWriter& w, int32_t v) { w.Int(v); }
void WriteField(velmkit::JsonWriter& w, int64_t v) { w.Int(v); }
void WriteField(velmkit::JsonWriter& w, bool v) { w.Bool(v); }
void WriteField(velmkit::JsonWriter& w, const util::Time& v) { w.String(v.FormatRFC3339Nano()); }

void WriteField(velmkit::JsonWriter& w, const std::optional<ActiveRules>& v) {
  if (!v) return w.Null();
  const ActiveRulesKeys& keys = kJSONRuleKeys;
  w.BeginObject();
  w.Key(keys.rules);
  if (!v->Rules) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [name, rule] : *v->Rules) {
      w.Key(name);
      w.BeginObject();
      w.Member(keys.name, rule.Name);
      w.Key(keys.alerts);
      if (rule.ActiveAlerts) {
        w.BeginArray();
        for (const auto& a : *rule.ActiveAlerts) {
          w.BeginObject();
          w.Member(keys.alert_id, a.ID);
          w.Member(keys.alert_name, a.Name);
          w.EndObject();
        }
        w.EndArray();
      } else {
        w.Null();
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

// This also matches an optional ActiveRules, but the non-template overload above is preferred for
// that type, so only the parameter maps come here.
template <typename Map>
void WriteField(velmkit::JsonWriter& w, const std::optional<Map>& map) {
  if (!map) return w.Null();
  w.BeginObject();
  for (const auto& [key, value] : *map) w.Member(key, value);  // std::map: sorted keys
  w.EndObject();
}

}  // namespace

void WriteDeviceJSON(velmkit::JsonWriter& w, const Device& device) {
  w.BeginObject();
  ForEachDeviceField(device, [&](const char*, const char* key, const auto& value) {
    // Leaves the lambda for this one field; the walk goes on with the next.
    if (key == nullptr) return;
    w.Key(key);
    WriteField(w, value);
  });
  w.EndObject();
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

namespace waryfox::db {

// Repeats the keys and order of DevicesStatusToJSON by hand; edit both together.
void WriteDevicesStatusReportJSON(velmkit::JsonWriter& w, const DevicesStatusReport& report) {
  w.BeginArray();
  for (const auto& row : report) {
    w.BeginObject();
    w.Member("address", row.Address);
    w.Member("status", row.Status);
    w.Member("tech", row.Technology);
    w.Member("power_source", row.PowerSource);
    w.Member("monitoring_type", row.MonitoringType);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace waryfox::db
