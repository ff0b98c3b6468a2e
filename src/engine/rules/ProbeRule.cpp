#include "engine/rules/ProbeRule.h"

namespace waryfox::engine::rules {

bool ProbeRule::IsMatch(const db::RecordLock& /*held*/, const DevicePtr& device, bool skip) {
  if (!Due(*device)) return false;
  // Under the radio queue the queue keeps the probes apart and one ping in
  // flight.
  if (RadioQueue* radio = common().deps().radio) return !radio->Queued(*device, kind_);
  return !SkipFlagged(*device, skip);
}

util::Status ProbeRule::Execute(const db::RecordLock& held, const DevicePtr& device) {
  ExecutionLog log(*this);
  log.Start(*device);
  if (RadioQueue* radio = common().deps().radio) {
    radio->Enqueue(held, device, kind_, DueSince(*device), this);
    return util::Status::OK();
  }
  return Send(held, device);
}

}  // namespace waryfox::engine::rules
