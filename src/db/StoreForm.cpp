#include "db/StoreForm.h"

#include <functional>
#include <limits>
#include <string>
#include <utility>

namespace waryfox::db {

namespace {

using Json = nlohmann::ordered_json;
using util::Status;

Json Time(const util::Time& t) { return t.FormatRFC3339Nano(); }

Json Rules(const std::optional<ActiveRules>& rules) {
  if (!rules) return nullptr;
  Json out = Json::object();
  if (!rules->Rules) {
    out["Rules"] = nullptr;
    return out;
  }
  Json map = Json::object();
  for (const auto& [name, rule] : *rules->Rules) {
    Json r = Json::object();
    r["Name"] = rule.Name;
    if (rule.ActiveAlerts) {
      Json alerts = Json::array();
      for (const auto& a : *rule.ActiveAlerts)
        alerts.push_back(Json{{"ID", a.ID}, {"Name", a.Name}});
      r["ActiveAlerts"] = std::move(alerts);
    } else {
      r["ActiveAlerts"] = nullptr;
    }
    map[name] = std::move(r);
  }
  out["Rules"] = std::move(map);
  return out;
}

template <typename Map>
Json MapJSON(const std::optional<Map>& map) {
  if (!map) return nullptr;
  Json out = Json::object();
  for (const auto& [k, v] : *map) out[k] = v;
  return out;
}

// Reading.

Status Bad(const std::string& key, const std::string& what) {
  return Status::Error("field " + key + ": " + what);
}

Status ReadText(const nlohmann::json& v, const std::string& key, std::string* out) {
  if (!v.is_string()) return Bad(key, "expected a string");
  *out = v.get<std::string>();
  return Status::OK();
}

template <typename Int>
Status ReadInt(const nlohmann::json& v, const std::string& key, Int* out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return Bad(key, "out of range");
    *out = static_cast<Int>(u);
    return Status::OK();
  }
  if (!v.is_number_integer()) return Bad(key, "expected an integer");
  int64_t i = v.get<int64_t>();
  if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
    return Bad(key, "out of range");
  }
  *out = static_cast<Int>(i);
  return Status::OK();
}

Status ReadBool(const nlohmann::json& v, const std::string& key, bool* out) {
  if (!v.is_boolean()) return Bad(key, "expected true or false");
  *out = v.get<bool>();
  return Status::OK();
}

Status ReadTime(const nlohmann::json& v, const std::string& key, util::Time* out) {
  if (!v.is_string()) return Bad(key, "expected an RFC 3339 time text");
  auto t = util::Time::ParseRFC3339(v.get<std::string>());
  if (!t.ok()) return Status::Wrap("field " + key, t.status());
  *out = *t;
  return Status::OK();
}

Status ReadAlerts(const nlohmann::json& v, const std::string& key,
                  std::optional<std::vector<ActiveAlert>>* out) {
  if (v.is_null()) {
    out->reset();
    return Status::OK();
  }
  if (!v.is_array()) return Bad(key, "expected a list or null");
  out->emplace();
  for (const auto& a : v) {
    if (!a.is_object()) return Bad(key, "expected alert objects");
    ActiveAlert alert;
    for (const auto& [k, item] : a.items()) {
      Status s = k == "ID"     ? ReadText(item, key + ".ID", &alert.ID)
                 : k == "Name" ? ReadText(item, key + ".Name", &alert.Name)
                               : Bad(key + "." + k, "unknown field");
      if (!s.ok()) return s;
    }
    (*out)->push_back(std::move(alert));
  }
  return Status::OK();
}

Status ReadRules(const nlohmann::json& v, std::optional<ActiveRules>* out) {
  if (v.is_null()) {
    out->reset();
    return Status::OK();
  }
  if (!v.is_object()) return Bad("ActiveRules", "expected an object or null");
  out->emplace();
  for (const auto& [k, rules] : v.items()) {
    if (k != "Rules") return Bad("ActiveRules." + k, "unknown field");
    if (rules.is_null()) continue;
    if (!rules.is_object()) return Bad("ActiveRules.Rules", "expected an object or null");
    auto& map = (*out)->Rules.emplace();
    for (const auto& [name, r] : rules.items()) {
      std::string where = "ActiveRules.Rules." + name;
      if (!r.is_object()) return Bad(where, "expected an object");
      ActiveRule rule;
      for (const auto& [rk, rv] : r.items()) {
        Status s = rk == "Name" ? ReadText(rv, where + ".Name", &rule.Name)
                   : rk == "ActiveAlerts"
                       ? ReadAlerts(rv, where + ".ActiveAlerts", &rule.ActiveAlerts)
                       : Bad(where + "." + rk, "unknown field");
        if (!s.ok()) return s;
      }
      map[name] = std::move(rule);
    }
  }
  return Status::OK();
}

template <typename Value, typename ReadFn>
Status ReadMap(const nlohmann::json& v, const std::string& key,
               std::optional<std::map<std::string, Value>>* out, ReadFn read) {
  if (v.is_null()) {
    out->reset();
    return Status::OK();
  }
  if (!v.is_object()) return Bad(key, "expected an object or null");
  auto& map = out->emplace();
  for (const auto& [k, item] : v.items()) {
    Value value{};
    Status s = read(item, key + "." + k, &value);
    if (!s.ok()) return s;
    map[k] = std::move(value);
  }
  return Status::OK();
}

}  // namespace

Json DeviceToStoreForm(const Device& d) {
  Json j = Json::object();
  j["ID"] = d.ID;
  j["Name"] = d.Name;
  j["DeviceType"] = d.DeviceType;
  j["NexDeviceID"] = d.NexDeviceID;
  j["Technology"] = d.Technology;
  j["Address"] = d.Address;
  j["Description"] = d.Description;
  j["PowerSource"] = d.PowerSource;
  j["ProductHash"] = d.ProductHash;
  j["WakeupInterval"] = d.WakeupInterval;
  j["PreviousStatus"] = d.PreviousStatus;
  j["Status"] = d.Status;
  j["MonOpStatus"] = d.MonOpStatus;
  j["MonitoringType"] = d.MonitoringType;
  j["TimeSinceLastContact"] = d.TimeSinceLastContact;
  j["LastContact"] = Time(d.LastContact);
  j["LastWakeup"] = Time(d.LastWakeup);
  j["LastFailure"] = Time(d.LastFailure);
  j["LastRecovery"] = Time(d.LastRecovery);
  j["LastPing"] = Time(d.LastPing);
  j["LastPingResponse"] = Time(d.LastPingResponse);
  j["LastBatteryRequest"] = Time(d.LastBatteryRequest);
  j["LastBatteryResponse"] = Time(d.LastBatteryResponse);
  j["BatteryLevel"] = d.BatteryLevel;
  j["LastNotify"] = Time(d.LastNotify);
  j["IsCoverRemoved"] = d.IsCoverRemoved;
  j["LastTemperActive"] = Time(d.LastTemperActive);
  j["HavePowerOutage"] = d.HavePowerOutage;
  j["LastPowerOutage"] = Time(d.LastPowerOutage);
  j["ActiveRules"] = Rules(d.ActiveRules);
  j["DeleteDevice"] = d.DeleteDevice;
  j["PingAttempt"] = d.PingAttempt;
  j["BatteryReportAttempt"] = d.BatteryReportAttempt;
  j["HealthIndex"] = d.HealthIndex;
  j["IsDirty"] = d.IsDirty;
  j["NumParams"] = MapJSON(d.NumParams);
  j["StrParams"] = MapJSON(d.StrParams);
  return j;
}

util::Result<Device> DeviceFromStoreForm(const nlohmann::json& json) {
  if (!json.is_object()) return Status::Error("a device record must be a JSON object");
  Device d;
  for (const auto& [key, v] : json.items()) {
    Status s;
    // Text fields.
    static const std::map<std::string, std::string Device::*> kTexts = {
        {"Name", &Device::Name},
        {"DeviceType", &Device::DeviceType},
        {"NexDeviceID", &Device::NexDeviceID},
        {"Technology", &Device::Technology},
        {"Address", &Device::Address},
        {"Description", &Device::Description},
        {"PowerSource", &Device::PowerSource},
        {"ProductHash", &Device::ProductHash},
        {"PreviousStatus", &Device::PreviousStatus},
        {"Status", &Device::Status},
        {"MonOpStatus", &Device::MonOpStatus},
        {"MonitoringType", &Device::MonitoringType},
    };
    static const std::map<std::string, int32_t Device::*> kInt32s = {
        {"ID", &Device::ID},
        {"WakeupInterval", &Device::WakeupInterval},
        {"PingAttempt", &Device::PingAttempt},
        {"BatteryReportAttempt", &Device::BatteryReportAttempt},
        {"HealthIndex", &Device::HealthIndex},
    };
    static const std::map<std::string, int64_t Device::*> kInt64s = {
        {"TimeSinceLastContact", &Device::TimeSinceLastContact},
        {"BatteryLevel", &Device::BatteryLevel},
    };
    static const std::map<std::string, bool Device::*> kBools = {
        {"IsCoverRemoved", &Device::IsCoverRemoved},
        {"HavePowerOutage", &Device::HavePowerOutage},
        {"DeleteDevice", &Device::DeleteDevice},
        {"IsDirty", &Device::IsDirty},
    };
    static const std::map<std::string, util::Time Device::*> kTimes = {
        {"LastContact", &Device::LastContact},
        {"LastWakeup", &Device::LastWakeup},
        {"LastFailure", &Device::LastFailure},
        {"LastRecovery", &Device::LastRecovery},
        {"LastPing", &Device::LastPing},
        {"LastPingResponse", &Device::LastPingResponse},
        {"LastBatteryRequest", &Device::LastBatteryRequest},
        {"LastBatteryResponse", &Device::LastBatteryResponse},
        {"LastNotify", &Device::LastNotify},
        {"LastTemperActive", &Device::LastTemperActive},
        {"LastPowerOutage", &Device::LastPowerOutage},
    };
    if (auto it = kTexts.find(key); it != kTexts.end()) {
      s = ReadText(v, key, &(d.*(it->second)));
    } else if (auto i32 = kInt32s.find(key); i32 != kInt32s.end()) {
      s = ReadInt(v, key, &(d.*(i32->second)));
    } else if (auto i64 = kInt64s.find(key); i64 != kInt64s.end()) {
      s = ReadInt(v, key, &(d.*(i64->second)));
    } else if (auto b = kBools.find(key); b != kBools.end()) {
      s = ReadBool(v, key, &(d.*(b->second)));
    } else if (auto t = kTimes.find(key); t != kTimes.end()) {
      s = ReadTime(v, key, &(d.*(t->second)));
    } else if (key == "ActiveRules") {
      s = ReadRules(v, &d.ActiveRules);
    } else if (key == "NumParams") {
      s = ReadMap(v, key, &d.NumParams,
                  [](const nlohmann::json& item, const std::string& k, int64_t* out) {
                    return ReadInt(item, k, out);
                  });
    } else if (key == "StrParams") {
      s = ReadMap(v, key, &d.StrParams,
                  [](const nlohmann::json& item, const std::string& k, std::string* out) {
                    return ReadText(item, k, out);
                  });
    } else {
      s = Bad(key, "unknown field");
    }
    if (!s.ok()) return s;
  }
  return d;
}

}  // namespace waryfox::db
