// ProbeRule: the base of the two timed rules that probe a device over the
// radio (isItTimeForPing, isItTimeForBattery). The rule matches a device
// whose own conditions say the probe is due (Due); then, under the radio
// queue, it queues the probe unless one of its kind is queued already, and
// otherwise it sends it at once unless the skip flag is set (a ping in
// flight somewhere on the hub). Sending (Send) marks the rule active on
// the device and runs the probe's action, whether at once or later from
// the queue, which asks Due again just before.
//
// Thread-safety: as every rule (drivers hold MonDB's record lock, Rule.h).
#pragma once

#include <memory>
#include <string>

#include "engine/DeviceRule.h"
#include "engine/RadioQueue.h"

namespace waryfox::engine::rules {

class ProbeRule : public DeviceRule, public ProbeSender {
 public:
  bool IsMatch(const db::RecordLock& held, const DevicePtr& device, bool skip)
      REQUIRES(db::kRecords) override;
  util::Status Execute(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) override;
  bool StillDue(const db::RecordLock& /*held*/, const DevicePtr& device)
      REQUIRES(db::kRecords) override {
    return Due(*device);
  }

 protected:
  ProbeRule(std::shared_ptr<RuleCommon> common, std::string name, ProbeKind kind)
      : DeviceRule(std::move(common), std::move(name)), kind_(kind) {}
  // The device's own conditions for the probe.
  virtual bool Due(const db::Device& device) REQUIRES(db::kRecords) = 0;
  // Since when the probe is due (its last one plus the interval).
  virtual util::Time DueSince(const db::Device& device) REQUIRES(db::kRecords) = 0;

 private:
  const ProbeKind kind_;
};

}  // namespace waryfox::engine::rules
