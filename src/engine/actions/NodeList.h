// NodeList: what the adapter inventory loaders share. The node records of
// the adapters' "evt.network.all_nodes_report" answers and their strict
// decoding, the adapter-status mapping, the reading of a wake-up interval
// text, the wake-up rules of the three inventories, and the step that
// brings the database in line with one adapter's node list (new nodes
// added, known ones refreshed, devices the adapter no longer lists marked
// for removal).
//
// Thread-safety: the pure functions are safe from any thread. StoreNodeList
// takes MonDB's record lock around each record's test-and-change and never
// waits while holding it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/Device.h"
#include "db/MonDB.h"
#include "engine/Settings.h"
#include "util/Clock.h"
#include "util/Result.h"
#include "velmkit/Bus.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::engine::actions {

// The device's monitoring type under the settings' product policies (none
// without settings).
std::string ResolveMonitoringType(const Settings* config, const db::Device& device)
    REQUIRES(db::kRecords);

// The error a loader returns when its stop was requested.
inline constexpr std::string_view kLoadingStopped = "loading stopped";
// The error of an adapter loader given no request/response client.
inline constexpr std::string_view kNoRequestClient = "no request/response client";

// One node of an adapter's list. Z-Wave lists carry "hash", "wakeup_int"
// and "priority"; Zigbee lists "product_hash" and "wakeup_interval".
struct AdapterNode {
  std::string Address;
  std::string Hash;
  std::string PowerSource;
  std::string Status;
  std::string WakeupInterval;
  int32_t Priority = 0;
};

// The JSON keys of one adapter's node records.
struct NodeListKeys {
  std::string_view hash;
  std::string_view wakeup_interval;
  bool has_priority;
};
inline constexpr NodeListKeys kZwaveNodeKeys{"hash", "wakeup_int", true};
inline constexpr NodeListKeys kZigbeeNodeKeys{"product_hash", "wakeup_interval", false};

// Decodes the raw JSON value of a node-list answer: an array of node objects
// (null reads as an empty list). Members not listed are ignored; a listed
// member of the wrong JSON type, or a priority that is not an integer, fails
// the whole list with an error naming the node and the member.
util::Result<std::vector<AdapterNode>> DecodeNodeList(std::string_view raw_json,
                                                      const NodeListKeys& keys);

// The node list of an adapter's answer envelope; an answer without an
// object value fails.
util::Result<std::vector<AdapterNode>> DecodeNodeListAnswer(const velmkit::VelmMessage& answer,
                                                            const NodeListKeys& keys);

// Adapter status text -> device Status: "UP" online, "DOWN" offline, "SLEEP"
// sleep. A fresh map for every loader.
using ConnStatusMapping = std::map<std::string, std::string, std::less<>>;
ConnStatusMapping NewConnStatusMapping();
// The mapped status, or "" for a status the mapping lacks.
std::string MapStatus(const ConnStatusMapping& mapping, std::string_view status);

// The alert of every lost-contact rule.
inline constexpr std::string_view kContactLostAlert = "contact_lost";
// The rule that raises it on a change to offline made elsewhere (a "DOWN"
// in the adapter's list).
inline constexpr std::string_view kAdapterStatusRule = "onDeviceOffline";
// The status a load gives a known device from the adapter's: the mapped
// status, except that a device held offline with an open "contact_lost"
// alert of its own silence (a rule other than onDeviceOffline: a ping
// time-out or failure, a missed wake-up, a smoke sensor's 24 hours) stays
// offline when the adapter reports it online. The adapter lists a dead node
// as "UP" until it fails to reach it; only a sign of life (a ping answer, a
// device event, a wake-up) ends the loss. A loss the adapter itself
// reported ("DOWN") ends with its "UP", as before.
std::string StatusFromAdapter(const db::Device& device, const ConnStatusMapping& mapping,
                              std::string_view adapter_status) REQUIRES(db::kRecords);

// A wake-up interval text read as a decimal integer with an optional sign:
// anything else gives 0; a number beyond the signed 32-bit range gives the
// nearest limit.
int32_t ParseWakeupInterval(std::string_view text);

// The wake-up rules (seconds; -1: never expected to wake up).
// Z-Wave: 0 becomes 86400; 86400 becomes -1 for the power source "ac", and
// for a device whose monitoring type before the load was "flir_climax_smoke".
int32_t ZwaveWakeupInterval(int32_t parsed, std::string_view power_source,
                            std::string_view previous_monitoring_type);
// Zigbee: 0 becomes 86400; 86400 becomes -1 for the power source "ac".
int32_t ZigbeeWakeupInterval(int32_t parsed, std::string_view power_source);
// Hub core: -1 for the power source "ac", 86400 otherwise, and -1 when the
// resolved monitoring type is "flir_climax_smoke".
int32_t HubCoreWakeupInterval(std::string_view power_source, std::string_view monitoring_type);

// What both adapter loaders set alike from a node: Technology,
// PreviousStatus (the status as it was), DeviceType cleared, Address,
// ProductHash, PowerSource, MonOpStatus "wfc" and Name (hash ":" address).
void FillFromNode(db::Device& device, const AdapterNode& node, std::string_view technology)
    REQUIRES(db::kRecords);

// How StoreNodeList treats one adapter's nodes.
struct NodeListStore {
  std::string_view technology;
  // Fills a record from a node (Technology, statuses, identity, wake-up,
  // monitoring type). Called with the record lock held.
  std::function<void(db::Device& device, const AdapterNode& node)> fill;
  // Error lines of a listed node that cannot be updated / stored.
  const char* update_error;
  const char* store_error;
};

// Brings the database in line with one adapter's node list: each node's
// device is looked up by address and technology (a new one starts with
// LastContact and LastBatteryResponse now, empty active rules and battery
// level 0), filled and updated or added; every device of that technology
// the list does not name is marked for removal (DeleteDevice) and updated.
// Failures are logged and the next node is taken. Nodes whose address the
// device-address check refuses are left out, with one warning for the list.
void StoreNodeList(db::MonDB& mdb, const std::vector<AdapterNode>& nodes, const NodeListStore& how,
                   util::Clock* clock);

}  // namespace waryfox::engine::actions
