// EventRule: a rule of the message listener, offered every delivered
// message.
//
// Thread-safety: as Rule (the listener holds MonDB's record lock around
// IsMatch and Execute).
#pragma once

#include "engine/RuleBase.h"

namespace waryfox::engine {

class EventRule : public RuleBase {
 public:
  using RuleBase::RuleBase;
  // Both run with MonDB's record lock held: `held` is the listener's lock.
  // Never fails: a problem is logged and gives false.
  virtual bool IsMatch(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) = 0;
  virtual util::Status Execute(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) = 0;
  // Called right after Execute once the lock is released, before the next
  // rule is offered the message: what Execute prepared under the lock and
  // must not do holding it (publishing an answer) is done here.
  virtual void AfterExecute() {}
  EventRule* AsEventRule() override { return this; }
};

}  // namespace waryfox::engine
