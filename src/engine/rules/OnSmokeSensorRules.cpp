#include "engine/rules/OnSmokeSensorRules.h"

#include <chrono>

#include "engine/actions/MarkAction.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine::rules {

using db::Device;
using std::chrono::hours;
using std::chrono::minutes;

// Power off: from the first tick of the outage, and once it lasts 60 minutes.
const SmokeSensorRuleRow kSmokeSensorAcOffNow{.name = "onSmokeSensorAcOffNow",
                                              .flag = &Device::HavePowerOutage,
                                              .alert_name = "smoke_sensor_ac_off",
                                              .alert_text = "The smoke sensor has power outage",
                                              .stop_when_offline = false,
                                              .record = RecordOn::kAlways};
const SmokeSensorRuleRow kSmokeSensorAcOffFor60min{
    .name = "onSmokeSensorAcOffFor60min",
    .flag = &Device::HavePowerOutage,
    .since = &Device::LastPowerOutage,
    .fixed_threshold = minutes(60),
    .alert_name = "smoke_sensor_ac_off_60min",
    .alert_text = "The smoke sensor has power outage for more than 60min",
    .stop_when_offline = false};
// Silence past the configured thresholds; the texts keep their fixed durations.
const SmokeSensorRuleRow kSmokeSensorLost60min{
    .name = "onSmokeSensorLost60min",
    .flir_only = true,
    .since = &Device::LastContact,
    .heard_only = true,
    .threshold = &Settings::SmokeSensorLost60minThreshold,
    .alert_name = "smoke_sensor_lost_60min",
    .alert_text = NotReportedFor(hours(1))};
const SmokeSensorRuleRow kSmokeSensorLost3h{
    .name = "onSmokeSensorLost3h",
    .since = &Device::LastContact,
    .heard_only = true,
    .threshold = &Settings::SmokeSensorLost3hThreshold,
    .alert_name = "smoke_sensor_lost_3h",
    .alert_text = "The smoke sensor has not reported status for more than 3h"};
const SmokeSensorRuleRow kSmokeSensorLost12h{
    .name = "onSmokeSensorLost12h",
    .since = &Device::LastContact,
    .heard_only = true,
    .threshold = &Settings::SmokeSensorLost12hThreshold,
    .alert_name = "smoke_sensor_lost_12h",
    .alert_text = "The smoke sensor has not reported status for more than 12h"};
const SmokeSensorRuleRow kSmokeSensorLost24h{.name = "onSmokeSensorLost24h",
                                             .since = &Device::LastContact,
                                             .heard_only = true,
                                             .threshold = &Settings::SmokeSensorLost24hThreshold,
                                             .alert_name = kContactLost,
                                             .alert_text = NotReportedFor(hours(24)),
                                             .mark_offline = true};
// Cover removed for 6 and 12 hours.
const SmokeSensorRuleRow kSmokeSensorTempered6h{
    .name = "onSmokeSensorTempered6h",
    .flag = &Device::IsCoverRemoved,
    .since = &Device::LastTemperActive,
    .fixed_threshold = hours(6),
    .alert_name = "smoke_sensor_tempered_6h",
    .alert_text = "The smoke sensor has removed cover for more than 6h",
    .stop_when_offline = false};
const SmokeSensorRuleRow kSmokeSensorTempered12h{
    .name = "onSmokeSensorTempered12h",
    .flag = &Device::IsCoverRemoved,
    .since = &Device::LastTemperActive,
    .fixed_threshold = hours(12),
    .alert_name = "smoke_sensor_tempered_12h",
    .alert_text = "The smoke sensor has removed cover for more than 12h",
    .stop_when_offline = false};

bool SmokeSensorRule::IsMatch(const db::RecordLock& /*held*/, const DevicePtr& device,
                              bool /*skip*/) {
  if (device->Technology != db::kTechZWave) return false;
  if (ActiveAlready(*device)) return false;
  const bool type_watched = row_.flir_only ? device->MonitoringType == db::kMonTypeFlirClimaxSmoke
                                           : IsSmokeSensor(*device);
  if (!type_watched) return false;
  if (row_.flag != nullptr && !((*device).*row_.flag)) return false;
  if (row_.since == nullptr) return true;
  util::Duration threshold =
      row_.threshold != nullptr ? common().config().*row_.threshold : row_.fixed_threshold;
  const util::Time& since = (*device).*row_.since;
  return row_.heard_only ? common().SilentFor(since, threshold)
                         : common().Elapsed(since, threshold);
}

util::Status SmokeSensorRule::Execute(const db::RecordLock& /*held*/, const DevicePtr& device) {
  ExecutionLog log(*this);
  log.Start(*device);
  if (row_.stop_when_offline && device->Status == db::kStatusOffline &&
      common().IsActive(*device, name())) {
    return util::Status::OK();
  }
  if (row_.mark_offline) {
    util::Status st = RunAction<actions::MarkDeviceOffline>(common(), device);
    if (!st.ok()) return st;
  } else {
    MarkChanged(*device);
  }
  util::Status st =
      RaiseAndRecord(device, std::string(row_.alert_name), row_.alert_text, row_.record);
  return row_.record == RecordOn::kAlways ? util::Status::OK() : st;
}

}  // namespace waryfox::engine::rules
