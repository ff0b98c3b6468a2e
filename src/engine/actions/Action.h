// Action: the contract of everything rules, the core and the service API do
// to devices and to the bus: ExecuteOn(target, options) and a short Name for
// log lines. Options are positional and specific to each action (the alert
// actions take AlertOptions first, MarkBatteryReportResponse the level as
// int64_t). CommandCommon carries the message cast shared by actions that
// work on bus messages.
//
// Actions take no lock: they run on the task of their caller, which holds
// MonDB's record lock around the rule that uses them (see Rule.h).
//
// Thread-safety: an action object is made for one use by one task.
#pragma once

#include <any>
#include <string>
#include <vector>

#include "engine/Subject.h"
#include "util/Status.h"

namespace waryfox::engine::actions {

using Options = std::vector<std::any>;

class Action {
 public:
  virtual ~Action() = default;
  virtual util::Status ExecuteOn(const Subject& target, const Options& options) = 0;
  virtual std::string Name() const = 0;
};

// What a rule passes as the first option of RiseAlert and CancelAlert.
struct AlertOptions {
  std::string CorrelationId;  // "correlationId"
  std::string TriggerRule;    // "triggerRule", read by RiseAlert
  std::string CancelRule;     // "cancelRule", read by CancelAlert
  std::string AlertName;      // "alertName", informational
};

// Operations shared by actions (the service API handler embeds it).
class CommandCommon {
 public:
  util::Result<MessagePtr> CastToVelmMessage(const Subject& value) const {
    return engine::CastToVelmMessage(value);
  }
};

}  // namespace waryfox::engine::actions
