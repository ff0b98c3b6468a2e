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
  // Never fails: a problem is logged and gives false.
  virtual bool IsMatch(const MessagePtr& message) = 0;
  virtual util::Status Execute(const MessagePtr& message) = 0;
  EventRule* AsEventRule() override { return this; }
};

}  // namespace waryfox::engine
