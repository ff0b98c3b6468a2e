// AlarmReportRule: the shared shape of the four power-outage and tamper
// rules (OnPowerOutage.h, OnTemper.h). They take alarm reports
// ("evt.alarm.report" of the service "alarm_power" or "alarm_burglar",
// value with the texts "event" and "status") of the device at the topic's
// service address with every "_0" removed (12_0 -> 12, 12_1 stays 12_1).
//  - AlarmActivRule opens a condition: it sets the device's flag, stamps the
//    time (the smoke-sensor thresholds count from the latest alarm) and marks
//    itself active. Its Cancel clears the flag and the entry. An alarm for a
//    device that is not in the database does not match.
//  - AlarmDeactivRule ends it: it cancels its cancellation set (the
//    activating rule and the smoke-sensor rules grown from the condition),
//    which closes their alerts.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/EventRule.h"

namespace waryfox::engine::rules {

struct AlarmReport {
  std::string_view service;
  std::string_view event;
  std::string_view status;
};

class AlarmReportRule : public EventRule {
 public:
  bool IsMatch(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;

 protected:
  AlarmReportRule(std::shared_ptr<RuleCommon> common, std::string name, AlarmReport report,
                  bool needs_known_device)
      : EventRule(std::move(common), std::move(name)),
        report_(report),
        needs_known_device_(needs_known_device) {}
  // The device of the alarm (see the header comment for the errors).
  util::Result<DevicePtr> AlarmDevice(const db::RecordLock& held,
                                      const velmkit::Message& message) const REQUIRES(db::kRecords);

  const AlarmReport report_;

 private:
  const bool needs_known_device_;
};

// The condition an activating alarm opens: a flag and its time stamp.
struct AlarmCondition {
  bool db::Device::*flag;
  util::Time db::Device::*since;
};

class AlarmActivRule : public AlarmReportRule {
 public:
  util::Status Execute(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
  // Clears the flag and removes the entry; closes nothing (the entry holds
  // no alert).
  util::Status Cancel(const DevicePtr& device, const std::string& cancel_rule,
                      const std::string& rule_name) REQUIRES(db::kRecords) override;

 protected:
  AlarmActivRule(std::shared_ptr<RuleCommon> common, std::string name, AlarmReport report,
                 AlarmCondition condition)
      : AlarmReportRule(std::move(common), std::move(name), report, true), condition_(condition) {}

 private:
  const AlarmCondition condition_;
};

class AlarmDeactivRule : public AlarmReportRule {
 public:
  util::Status Execute(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;

 protected:
  AlarmDeactivRule(std::shared_ptr<RuleCommon> common, std::string name, AlarmReport report)
      : AlarmReportRule(std::move(common), std::move(name), report, false) {}
};

}  // namespace waryfox::engine::rules
