#include "engine/actions/NodeList.h"

#include <charconv>
#include <limits>
#include <memory>
#include <set>

#include "engine/EngineLog.h"
#include "util/Status.h"
#include "velmkit/DeviceAddress.h"
#include "velmkit/JsonText.h"

namespace waryfox::engine::actions {
namespace {

constexpr int32_t kDayInSeconds = 86400;
constexpr int32_t kNeverWakes = -1;

// Builds texts such as: node list: node 3: "status" is number, expected a string. The index counts
// from 0.
util::Status MemberError(size_t index, std::string_view key, const nlohmann::json& value,
                         const char* expected) {
  return util::Status::Error("node list: node " + std::to_string(index) + ": \"" +
                             std::string(key) + "\" is " + value.type_name() + ", expected " +
                             expected);
}

// A text member; absent and null leave `out` empty.
util::Status ReadText(const nlohmann::json& node, size_t index, std::string_view key,
                      std::string* out) {
  auto it = node.find(key);
  if (it == node.end() || it->is_null()) return util::Status::OK();
  if (!it->is_string()) return MemberError(index, key, *it, "a string");
  *out = it->get<std::string>();
  return util::Status::OK();
}

// Absent and null leave the caller's default in place. Integers outside the int32_t range are
// clamped to the nearer limit instead of being refused.
util::Status ReadPriority(const nlohmann::json& node, size_t index, int32_t* out) {
  auto it = node.find("priority");
  if (it == node.end() || it->is_null()) return util::Status::OK();
  if (!it->is_number_integer()) return MemberError(index, "priority", *it, "an integer");
  // Unsigned values need their own branch: read as int64_t, 18446744073709551615 would turn into
  // -1 and miss the upper clamp.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    *out = v > uint64_t{std::numeric_limits<int32_t>::max()} ? std::numeric_limits<int32_t>::max()
                                                             : static_cast<int32_t>(v);
    return util::Status::OK();
  }
  int64_t v = it->get<int64_t>();
  if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
  *out = static_cast<int32_t>(v);
  return util::Status::OK();
}

}  // namespace

// Without settings the device is resolved against an empty set of custom policies.
std::string ResolveMonitoringType(const Settings* config, const db::Device& device) {
  if (config == nullptr) return device.ResolveMonitoringType({});
  return device.ResolveMonitoringType(config->CustomProductMonitoringPolicies);
}

util::Result<std::vector<AdapterNode>> DecodeNodeList(std::string_view raw_json,
                                                      const NodeListKeys& keys) {
  auto parsed = velmkit::ParseJson(raw_json);
  if (!parsed.ok()) return util::Status::Wrap("node list", parsed.status());
  const nlohmann::json& list = *parsed;
  std::vector<AdapterNode> nodes;
  // A null list counts as an empty one, not as an error; StoreNodeList then finds no node to keep
  // and marks every device in its snapshot for removal.
  if (list.is_null()) return nodes;
  if (!list.is_array()) {
    return util::Status::Error(std::string("node list: value is ") + list.type_name() +
                               ", expected an array");
  }
  nodes.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& n = list[i];
    AdapterNode node;
    if (n.is_null()) {  // a null entry is an empty node
      nodes.push_back(std::move(node));
      continue;
    }
    if (!n.is_object()) {
      return util::Status::Error("node list: node " + std::to_string(i) + " is " + n.type_name() +
                                 ", expected an object");
    }
    // Each read runs only while the earlier ones succeeded, so the error returned is that of the
    // first bad member in this order.
    util::Status st = ReadText(n, i, "address", &node.Address);
    if (st.ok()) st = ReadText(n, i, keys.hash, &node.Hash);
    if (st.ok()) st = ReadText(n, i, "power_source", &node.PowerSource);
    if (st.ok()) st = ReadText(n, i, "status", &node.Status);
    if (st.ok()) st = ReadText(n, i, keys.wakeup_interval, &node.WakeupInterval);
    if (st.ok() && keys.has_priority) st = ReadPriority(n, i, &node.Priority);
    // Returning no partial list matters, because StoreNodeList would mark the devices of the
    // unread nodes for removal.
    if (!st.ok()) return st;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

util::Result<std::vector<AdapterNode>> DecodeNodeListAnswer(const velmkit::VelmMessage& answer,
                                                            const NodeListKeys& keys) {
  const auto& raw = answer.GetRawObjectValue();
  if (!raw) return util::Status::Error("node list: the answer carries no object value");
  return DecodeNodeList(*raw, keys);
}

void FillFromNode(db::Device& d, const AdapterNode& node, std::string_view technology) {
  d.Technology = std::string(technology);
  // Has to happen before the caller assigns a new Status. With Status "online" and a node
  // reporting "DOWN", PreviousStatus becomes "online" here and the caller then sets "offline".
  d.PreviousStatus = d.Status;
  d.DeviceType.clear();
  d.Address = node.Address;
  d.ProductHash = node.Hash;
  d.PowerSource = node.PowerSource;
  d.MonOpStatus = std::string(db::kMonOpWaitForContact);
  // Known devices are renamed too: hash "ab" and address "5" give "ab:5" on every load.
  d.Name = node.Hash + ":" + node.Address;
}

ConnStatusMapping NewConnStatusMapping() {
  return {{"UP", std::string(db::kStatusOnline)},
          {"DOWN", std::string(db::kStatusOffline)},
          {"SLEEP", std::string(db::kStatusSleep)}};
}

// A status the mapping does not list gives an empty string, which the callers store as it is.
std::string MapStatus(const ConnStatusMapping& mapping, std::string_view status) {
  auto it = mapping.find(status);
  return it == mapping.end() ? std::string() : it->second;
}

std::string StatusFromAdapter(const db::Device& device, const ConnStatusMapping& mapping,
                              std::string_view adapter_status) {
  std::string mapped = MapStatus(mapping, adapter_status);
  if (mapped != db::kStatusOnline || device.Status != db::kStatusOffline) return mapped;
  bool lost = false;
  if (device.ActiveRules && device.ActiveRules->Rules) {
    for (const auto& [rule, entry] : *device.ActiveRules->Rules) {
      // The alert of a status the adapter reported ends with the adapter's.
      if (rule == kAdapterStatusRule || !entry.ActiveAlerts) continue;
      for (const db::ActiveAlert& alert : *entry.ActiveAlerts) {
        lost = lost || alert.Name == kContactLostAlert;
      }
    }
  }
  if (!lost) return mapped;
  EngineLog().Infof(
      "Device %s: the adapter reports it %.*s; kept offline with its open contact_lost until it "
      "answers",
      device.Address.c_str(), static_cast<int>(adapter_status.size()), adapter_status.data());
  return device.Status;
}

// Accepts an optional sign followed by decimal digits only. Empty text, a lone sign, spaces or a
// unit as in "60s" give 0, which the interval functions below treat like a reported zero.
int32_t ParseWakeupInterval(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate with saturation: a long run of digits gives the limit.
  int64_t value = 0;
  // 2147483648, one above the int32_t maximum, so that the negative limit -2147483648 can still be
  // reached after the sign is applied.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Stopping here keeps the int64_t from overflowing on long input. "99999999999" saturates to
    // 2147483648 and is returned as 2147483647; with a minus sign it gives -2147483648.
    if (value > kLimit) {
      value = kLimit;
      break;
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Zero stands for one day. An AC-powered device with exactly one day, reported or substituted,
// gets -1; other intervals pass unchanged, so 3600 stays 3600 even on AC power.
int32_t ZigbeeWakeupInterval(int32_t parsed, std::string_view power_source) {
  int32_t v = parsed == 0 ? kDayInSeconds : parsed;
  if (power_source == db::kPowerAC && v == kDayInSeconds) v = kNeverWakes;
  return v;
}

int32_t ZwaveWakeupInterval(int32_t parsed, std::string_view power_source,
                            std::string_view previous_monitoring_type) {
  int32_t v = ZigbeeWakeupInterval(parsed, power_source);
  // Applies the same one-day rule to this monitoring type whatever its power source: 0 becomes
  // 86400 and then -1, while 3600 is kept.
  if (previous_monitoring_type == db::kMonTypeFlirClimaxSmoke && v == kDayInSeconds) {
    v = kNeverWakes;
  }
  return v;
}

// No reported interval goes in here: the result is either one day or -1, decided by power source
// and monitoring type alone.
int32_t HubCoreWakeupInterval(std::string_view power_source, std::string_view monitoring_type) {
  int32_t v = power_source == db::kPowerAC ? kNeverWakes : kDayInSeconds;
  if (monitoring_type == db::kMonTypeFlirClimaxSmoke && v == kDayInSeconds) v = kNeverWakes;
  return v;
}

void StoreNodeList(db::MonDB& mdb, const std::vector<AdapterNode>& nodes, const NodeListStore& how,
                   util::Clock* clock) {
  // The devices of this technology the database holds now; the ones the
  // list names are taken out as they are met.
  std::map<int32_t, std::shared_ptr<db::Device>> snapshot;
  {
    db::RecordLock lock(&mdb.records_mu());
    for (const auto& d : mdb.GetDevices(lock)) {
      // The shared pointers keep these records alive after the lock is released. A device added by
      // another task from here on is not in the snapshot and so cannot be marked for removal
      // below.
      if (d->Technology == how.technology) snapshot[d->ID] = d;
    }
  }
  velmkit::AddressRefusals refusals;
  for (const AdapterNode& node : nodes) {
    // A refused node is skipped before the lookup, so it does not take a device out of the
    // snapshot.
    if (!refusals.Admit(node.Address)) continue;
    // Taken anew for each node, which lets other tasks at the records between nodes, and held from
    // the lookup to the store so that none can add the same device in between.
    db::RecordLock lock(&mdb.records_mu());
    std::shared_ptr<db::Device> device = mdb.GetDeviceByAddress(lock, node.Address, how.technology);
    const bool known = device != nullptr;
    if (!known) {
      device = std::make_shared<db::Device>();
      // Only new records get these starting values; a known device keeps its contact times, rules
      // and battery level through the refresh.
      util::Time now = clock->Now();
      device->LastContact = now;
      device->LastBatteryResponse = now;
      device->ActiveRules = db::NewActiveRules();
      device->BatteryLevel = 0;
    }
    how.fill(*device, node);
    if (known) {
      util::Status st = mdb.UpdateDevice(lock, device, how.technology);
      if (!st.ok()) EngineLog().Errorf(how.update_error, st.message().c_str());
      // Erased even when the update failed: the adapter did list the device, so a storage error
      // must not lead to its removal. A repeated address finds nothing left to erase, which is
      // harmless.
      snapshot.erase(device->ID);
    } else {
      util::Status st = mdb.AddDevice(lock, device);
      if (!st.ok()) EngineLog().Errorf(how.store_error, st.message().c_str());
    }
  }
  if (!refusals.empty()) {
    EngineLog().Warnf("Node list of the %.*s adapter: %s; left out",
                      static_cast<int>(how.technology.size()), how.technology.data(),
                      refusals.Text().c_str());
  }
  for (const auto& [id, device] : snapshot) {
    db::RecordLock lock(&mdb.records_mu());
    // The record is only flagged and stored here, not erased from the database.
    device->DeleteDevice = true;
    util::Status st = mdb.UpdateDevice(lock, device, how.technology);
    if (!st.ok())
      EngineLog().Errorf("Failed to update device in DB. Error: %s", st.message().c_str());
  }
}

}  // namespace waryfox::engine::actions
