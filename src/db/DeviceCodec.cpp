#include "db/DeviceCodec.h"

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "gob/Decoder.h"
#include "gob/Encoder.h"
#include "gob/TimeBinary.h"
#include "gob/Value.h"

namespace waryfox::db {

namespace {

using gob::Encoder;
using gob::Value;
using gob::WireType;
using util::Status;

// Type ids of a written record.
constexpr int64_t kDeviceId = 65;
constexpr int64_t kTimeId = 66;
constexpr int64_t kActiveRulesId = 67;
constexpr int64_t kActiveRuleId = 68;
constexpr int64_t kActiveAlertId = 69;
constexpr int64_t kAlertListId = 70;
constexpr int64_t kRuleMapId = 71;
constexpr int64_t kNumMapId = 72;
constexpr int64_t kStrMapId = 73;

// Device fields in stored order; the position is the field number.
enum Field : int {
  kID,
  kName,
  kDeviceType,
  kNexDeviceID,
  kTechnology,
  kAddress,
  kDescription,
  kPowerSource,
  kProductHash,
  kWakeupInterval,
  kPreviousStatus,
  kStatus,
  kMonOpStatus,
  kMonitoringType,
  kTimeSinceLastContact,
  kLastContact,
  kLastWakeup,
  kLastFailure,
  kLastRecovery,
  kLastPing,
  kLastPingResponse,
  kLastBatteryRequest,
  kLastBatteryResponse,
  kBatteryLevel,
  kLastNotify,
  kIsCoverRemoved,
  kLastTemperActive,
  kHavePowerOutage,
  kLastPowerOutage,
  kActiveRules,
  kDeleteDevice,
  kPingAttempt,
  kBatteryReportAttempt,
  kHealthIndex,
  kIsDirty,
  kNumParams,
  kStrParams,
  kFieldCount
};

struct FieldInfo {
  const char* name;
  int64_t type;
};

constexpr FieldInfo kFields[kFieldCount] = {
    {"ID", gob::kIntId},
    {"Name", gob::kStringId},
    {"DeviceType", gob::kStringId},
    {"NexDeviceID", gob::kStringId},
    {"Technology", gob::kStringId},
    {"Address", gob::kStringId},
    {"Description", gob::kStringId},
    {"PowerSource", gob::kStringId},
    {"ProductHash", gob::kStringId},
    {"WakeupInterval", gob::kIntId},
    {"PreviousStatus", gob::kStringId},
    {"Status", gob::kStringId},
    {"MonOpStatus", gob::kStringId},
    {"MonitoringType", gob::kStringId},
    {"TimeSinceLastContact", gob::kIntId},
    {"LastContact", kTimeId},
    {"LastWakeup", kTimeId},
    {"LastFailure", kTimeId},
    {"LastRecovery", kTimeId},
    {"LastPing", kTimeId},
    {"LastPingResponse", kTimeId},
    {"LastBatteryRequest", kTimeId},
    {"LastBatteryResponse", kTimeId},
    {"BatteryLevel", gob::kIntId},
    {"LastNotify", kTimeId},
    {"IsCoverRemoved", gob::kBoolId},
    {"LastTemperActive", kTimeId},
    {"HavePowerOutage", gob::kBoolId},
    {"LastPowerOutage", kTimeId},
    {"ActiveRules", kActiveRulesId},
    {"DeleteDevice", gob::kBoolId},
    {"PingAttempt", gob::kIntId},
    {"BatteryReportAttempt", gob::kIntId},
    {"HealthIndex", gob::kIntId},
    {"IsDirty", gob::kBoolId},
    {"NumParams", kNumMapId},
    {"StrParams", kStrMapId},
};

// Messages 1 to 9 of every record; the same bytes each time.
const std::string& Definitions() {
  static const std::string defs = [] {
    std::vector<gob::WireField> fields;
    for (const auto& f : kFields) fields.push_back({f.name, f.type});
    Encoder e;
    e.Define(kDeviceId, WireType::Struct("Device", kDeviceId, std::move(fields)));
    e.Define(kTimeId, WireType::Opaque("Time", kTimeId));
    e.Define(kActiveRulesId,
             WireType::Struct("ActiveRules", kActiveRulesId, {{"Rules", kRuleMapId}}));
    e.Define(kRuleMapId,
             WireType::Map("map[string]*db.ActiveRule", kRuleMapId, gob::kStringId, kActiveRuleId));
    e.Define(kActiveRuleId,
             WireType::Struct("", kActiveRuleId,
                              {{"Name", gob::kStringId}, {"ActiveAlerts", kAlertListId}}));
    e.Define(kAlertListId, WireType::List("[]db.ActiveAlert", kAlertListId, kActiveAlertId));
    e.Define(kActiveAlertId, WireType::Struct("ActiveAlert", kActiveAlertId,
                                              {{"ID", gob::kStringId}, {"Name", gob::kStringId}}));
    e.Define(kNumMapId, WireType::Map("map[string]int64", kNumMapId, gob::kStringId, gob::kIntId));
    e.Define(kStrMapId,
             WireType::Map("map[string]string", kStrMapId, gob::kStringId, gob::kStringId));
    return e.Take();
  }();
  return defs;
}

class RecordWriter {
 public:
  void Int(Field f, int64_t v) {
    if (v != 0) e.Field(f), e.Int(v);
  }
  void Bool(Field f, bool v) {
    if (v) e.Field(f), e.Bool(true);
  }
  void String(Field f, const std::string& v) {
    if (!v.empty()) e.Field(f), e.String(v);
  }
  // The zero time in UTC is left out; any other time is written.
  Status Time(Field f, const util::Time& t) {
    if (t.IsZero() && t.is_utc()) return Status::OK();
    e.Field(f);
    Status s = e.Time(t);
    if (!s.ok()) return Status::Wrap(fmt::format("encode record: field {}", kFields[f].name), s);
    return s;
  }
  void Rules(const ActiveRules& rules) {
    e.Field(kActiveRules);
    e.BeginStruct();
    if (rules.Rules) {
      e.Field(0);
      e.Uint(rules.Rules->size());
      for (const auto& [key, rule] : *rules.Rules) {
        e.String(key);
        e.BeginStruct();
        if (!rule.Name.empty()) e.Field(0), e.String(rule.Name);
        if (rule.ActiveAlerts && !rule.ActiveAlerts->empty()) {
          e.Field(1);
          e.Uint(rule.ActiveAlerts->size());
          for (const auto& alert : *rule.ActiveAlerts) {
            e.BeginStruct();
            if (!alert.ID.empty()) e.Field(0), e.String(alert.ID);
            if (!alert.Name.empty()) e.Field(1), e.String(alert.Name);
            e.EndStruct();
          }
        }
        e.EndStruct();
      }
    }
    e.EndStruct();
  }
  template <typename Map, typename Put>
  void Params(Field f, const std::optional<Map>& map, Put put) {
    if (!map) return;
    e.Field(f);
    e.Uint(map->size());
    for (const auto& [key, value] : *map) {
      e.String(key);
      put(value);
    }
  }

  Encoder e;
};

// Decoding.

std::string Where(std::string_view field) { return fmt::format("field {}", field); }

Status WrongKind(std::string_view field, const Value& v, std::string_view want) {
  return Status::Error(fmt::format("{}: {} where {} expected", Where(field), v.KindName(), want));
}

template <typename T>
Status GetInt(std::string_view field, const Value& v, T* out) {
  int64_t n = 0;
  if (const auto* i = v.If<int64_t>()) {
    n = *i;
  } else if (const auto* u = v.If<uint64_t>()) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Status::Error(fmt::format("{}: {} out of range", Where(field), *u));
    }
    n = static_cast<int64_t>(*u);
  } else {
    return WrongKind(field, v, "integer");
  }
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
    return Status::Error(fmt::format("{}: {} out of range", Where(field), n));
  }
  *out = static_cast<T>(n);
  return Status::OK();
}

Status GetString(std::string_view field, const Value& v, std::string* out) {
  const auto* s = v.If<std::string>();
  if (s == nullptr) return WrongKind(field, v, "string");
  *out = *s;
  return Status::OK();
}

Status GetBool(std::string_view field, const Value& v, bool* out) {
  const auto* b = v.If<bool>();
  if (b == nullptr) return WrongKind(field, v, "bool");
  *out = *b;
  return Status::OK();
}

Status GetTime(std::string_view field, const Value& v, util::Time* out) {
  const auto* o = v.If<gob::Opaque>();
  if (o == nullptr) return WrongKind(field, v, "time");
  auto t = gob::DecodeTimeBinary(o->data);
  if (!t.ok()) return Status::Wrap(Where(field), t.status());
  *out = *t;
  return Status::OK();
}

Status GetAlert(const Value& v, ActiveAlert* out) {
  const auto* s = v.If<gob::StructValue>();
  if (s == nullptr) return WrongKind("ActiveAlert", v, "struct");
  for (const auto& [name, fv] : s->fields) {
    Status st;
    if (name == "ID") {
      st = GetString("ActiveAlert.ID", fv, &out->ID);
    } else if (name == "Name") {
      st = GetString("ActiveAlert.Name", fv, &out->Name);
    }
    if (!st.ok()) return st;
  }
  return Status::OK();
}

Status GetRule(const Value& v, ActiveRule* out) {
  const auto* s = v.If<gob::StructValue>();
  if (s == nullptr) return WrongKind("ActiveRules.Rules", v, "struct");
  for (const auto& [name, fv] : s->fields) {
    if (name == "Name") {
      Status st = GetString("ActiveRule.Name", fv, &out->Name);
      if (!st.ok()) return st;
    } else if (name == "ActiveAlerts") {
      const auto* list = fv.If<gob::ListValue>();
      if (list == nullptr) return WrongKind("ActiveRule.ActiveAlerts", fv, "list");
      out->ActiveAlerts.emplace();
      out->ActiveAlerts->reserve(list->items.size());
      for (const auto& item : list->items) {
        ActiveAlert alert;
        Status st = GetAlert(item, &alert);
        if (!st.ok()) return st;
        out->ActiveAlerts->push_back(std::move(alert));
      }
    }
  }
  return Status::OK();
}

Status GetActiveRules(const Value& v, std::optional<ActiveRules>* out) {
  const auto* s = v.If<gob::StructValue>();
  if (s == nullptr) return WrongKind("ActiveRules", v, "struct");
  out->emplace();
  const Value* rules = s->Find("Rules");
  if (rules == nullptr) return Status::OK();
  const auto* map = rules->If<gob::MapValue>();
  if (map == nullptr) return WrongKind("ActiveRules.Rules", *rules, "map");
  auto& dst = (*out)->Rules.emplace();
  for (const auto& [key, value] : map->entries) {
    std::string name;
    Status st = GetString("ActiveRules.Rules key", key, &name);
    if (!st.ok()) return st;
    ActiveRule rule;
    st = GetRule(value, &rule);
    if (!st.ok()) return st;
    dst[std::move(name)] = std::move(rule);
  }
  return Status::OK();
}

template <typename T, typename Get>
Status GetMap(std::string_view field, const Value& v, std::optional<std::map<std::string, T>>* out,
              Get get) {
  const auto* map = v.If<gob::MapValue>();
  if (map == nullptr) return WrongKind(field, v, "map");
  auto& dst = out->emplace();
  for (const auto& [key, value] : map->entries) {
    std::string k;
    Status st = GetString(field, key, &k);
    if (!st.ok()) return st;
    T elem{};
    st = get(field, value, &elem);
    if (!st.ok()) return st;
    dst[std::move(k)] = std::move(elem);
  }
  return Status::OK();
}

const std::unordered_map<std::string_view, Field>& FieldsByName() {
  static const auto* by_name = [] {
    auto* m = new std::unordered_map<std::string_view, Field>();
    for (int i = 0; i < kFieldCount; i++) m->emplace(kFields[i].name, static_cast<Field>(i));
    return m;
  }();
  return *by_name;
}

Status SetField(Device* d, Field f, const Value& v) {
  std::string_view n = kFields[f].name;
  switch (f) {
    case kID:
      return GetInt(n, v, &d->ID);
    case kName:
      return GetString(n, v, &d->Name);
    case kDeviceType:
      return GetString(n, v, &d->DeviceType);
    case kNexDeviceID:
      return GetString(n, v, &d->NexDeviceID);
    case kTechnology:
      return GetString(n, v, &d->Technology);
    case kAddress:
      return GetString(n, v, &d->Address);
    case kDescription:
      return GetString(n, v, &d->Description);
    case kPowerSource:
      return GetString(n, v, &d->PowerSource);
    case kProductHash:
      return GetString(n, v, &d->ProductHash);
    case kWakeupInterval:
      return GetInt(n, v, &d->WakeupInterval);
    case kPreviousStatus:
      return GetString(n, v, &d->PreviousStatus);
    case kStatus:
      return GetString(n, v, &d->Status);
    case kMonOpStatus:
      return GetString(n, v, &d->MonOpStatus);
    case kMonitoringType:
      return GetString(n, v, &d->MonitoringType);
    case kTimeSinceLastContact:
      return GetInt(n, v, &d->TimeSinceLastContact);
    case kLastContact:
      return GetTime(n, v, &d->LastContact);
    case kLastWakeup:
      return GetTime(n, v, &d->LastWakeup);
    case kLastFailure:
      return GetTime(n, v, &d->LastFailure);
    case kLastRecovery:
      return GetTime(n, v, &d->LastRecovery);
    case kLastPing:
      return GetTime(n, v, &d->LastPing);
    case kLastPingResponse:
      return GetTime(n, v, &d->LastPingResponse);
    case kLastBatteryRequest:
      return GetTime(n, v, &d->LastBatteryRequest);
    case kLastBatteryResponse:
      return GetTime(n, v, &d->LastBatteryResponse);
    case kBatteryLevel:
      return GetInt(n, v, &d->BatteryLevel);
    case kLastNotify:
      return GetTime(n, v, &d->LastNotify);
    case kIsCoverRemoved:
      return GetBool(n, v, &d->IsCoverRemoved);
    case kLastTemperActive:
      return GetTime(n, v, &d->LastTemperActive);
    case kHavePowerOutage:
      return GetBool(n, v, &d->HavePowerOutage);
    case kLastPowerOutage:
      return GetTime(n, v, &d->LastPowerOutage);
    case kActiveRules:
      return GetActiveRules(v, &d->ActiveRules);
    case kDeleteDevice:
      return GetBool(n, v, &d->DeleteDevice);
    case kPingAttempt:
      return GetInt(n, v, &d->PingAttempt);
    case kBatteryReportAttempt:
      return GetInt(n, v, &d->BatteryReportAttempt);
    case kHealthIndex:
      return GetInt(n, v, &d->HealthIndex);
    case kIsDirty:
      return GetBool(n, v, &d->IsDirty);
    case kNumParams:
      return GetMap<int64_t>(n, v, &d->NumParams, GetInt<int64_t>);
    case kStrParams:
      return GetMap<std::string>(n, v, &d->StrParams, GetString);
    case kFieldCount:
      break;
  }
  return Status::OK();
}

}  // namespace

util::Result<std::string> EncodeDevice(const Device& d) {
  RecordWriter w;
  Encoder& e = w.e;
  e.Raw(Definitions());
  e.BeginValue(kDeviceId);
  e.BeginStruct();
  w.Int(kID, d.ID);
  w.String(kName, d.Name);
  w.String(kDeviceType, d.DeviceType);
  w.String(kNexDeviceID, d.NexDeviceID);
  w.String(kTechnology, d.Technology);
  w.String(kAddress, d.Address);
  w.String(kDescription, d.Description);
  w.String(kPowerSource, d.PowerSource);
  w.String(kProductHash, d.ProductHash);
  w.Int(kWakeupInterval, d.WakeupInterval);
  w.String(kPreviousStatus, d.PreviousStatus);
  w.String(kStatus, d.Status);
  w.String(kMonOpStatus, d.MonOpStatus);
  w.String(kMonitoringType, d.MonitoringType);
  w.Int(kTimeSinceLastContact, d.TimeSinceLastContact);
  const std::pair<Field, const util::Time*> times1[] = {
      {kLastContact, &d.LastContact},
      {kLastWakeup, &d.LastWakeup},
      {kLastFailure, &d.LastFailure},
      {kLastRecovery, &d.LastRecovery},
      {kLastPing, &d.LastPing},
      {kLastPingResponse, &d.LastPingResponse},
      {kLastBatteryRequest, &d.LastBatteryRequest},
      {kLastBatteryResponse, &d.LastBatteryResponse}};
  for (const auto& [f, t] : times1) {
    Status s = w.Time(f, *t);
    if (!s.ok()) return s;
  }
  w.Int(kBatteryLevel, d.BatteryLevel);
  Status s = w.Time(kLastNotify, d.LastNotify);
  if (!s.ok()) return s;
  w.Bool(kIsCoverRemoved, d.IsCoverRemoved);
  s = w.Time(kLastTemperActive, d.LastTemperActive);
  if (!s.ok()) return s;
  w.Bool(kHavePowerOutage, d.HavePowerOutage);
  s = w.Time(kLastPowerOutage, d.LastPowerOutage);
  if (!s.ok()) return s;
  if (d.ActiveRules) w.Rules(*d.ActiveRules);
  w.Bool(kDeleteDevice, d.DeleteDevice);
  w.Int(kPingAttempt, d.PingAttempt);
  w.Int(kBatteryReportAttempt, d.BatteryReportAttempt);
  w.Int(kHealthIndex, d.HealthIndex);
  w.Bool(kIsDirty, d.IsDirty);
  w.Params(kNumParams, d.NumParams, [&](int64_t v) { e.Int(v); });
  w.Params(kStrParams, d.StrParams, [&](const std::string& v) { e.String(v); });
  e.EndStruct();
  e.EndValue();
  return e.Take();
}

util::Result<Device> DecodeDevice(std::string_view data) {
  auto value = gob::Decoder::Decode(data);
  if (!value.ok()) return value.status();
  const auto* record = value->If<gob::StructValue>();
  if (record == nullptr) {
    return Status::Error(fmt::format("decode record: a {} value, not a record", value->KindName()));
  }
  Device d;
  const auto& by_name = FieldsByName();
  for (const auto& [name, v] : record->fields) {
    auto it = by_name.find(name);
    if (it == by_name.end()) continue;  // a field this version does not know
    Status s = SetField(&d, it->second, v);
    if (!s.ok()) return Status::Wrap("decode record", s);
  }
  return d;
}

}  // namespace waryfox::db
