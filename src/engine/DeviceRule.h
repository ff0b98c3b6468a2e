// DeviceRule: a rule of the device checking loop, offered every device on
// every tick. `skip` is the skip flag: true while a ping is in progress on
// some device; only the probing rules read it (RuleBase::SkipFlagged).
//
// Thread-safety: as Rule (drivers hold MonDB's record lock around IsMatch
// and Execute).
#pragma once

#include "engine/RuleBase.h"

namespace waryfox::engine {

class DeviceRule : public RuleBase {
 public:
  using RuleBase::RuleBase;
  // Both run with MonDB's record lock held: `held` is the driver's lock.
  // Never fails: a problem is logged and gives false.
  virtual bool IsMatch(const db::RecordLock& held, const DevicePtr& device, bool skip)
      REQUIRES(db::kRecords) = 0;
  virtual util::Status Execute(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) = 0;
  DeviceRule* AsDeviceRule() override { return this; }
};

}  // namespace waryfox::engine
