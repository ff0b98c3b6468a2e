// The alert event "evt.alert.sys_report" that RiseAlert ("open") and
// CancelAlert ("closed") publish on the service event topic: its value
// object and its envelope.
//
// Thread-safety: pure functions; the caller holds the record lock while the
// device is read.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/AlertNotifier.h"
#include "db/Device.h"
#include "engine/actions/AlertOptions.h"
#include "util/Clock.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::engine::actions {

// The service event topic, on which every alert is published.
inline constexpr std::string_view kServiceEventTopic = "pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1";
inline constexpr std::string_view kAlertEventType = "evt.alert.sys_report";

// "zwave" for the technology "zw", any other technology unchanged.
std::string MapTechnology(std::string_view technology);
// The alert address of a device: MapTechnology(Technology) ":" Address.
std::string AlertAddress(const db::Device& device) REQUIRES(db::kRecords);

// The value object of an opening (open = true) or closing event, keys in
// ascending byte order.
nlohmann::json AlertEventValue(const db::Device& device, bool open, std::string_view alert_name,
                               std::string_view alert_text, const AlertOptions& options)
    REQUIRES(db::kRecords);
// The alert `alert_name` of the device as handed to an AlertNotifier, at `at`.
client::AlertNote AlertNoteOf(const db::Device& device, std::string_view alert_name,
                              std::string_view alert_text, util::Time at) REQUIRES(db::kRecords);

// The envelope: type "evt.alert.sys_report", service "waryfox", value type
// "object", no properties or tags.
velmkit::VelmMessage AlertEventMessage(const nlohmann::json& value, util::Clock* clock);

}  // namespace waryfox::engine::actions
