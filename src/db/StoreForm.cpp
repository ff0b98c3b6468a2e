/*
 * Converts a Device record to ordered JSON and back, with ForEachDeviceField supplying the field
 * names in both directions so that the two cannot drift apart. Writing is one pass over the
 * fields. Reading walks the JSON's keys instead, finds the member each key names, and lets that
 * member's type pick the Read overload; the overloads for lists and maps call the simpler ones for
 * their items. The first error ends the whole read and carries the path of the offending key.
 */
#include "db/StoreForm.h"

#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace waryfox::db {

namespace {

using Json = nlohmann::ordered_json;
using util::Status;

// Reading.

Status Bad(const std::string& key, const std::string& what) {
  return Status::Error("field " + key + ": " + what);
}

Status Read(const nlohmann::json& v, const std::string& key, std::string* out) {
  if (!v.is_string()) return Bad(key, "expected a string");
  *out = v.get<std::string>();
  return Status::OK();
}

template <typename Int>
requires std::is_integral_v<Int> Status Read(const nlohmann::json& v, const std::string& key,
                                             Int* out) {
  // Unsigned numbers are tested first because is_number_integer() is true for them too, and one
  // above the int64_t maximum would not survive get<int64_t>(). For an int32_t field, 3000000000
  // exceeds 2147483647 and is refused here, while -5 goes on to the signed branch. A float such as
  // 5.0 fails both tests.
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

// bool also satisfies is_integral_v, but overload resolution prefers this plain function to the
// template, so a bool member refuses 0 and 1.
Status Read(const nlohmann::json& v, const std::string& key, bool* out) {
  if (!v.is_boolean()) return Bad(key, "expected true or false");
  *out = v.get<bool>();
  return Status::OK();
}

Status Read(const nlohmann::json& v, const std::string& key, util::Time* out) {
  if (!v.is_string()) return Bad(key, "expected an RFC 3339 time text");
  auto t = util::Time::ParseRFC3339(v.get<std::string>());
  if (!t.ok()) return Status::Wrap("field " + key, t.status());
  *out = *t;
  return Status::OK();
}

Status Read(const nlohmann::json& v, const std::string& key,
            std::optional<std::vector<ActiveAlert>>* out) {
  if (v.is_null()) {
    out->reset();
    return Status::OK();
  }
  if (!v.is_array()) return Bad(key, "expected a list or null");
  // Engages the optional before the loop, so [] reads as a present, empty list and stays distinct
  // from null.
  out->emplace();
  for (const auto& a : v) {
    if (!a.is_object()) return Bad(key, "expected alert objects");
    ActiveAlert alert;
    for (const auto& [k, item] : a.items()) {
      Status s = k == "ID"     ? Read(item, key + ".ID", &alert.ID)
                 : k == "Name" ? Read(item, key + ".Name", &alert.Name)
                               : Bad(key + "." + k, "unknown field");
      if (!s.ok()) return s;
    }
    (*out)->push_back(std::move(alert));
  }
  return Status::OK();
}

Status Read(const nlohmann::json& v, const std::string&, std::optional<ActiveRules>* out) {
  if (v.is_null()) {
    out->reset();
    return Status::OK();
  }
  if (!v.is_object()) return Bad("ActiveRules", "expected an object or null");
  out->emplace();
  for (const auto& [k, rules] : v.items()) {
    if (k != "Rules") return Bad("ActiveRules." + k, "unknown field");
    // {"Rules": null} leaves ActiveRules present with its Rules absent, unlike a null ActiveRules,
    // which clears the whole optional.
    if (rules.is_null()) continue;
    if (!rules.is_object()) return Bad("ActiveRules.Rules", "expected an object or null");
    auto& map = (*out)->Rules.emplace();
    for (const auto& [name, r] : rules.items()) {
      std::string where = "ActiveRules.Rules." + name;
      if (!r.is_object()) return Bad(where, "expected an object");
      ActiveRule rule;
      for (const auto& [rk, rv] : r.items()) {
        Status s = rk == "Name"           ? Read(rv, where + ".Name", &rule.Name)
                   : rk == "ActiveAlerts" ? Read(rv, where + ".ActiveAlerts", &rule.ActiveAlerts)
                                          : Bad(where + "." + rk, "unknown field");
        if (!s.ok()) return s;
      }
      // The map key comes from the JSON object's key; the rule's own "Name" is stored as given and
      // not compared with it.
      map[name] = std::move(rule);
    }
  }
  return Status::OK();
}

template <typename Value>
Status Read(const nlohmann::json& v, const std::string& key,
            std::optional<std::map<std::string, Value>>* out) {
  if (v.is_null()) {
    out->reset();
    return Status::OK();
  }
  if (!v.is_object()) return Bad(key, "expected an object or null");
  auto& map = out->emplace();
  for (const auto& [k, item] : v.items()) {
    Value value{};
    // Extends the path at each level, so an error names the exact entry, as in "field key.k: out
    // of range".
    Status s = Read(item, key + "." + k, &value);
    if (!s.ok()) return s;
    map[k] = std::move(value);
  }
  return Status::OK();
}

}  // namespace

Json DeviceToStoreForm(const Device& d) {
  Json j = Json::object();
  ForEachDeviceField(d, [&](const char* name, const char*, const auto& value) {
    // ordered_json keeps insertion order, so the keys come out in the order the fields are
    // visited.
    j[name] = FieldToJSON(value, kStoreFormRuleKeys);
  });
  return j;
}

util::Result<Device> DeviceFromStoreForm(const nlohmann::json& json) {
  if (!json.is_object()) return Status::Error("a device record must be a JSON object");
  Device d;
  for (const auto& [key, v] : json.items()) {
    bool known = false;
    Status s;
    ForEachDeviceField(d, [&](const char* name, const char*, auto& member) {
      // Once a field has matched, the remaining visits do nothing, so s keeps the result of that
      // one Read.
      if (known || key != name) return;
      known = true;
      s = Read(v, key, &member);
    });
    if (!known) s = Bad(key, "unknown field");
    // Returning here drops d, so a half-filled record never reaches the caller.
    if (!s.ok()) return s;
  }
  return d;
}

}  // namespace waryfox::db
