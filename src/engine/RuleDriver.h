// RuleDriver: how subjects are offered to rules, the same for the core's
// loops and for the tests that drive rules. It looks the two drivers' rules
// up once, in their order, and offers a subject to a rule with MonDB's
// record lock held around its IsMatch and, when that matches, its Execute.
//  - DispatchMessage: the message listener's handling of one message: the
//    debug line naming it, the device-address check of a device event (a
//    refused address reaches no rule), then every event rule in order,
//    whatever earlier rules did; a failed rule is logged at debug level and
//    the device table printed after every executed rule.
//  - CheckingPass: one pass of the device checking loop over the records
//    taken at its start: every device offered to every timed rule in order,
//    with the skip flag (set while a ping is in progress on some device;
//    a device that a rule starts pinging sets it for the rest of the pass),
//    the removal check (a record removed during the pass is offered to no
//    further rule), the warning of an empty slot and the error line of a
//    failed rule. The caller's hooks add the pauses and the flush.
// Given the service's metrics, it counts every rule execution under the
// rule's name.
//
// Thread-safety: the rule lists are fixed at construction; DispatchMessage
// and CheckingPass may run on different tasks at once (each rule runs under
// the record lock).
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "db/MonDB.h"
#include "engine/DeviceRule.h"
#include "engine/EventRule.h"
#include "engine/Rule.h"
#include "engine/RuleRegistry.h"
#include "engine/Subject.h"
#include "metrics/ServiceMetrics.h"
#include "util/Status.h"

namespace waryfox::engine {

class RuleDriver {
 public:
  // A null registry gives empty slots only; null metrics count nothing.
  RuleDriver(db::MonDB* mdb, const RuleRegistry* registry,
             metrics::ServiceMetrics* metrics = nullptr);

  // One rule that executed: its outcome, and whether it sent a command over
  // the radio (a ping or a battery request).
  struct Execution {
    const Rule& rule;
    const util::Status& status;
    bool sent_probe;
  };

  // Offers the message to the event rules; `executed` is called after every
  // rule that executed, outside the lock.
  void DispatchMessage(const MessagePtr& message,
                       const std::function<void(const Execution&)>& executed = {}) const;

  struct PassHooks {
    // After every executed rule, outside the lock; false ends the pass.
    std::function<bool(const Execution&)> after_rule;
    // After the device's last rule.
    std::function<void(const DevicePtr&)> after_device;
  };
  // One pass; false when the stop (looked at before every rule) or a hook
  // ended it early.
  bool CheckingPass(std::stop_token stop, const PassHooks& hooks) const;

  // True when some device of the list has a ping in progress ("pip").
  bool PingInProgress(const std::vector<DevicePtr>& devices) const;

 private:
  db::MonDB* const mdb_;
  // nullptr for a slot the registry lacks.
  const std::vector<EventRule*> listener_rules_;
  const std::vector<DeviceRule*> checking_rules_;
  // Each slot's execution counter; nullptr for an empty slot or without
  // metrics.
  const std::vector<metrics::Counter*> listener_executions_;
  const std::vector<metrics::Counter*> checking_executions_;
};

}  // namespace waryfox::engine
