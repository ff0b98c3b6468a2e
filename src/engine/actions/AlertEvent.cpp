#include "engine/actions/AlertEvent.h"

#include "util/Time.h"

namespace waryfox::engine::actions {

std::string MapTechnology(std::string_view technology) {
  if (technology == db::kTechZWave) return "zwave";
  return std::string(technology);
}

std::string AlertAddress(const db::Device& device) {
  return MapTechnology(device.Technology) + ":" + device.Address;
}

nlohmann::json AlertEventValue(const db::Device& device, bool open, std::string_view alert_name,
                               std::string_view alert_text, const AlertOptions& options) {
  std::string address = AlertAddress(device);
  nlohmann::json payload = {
      {"device_addr", address},
      {"last_contacted", util::ToTimeString(device.LastContact)},
      {"last_ping", util::ToTimeString(device.LastPing)},
      {"last_ping_response", util::ToTimeString(device.LastPingResponse)},
      {"last_wakeup", util::ToTimeString(device.LastWakeup)},
      {"last_ac_off", util::ToTimeString(device.LastPowerOutage)},
      {"last_temper_activ", util::ToTimeString(device.LastTemperActive)},
      {"oper_status", device.MonOpStatus},
      {"status", device.Status},
      {"technology", device.Technology},
      {"power_source", device.PowerSource},
      {"hash", device.ProductHash},
      {"mon_type", device.MonitoringType},
  };
  if (open) {
    payload["trigger_rule"] = options.TriggerRule;
  } else {
    payload["cancel_rule"] = options.CancelRule;
  }
  return nlohmann::json{
      {"name", alert_name},
      {"group", "device_monitoring"},
      {"state", open ? "open" : "closed"},
      {"level", "warning"},
      {"event_id", open ? options.CorrelationId : address + "_closed"},
      {"event_cor_id", open ? std::string() : options.CorrelationId},
      {"payload", std::move(payload)},
      {"text", open ? std::string(alert_text) : std::string()},
  };
}

client::AlertNote AlertNoteOf(const db::Device& device, std::string_view alert_name,
                              std::string_view alert_text, util::Time at) {
  return {std::string(alert_name), device.Technology, device.Address, std::string(alert_text), at};
}

velmkit::VelmMessage AlertEventMessage(const nlohmann::json& value, util::Clock* clock) {
  // Record texts need not be valid UTF-8: replace what is not.
  velmkit::Record record{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  return velmkit::NewMessage(std::string(kAlertEventType), "waryfox", "object", std::move(record),
                             std::nullopt, std::nullopt, nullptr, clock);
}

}  // namespace waryfox::engine::actions
