// RiseAlert and CancelAlert: publish the opening ("open") and the closing
// ("closed") alert event of a device on the service event topic. Which alert
// opens or closes when, and its bookkeeping in the device's ActiveRules, is
// the rules' business; these actions only build and publish the event.
// RiseAlert also stamps the device's LastNotify (even when publishing
// fails). The options: CorrelationId and TriggerRule for RiseAlert,
// CorrelationId and CancelRule for CancelAlert.
//
// Thread-safety: one use by one task, which holds the record lock of the
// device (see Action.h).
#pragma once

#include <string>

#include "db/Device.h"
#include "engine/actions/AlertOptions.h"
#include "util/Clock.h"
#include "velmkit/Bus.h"

namespace waryfox::engine::actions {

// The shared steps of the two alert actions.
class AlertAction {
 public:
  util::Status ExecuteOn(db::Device& device, const AlertOptions& options) REQUIRES(db::kRecords);
  // "rise alert ( <alert name> )" or "cancel alert ( <alert name> )".
  std::string Name() const;

 protected:
  AlertAction(velmkit::Bus* velm, std::string alert_name, std::string alert_text, bool open,
              util::Clock* clock);

  velmkit::Bus* velm_;
  std::string alert_name_;
  std::string alert_text_;

 private:
  bool open_;
  util::Clock* clock_;
};

class RiseAlert : public AlertAction {
 public:
  RiseAlert(velmkit::Bus* velm, std::string alert_name, std::string alert_text, util::Clock* clock)
      : AlertAction(velm, std::move(alert_name), std::move(alert_text), true, clock) {}
};

class CancelAlert : public AlertAction {
 public:
  CancelAlert(velmkit::Bus* velm, std::string alert_name, util::Clock* clock)
      : AlertAction(velm, std::move(alert_name), "", false, clock) {}
};

}  // namespace waryfox::engine::actions
