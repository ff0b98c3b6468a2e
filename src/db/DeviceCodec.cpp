/*
 * Converts a device record to and from a self-describing byte string. One field list,
 * WARYFOX_DEVICE_FIELDS, generates the field numbers, the wire table, the write calls and the read
 * switch, which keeps them in step. Encoding puts a fixed block of type definitions first and then
 * sends each member through the Put overload for its type. Decoding parses the value into a
 * generic tree, looks up each field by name and lets the matching Get overload check kind and
 * range before storing it. The first failure ends either direction and no partial result is
 * returned.
 */
#include "db/DeviceCodec.h"

#include <cstdint>
#include <limits>
#include <type_traits>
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
// An entry ActiveRules becomes kActiveRules, numbered by its place in the list, and kFieldCount
// ends up as the number of entries. Reordering the list therefore renumbers the fields in newly
// written records.
#define WARYFOX_FIELD_ENUM(Type, Name, json_key) k##Name,
  WARYFOX_DEVICE_FIELDS(WARYFOX_FIELD_ENUM)
#undef WARYFOX_FIELD_ENUM
      kFieldCount
};

struct FieldInfo {
  const char* name;
  int64_t type;
};

// The wire type of each kind of field.
constexpr int64_t WireTypeOf(const int32_t*) { return gob::kIntId; }
constexpr int64_t WireTypeOf(const int64_t*) { return gob::kIntId; }
constexpr int64_t WireTypeOf(const bool*) { return gob::kBoolId; }
constexpr int64_t WireTypeOf(const std::string*) { return gob::kStringId; }
constexpr int64_t WireTypeOf(const util::Time*) { return kTimeId; }
constexpr int64_t WireTypeOf(const OptionalActiveRules*) { return kActiveRulesId; }
constexpr int64_t WireTypeOf(const NumParamMap*) { return kNumMapId; }
constexpr int64_t WireTypeOf(const StrParamMap*) { return kStrMapId; }

// Casting a null pointer to the field's type selects the WireTypeOf overload at compile time,
// without needing a value. A field of a new type needs an overload there as well as a Put and a
// Get. Both int32_t and int64_t map to kIntId, so the width is not recorded and GetInt has to
// check the range on reading.
constexpr FieldInfo kFields[kFieldCount] = {
#define WARYFOX_FIELD_INFO(Type, Name, json_key) \
  {#Name, WireTypeOf(static_cast<const Type*>(nullptr))},
    WARYFOX_DEVICE_FIELDS(WARYFOX_FIELD_INFO)
#undef WARYFOX_FIELD_INFO
};

// Messages 1 to 9 of every record; the same bytes each time.
const std::string& Definitions() {
  // Built once on first use and then shared; initialization of a local static is thread-safe, so
  // concurrent first calls are fine.
  static const std::string defs = [] {
    std::vector<gob::WireField> fields;
    for (const auto& f : kFields) fields.push_back({f.name, f.type});
    Encoder e;
    e.Define(kDeviceId, WireType::Struct("Device", kDeviceId, std::move(fields)));
    e.Define(kTimeId, WireType::Opaque("Time", kTimeId));
    // Definitions may name ids that are defined later: this one refers to the rule map, whose
    // definition comes next. The types are tied together by id, so each id used in a field must
    // have its own Define call in this block.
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

// Writes the body of one record into a single encoder. The Put overloads are chosen by member
// type, so EncodeDevice can use the same call for every field. Optional members that are absent
// write nothing, not even a field number.
class RecordWriter {
 public:
  void Int(Field f, int64_t v) { e.IntField(f, v); }
  void Bool(Field f, bool v) { e.BoolField(f, v); }
  void String(Field f, const std::string& v) { e.StringField(f, v); }
  // The zero time in UTC is left out; any other time is written.
  Status Time(Field f, const util::Time& t) {
    // A zero time in another zone must still be written, because a field left out is read back as
    // the default time and the zone would be lost.
    if (t.IsZero() && t.is_utc()) return Status::OK();
    e.Field(f);
    Status s = e.Time(t);
    // The field number is already in the encoder at this point, so its content is unusable after a
    // failure; EncodeDevice returns the error and drops the encoder.
    if (!s.ok()) return Status::Wrap(fmt::format("encode record: field {}", kFields[f].name), s);
    return s;
  }
  // A present ActiveRules without a map is written as an empty struct, while an empty map is
  // written as field 0 with count 0. GetActiveRules relies on that difference to restore the two
  // states.
  void Rules(const ActiveRules& rules) {
    e.Field(kActiveRules);
    e.BeginStruct();
    if (rules.Rules) {
      // Inside a nested struct the numbers are positions in that struct's definition, not Field
      // values: 0 is Rules here, and 0 and 1 are Name and ActiveAlerts in each rule.
      e.Field(0);
      e.Uint(rules.Rules->size());
      for (const auto& [key, rule] : *rules.Rules) {
        e.String(key);
        e.BeginStruct();
        e.StringField(0, rule.Name);
        // An empty list is left out just like an absent one. A rule fresh from NewActiveRule thus
        // comes back with no alert list, and the two compare unequal.
        if (rule.ActiveAlerts && !rule.ActiveAlerts->empty()) {
          e.Field(1);
          e.Uint(rule.ActiveAlerts->size());
          for (const auto& alert : *rule.ActiveAlerts) {
            // List elements and map values carry no field number; the count written before them
            // tells the reader how many follow.
            e.BeginStruct();
            e.StringField(0, alert.ID);
            e.StringField(1, alert.Name);
            e.EndStruct();
          }
        }
        e.EndStruct();
      }
    }
    e.EndStruct();
  }
  // One field value of each kind; only a time can fail.
  Status Put(Field f, int32_t v) {
    Int(f, v);
    return Status::OK();
  }
  Status Put(Field f, int64_t v) {
    Int(f, v);
    return Status::OK();
  }
  Status Put(Field f, bool v) {
    Bool(f, v);
    return Status::OK();
  }
  Status Put(Field f, const std::string& v) {
    String(f, v);
    return Status::OK();
  }
  Status Put(Field f, const util::Time& t) { return Time(f, t); }
  // The field number is unused because Rules writes kActiveRules itself. A second field of this
  // type would need its number passed through.
  Status Put(Field, const OptionalActiveRules& rules) {
    if (rules) Rules(*rules);
    return Status::OK();
  }
  Status Put(Field f, const NumParamMap& map) {
    Params(f, map, [&](int64_t v) { e.Int(v); });
    return Status::OK();
  }
  Status Put(Field f, const StrParamMap& map) {
    Params(f, map, [&](const std::string& v) { e.String(v); });
    return Status::OK();
  }
  template <typename Map, typename Put>
  void Params(Field f, const std::optional<Map>& map, Put put) {
    // An absent map is left out, but an empty one is written with count 0, so the two stay apart.
    // A map {"a": 5} is written as the field number, the count 1, the key "a" and the value 5.
    if (!map) return;
    e.Field(f);
    e.Uint(map->size());
    for (const auto& [key, value] : *map) {
      e.String(key);
      put(value);
    }
  }

  // Shared with EncodeDevice, which writes the definitions and the value's opening and closing
  // around the fields put here.
  Encoder e;
};

// Decoding.

std::string Where(std::string_view field) { return fmt::format("field {}", field); }

Status WrongKind(std::string_view field, const Value& v, std::string_view want) {
  return Status::Error(fmt::format("{}: {} where {} expected", Where(field), v.KindName(), want));
}

// Accepts signed and unsigned wire integers, since a stored value describes its own types, and
// leaves *out untouched on failure.
template <typename T>
Status GetInt(std::string_view field, const Value& v, T* out) {
  int64_t n = 0;
  if (const auto* i = v.If<int64_t>()) {
    n = *i;
  } else if (const auto* u = v.If<uint64_t>()) {
    // This test must precede the cast to int64_t, which would turn a larger value into a negative
    // number.
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Status::Error(fmt::format("{}: {} out of range", Where(field), *u));
    }
    n = static_cast<int64_t>(*u);
  } else {
    return WrongKind(field, v, "integer");
  }
  // Guards the narrowing cast below: 3000000000 for an int32_t field exceeds 2147483647 and is an
  // error. For int64_t the test never fires.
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

// Times arrive as opaque bytes, so a wrong kind is caught here, while malformed content is
// reported by DecodeTimeBinary and wrapped with the field name.
Status GetTime(std::string_view field, const Value& v, util::Time* out) {
  const auto* o = v.If<gob::Opaque>();
  if (o == nullptr) return WrongKind(field, v, "time");
  auto t = gob::DecodeTimeBinary(o->data);
  if (!t.ok()) return Status::Wrap(Where(field), t.status());
  *out = *t;
  return Status::OK();
}

// Fields are matched by name, not position, and a name other than ID or Name is skipped. A missing
// one keeps the empty string from the caller's new ActiveAlert.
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
      // An empty list reads as no list, as it is never written.
      if (list->items.empty()) continue;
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
  // The struct's presence alone makes the value present, even if it holds no Rules; the map stays
  // absent in that case.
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
    // Assignment lets the last of several equal keys win. The map key and the rule's own Name are
    // stored separately and are not compared here.
    dst[std::move(name)] = std::move(rule);
  }
  return Status::OK();
}

// Key and element errors carry only the map's field name, not the key concerned. On failure *out
// may hold the entries read so far, which does no harm because DecodeDevice then drops the whole
// record.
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

// The table is allocated once and never freed, so it stays usable while statics are destroyed at
// exit. Its string_view keys point at the string literals in kFields, which live as long as the
// program.
const std::unordered_map<std::string_view, Field>& FieldsByName() {
  static const auto* by_name = [] {
    auto* m = new std::unordered_map<std::string_view, Field>();
    for (int i = 0; i < kFieldCount; i++) m->emplace(kFields[i].name, static_cast<Field>(i));
    return m;
  }();
  return *by_name;
}

// Reading one field value of each kind.
template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)Status
    Get(std::string_view field, const Value& v, T* out) {
  // The constraint excludes bool because is_integral_v is true for it; bool fields go to the
  // overload below, which demands a wire bool.
  return GetInt(field, v, out);
}
Status Get(std::string_view field, const Value& v, bool* out) { return GetBool(field, v, out); }
Status Get(std::string_view field, const Value& v, std::string* out) {
  return GetString(field, v, out);
}
Status Get(std::string_view field, const Value& v, util::Time* out) {
  return GetTime(field, v, out);
}
Status Get(std::string_view, const Value& v, OptionalActiveRules* out) {
  return GetActiveRules(v, out);
}
Status Get(std::string_view field, const Value& v, NumParamMap* out) {
  return GetMap<int64_t>(field, v, out, GetInt<int64_t>);
}
Status Get(std::string_view field, const Value& v, StrParamMap* out) {
  return GetMap<std::string>(field, v, out, GetString);
}

// Each generated case passes the address of the member, and its type selects the Get overload.
Status SetField(Device* d, Field f, const Value& v) {
  switch (f) {
#define WARYFOX_FIELD_SET(Type, Name, json_key) \
  case k##Name:                                 \
    return Get(kFields[f].name, v, &d->Name);
    WARYFOX_DEVICE_FIELDS(WARYFOX_FIELD_SET)
#undef WARYFOX_FIELD_SET
    case kFieldCount:
      // Gives the last enumerator a case. FieldsByName holds only numbers below kFieldCount, so
      // DecodeDevice does not get here.
      break;
  }
  return Status::OK();
}

}  // namespace

util::Result<std::string> EncodeDevice(const Device& d) {
  RecordWriter w;
  Encoder& e = w.e;
  // The definitions have to come before the value that uses their ids. After them the order is
  // fixed: open the value, open the struct, put the fields, then close both in reverse before
  // taking the bytes.
  e.Raw(Definitions());
  e.BeginValue(kDeviceId);
  e.BeginStruct();
#define WARYFOX_FIELD_PUT(Type, Name, json_key)     \
  if (Status s = w.Put(k##Name, d.Name); !s.ok()) { \
    return s;                                       \
  }
  WARYFOX_DEVICE_FIELDS(WARYFOX_FIELD_PUT)
#undef WARYFOX_FIELD_PUT
  e.EndStruct();
  e.EndValue();
  return e.Take();
}

util::Result<Device> DecodeDevice(std::string_view data) {
  // Records written by one writer share their definitions; each thread
  // keeps the last ones parsed.
  thread_local gob::Decoder decoder;
  // The decoder is kept per thread, so its remembered definitions are reused between calls without
  // a lock.
  auto value = decoder.DecodeNext(data);
  if (!value.ok()) return value.status();
  const auto* record = value->If<gob::StructValue>();
  if (record == nullptr) {
    return Status::Error(fmt::format("decode record: a {} value, not a record", value->KindName()));
  }
  // Starts from the defaults, so a field that the stored value lacks keeps its initial value: 0,
  // false, an empty string, or absent for the optional members.
  Device d;
  const auto& by_name = FieldsByName();
  for (const auto& [name, v] : record->fields) {
    auto it = by_name.find(name);
    if (it == by_name.end()) continue;  // a field this version does not know
    Status s = SetField(&d, it->second, v);
    // Returning here drops d, so the caller gets either a fully read record or an error.
    if (!s.ok()) return Status::Wrap("decode record", s);
  }
  return d;
}

}  // namespace waryfox::db
