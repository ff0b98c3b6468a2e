// RiseAlert and CancelAlert: publish the opening ("open") and the closing
// ("closed") alert event of a device on the service event topic. Which alert
// opens or closes when, and its bookkeeping in the device's ActiveRules, is
// the rules' business; these actions only build and publish the event.
// RiseAlert also stamps the device's LastNotify (even when publishing
// fails). The options: CorrelationId and TriggerRule for RiseAlert,
// CorrelationId and CancelRule for CancelAlert. With the stored alert
// events (AlertEvents), the caller's `commit` stores the record's change
// together with the event as it will be published, then the event leaves
// asking for the broker's acknowledgement; `commit` is called exactly once
// before anything is published (with no event when the events are not kept
// or the event could not be built).
//
// Thread-safety: one use by one task, which holds the record lock of the
// device (see Action.h).
#pragma once

#include <functional>
#include <string>

#include "db/Device.h"
#include "db/MonDB.h"
#include "engine/AlertEvents.h"
#include "engine/actions/AlertOptions.h"
#include "util/Clock.h"
#include "velmkit/Bus.h"

namespace waryfox::engine::actions {

// The shared steps of the two alert actions.
class AlertAction {
 public:
  using Commit = std::function<void(db::MonDB::StoredEvent* event)>;
  util::Status ExecuteOn(db::Device& device, const AlertOptions& options,
                         AlertEvents* events = nullptr, const Commit& commit = {})
      REQUIRES(db::kRecords);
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
