// RuleSteps: what several device rules share beyond the rule base: the
// names of the rules and alerts they refer to across files, the Z-Wave node
// test of the probing rules, running a device action built on the rule's
// context, the "not reported" alert text, and finding the device a
// message's topic names through its service address (12_0 -> 12).
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/Device.h"
#include "engine/RuleCommon.h"
#include "engine/actions/NodeList.h"
#include "util/Result.h"
#include "util/Time.h"
#include "velmkit/Message.h"

namespace waryfox::engine::rules {

// Rule names that other rules test or look up.
inline constexpr std::string_view kIsItTimeForPing = "isItTimeForPing";
inline constexpr std::string_view kIsItPingTimeout = "isItPingTimeout";
inline constexpr std::string_view kOnValidDeviceEvent = "onValidDeviceEvent";

// The alert of every lost-contact rule.
inline constexpr std::string_view kContactLost = actions::kContactLostAlert;

// A Z-Wave device other than the controller itself (node "1").
inline bool IsZWaveNode(const db::Device& device) REQUIRES(db::kRecords) {
  return device.Technology == db::kTechZWave && device.Address != "1";
}

inline bool IsSmokeSensor(const db::Device& device) REQUIRES(db::kRecords) {
  return device.MonitoringType == db::kMonTypeFlirClimaxSmoke ||
         device.MonitoringType == db::kMonTypeACClimaxSmoke;
}

// Runs the device action A (Ping, Battery, MarkDeviceOnline, ...) made with
// the rule's message client, database and clock, on the device with the
// action's own arguments; an action that cannot fail gives OK.
template <typename A, typename... Args>
util::Status RunAction(const RuleCommon& common, const DevicePtr& device, Args&&... args)
    REQUIRES(db::kRecords) {
  A action(common.deps());
  if constexpr (std::is_void_v<decltype(action.ExecuteOn(*device, args...))>) {
    action.ExecuteOn(*device, std::forward<Args>(args)...);
    return util::Status::OK();
  } else {
    return action.ExecuteOn(*device, std::forward<Args>(args)...);
  }
}

// Stamps LastRecovery (and marks the record changed) when the device is
// offline: it is heard from again.
void NoteRecovery(const RuleCommon& common, db::Device& device) REQUIRES(db::kRecords);

// "Device has not reported for more than [<duration>]".
std::string NotReportedFor(util::Duration silence);

// Device addresses derived from a topic's service address: the part before
// the first "_" (12_0 -> 12), or the address with every "_0" removed
// (12_0 -> 12, 12_1 stays 12_1).
std::string NodeBeforeUnderscore(std::string_view service_address);
std::string WithoutZeroSuffixes(std::string_view service_address);

// The device a message's topic names: the service address, turned into a
// device address by `derive`, looked up with the topic's resource name as
// technology. Errors: "can not detect device address from topic address
// <topic>", "message do not contain device address ", "device with
// address <address> could not be found ".
util::Result<DevicePtr> DeviceOfTopic(const db::RecordLock& held, const velmkit::Message& message,
                                      db::MonDB& mdb, std::string (*derive)(std::string_view))
    REQUIRES(db::kRecords);

}  // namespace waryfox::engine::rules
