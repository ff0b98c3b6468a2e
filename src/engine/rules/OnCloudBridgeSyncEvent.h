// onCloudBridgeSyncEvent: publishes a fresh device report when the cloud
// bridge reports a successful site synchronisation (service "clbridge",
// type "evt.site.sync_report", value "status" exactly "ok").
//
// Thread-safety: as Rule (the listener holds MonDB's record lock; the report
// is published without waiting).
#pragma once

#include "engine/RuleBase.h"

namespace waryfox::engine {

class OnCloudBridgeSyncEvent : public RuleBase {
 public:
  static constexpr const char* kName = "onCloudBridgeSyncEvent";
  explicit OnCloudBridgeSyncEvent(std::shared_ptr<RuleCommon> c) : RuleBase(std::move(c), kName) {}

  std::string Description() const override;
  // Never logs: anything that is not such a report simply does not match.
  bool IsMatch(const Subject& subject, const Flags& flags) override;
  util::Status Execute(const Subject& subject) override;
};

}  // namespace waryfox::engine
