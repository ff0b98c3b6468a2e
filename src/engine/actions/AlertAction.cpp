#include "engine/actions/AlertAction.h"

#include <utility>

#include <fmt/format.h>

#include "engine/EngineLog.h"
#include "engine/actions/AlertEvent.h"
#include "util/Time.h"
#include "velmkit/Address.h"

namespace waryfox::engine::actions {

AlertAction::AlertAction(velmkit::Bus* velm, std::string alert_name, std::string alert_text,
                         bool open, util::Clock* clock)
    : velm_(velm),
      alert_name_(std::move(alert_name)),
      alert_text_(std::move(alert_text)),
      open_(open),
      clock_(clock) {}

std::string AlertAction::Name() const {
  return fmt::format("{} alert ( {} )", open_ ? "rise" : "cancel", alert_name_);
}

util::Status AlertAction::ExecuteOn(db::Device& d, const AlertOptions& options, AlertEvents* events,
                                    const Commit& commit) {
  util::Duration start = clock_->Monotonic();
  const AlertOptions* opts = &options;
  const std::string& rule = open_ ? opts->TriggerRule : opts->CancelRule;
  auto& log = EngineLog();
  std::string name = Name();
  log.Debugf(open_ ? "Executing [ %s ][ %s ][ %s ] for device [ %s ][ %s ]  start"
                   : "Executing [ %s ][ %s ][ %s ] for device [ %s ][ %s ] start",
             name.c_str(), opts->CorrelationId.c_str(), rule.c_str(), d.Address.c_str(),
             d.Technology.c_str());
  auto complete = [&](util::Status st) REQUIRES(db::kRecords) {
    if (DebugEnabled()) {
      log.Debugf("Executing [ %s ][ %s ][ %s ] for device [ %s ][ %s ] complete at %s",
                 name.c_str(), opts->CorrelationId.c_str(), rule.c_str(), d.Address.c_str(),
                 d.Technology.c_str(), util::FormatDuration(clock_->Monotonic() - start).c_str());
    }
    return st;
  };
  if (open_) d.LastNotify = clock_->Now();
  bool committed = false;
  auto commit_once = [&](db::MonDB::StoredEvent* event) {
    if (commit && !std::exchange(committed, true)) commit(event);
  };
  auto address = velmkit::NewAddressFromString(kServiceEventTopic);
  if (!address.ok()) {
    log.Errorf("Could not convert alert topic %s to velm address",
               std::string(kServiceEventTopic).c_str());
    commit_once(nullptr);
    return complete(address.status());
  }
  velmkit::VelmMessage msg =
      AlertEventMessage(AlertEventValue(d, open_, alert_name_, alert_text_, *opts), clock_);
  util::Status st;
  if (events == nullptr) {
    commit_once(nullptr);
    st = velm_->Publish(*address, msg);
  } else if (auto out = velm_->Encode(*address, msg); !out.ok()) {
    commit_once(nullptr);
    st = out.status();
  } else {
    db::MonDB::StoredEvent event{0, std::move(out->topic), std::move(out->payload)};
    commit_once(&event);
    st = events->Publish(event);
  }
  if (!st.ok()) {
    log.Errorf("Failed to publish alert for device %s. Error: %s", d.Address.c_str(),
               st.message().c_str());
  }
  return complete(st);
}

}  // namespace waryfox::engine::actions
