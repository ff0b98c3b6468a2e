// AlertOptions: what a rule passes to RiseAlert and CancelAlert besides the
// device: the correlation id of the occurrence and the rule that opens or
// closes it.
//
// Thread-safety: a plain value.
#pragma once

#include <string>

namespace waryfox::engine::actions {

struct AlertOptions {
  std::string CorrelationId;  // "correlationId"
  std::string TriggerRule;    // "triggerRule", read by RiseAlert
  std::string CancelRule;     // "cancelRule", read by CancelAlert
  std::string AlertName;      // "alertName", informational
};

}  // namespace waryfox::engine::actions
