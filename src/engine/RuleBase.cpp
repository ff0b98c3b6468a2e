#include "engine/RuleBase.h"

#include <optional>

#include "engine/EngineLog.h"
#include "engine/actions/AlertAction.h"
#include "engine/actions/AlertEvent.h"
#include "metrics/ServiceMetrics.h"

namespace waryfox::engine {

ExecutionLog::ExecutionLog(const RuleBase& rule)
    : rule_(rule), start_(rule.common().clock()->Monotonic()) {}

void ExecutionLog::Start(const db::Device& device) {
  state_ = State::kDevice;
  if (!DebugEnabled()) return;
  address_ = device.Address;
  technology_ = device.Technology;
  EngineLog().Debugf("Executing [ %s ] for device [ %s ][ %s ] start", rule_.name().c_str(),
                     address_.c_str(), technology_.c_str());
}

void ExecutionLog::StartWithoutDevice() {
  state_ = State::kNoDevice;
  EngineLog().Debugf("Executing [ %s ] for start", rule_.name().c_str());
}

ExecutionLog::~ExecutionLog() {
  if (state_ == State::kNone || !DebugEnabled()) return;
  std::string elapsed = util::FormatDuration(rule_.common().clock()->Monotonic() - start_);
  if (state_ == State::kDevice) {
    EngineLog().Debugf("Executing [ %s ] for device [ %s ][ %s ] complete at %s",
                       rule_.name().c_str(), address_.c_str(), technology_.c_str(),
                       elapsed.c_str());
  } else {
    EngineLog().Debugf("Executing [ %s ] complete at %s", rule_.name().c_str(), elapsed.c_str());
  }
}

bool RuleBase::ActiveAlready(const db::Device& device) const {
  if (!common_->IsActive(device, name_)) return false;
  EngineLog().Debugf("Rule [%s] execution for device [%s] skipped, because rule is active already",
                     name_.c_str(), device.Address.c_str());
  return true;
}

bool RuleBase::SkipFlagged(const db::Device& device, bool skip) const {
  if (!skip) return false;
  EngineLog().Debugf(
      "Rule [%s] execution for device [%s] skipped, because core passed skip flag true",
      name_.c_str(), device.Address.c_str());
  return true;
}

util::Result<DevicePtr> RuleBase::DeviceOfMessage(const db::RecordLock& held,
                                                  const velmkit::Message& message) const {
  auto [value_map, st] = common_->ToValueMap(message);
  if (!st.ok()) return st;
  std::string technology = message.Addr ? message.Addr->ResourceName : std::string();
  return common_->ExtractDevice(held, value_map, technology, RuleCommon::SourceOf(message));
}

util::Status RuleBase::RaiseAndRecord(const DevicePtr& device, const std::string& alert_name,
                                      const std::string& alert_text, RecordOn record) const {
  actions::AlertOptions options;
  options.CorrelationId = RuleCommon::NewCorrelationId();
  options.TriggerRule = name_;
  options.AlertName = alert_name;
  const db::ActiveAlert alert{options.CorrelationId, alert_name};
  // The store holds the alert before its opening event leaves.
  const std::optional<db::ActiveRules> before = device->ActiveRules;
  MarkActive(device);
  common_->RecordAlert(device, name_, alert);
  util::Status st =
      actions::RiseAlert(common_->velm(), alert_name, alert_text, common_->clock())
          .ExecuteOn(*device, options, common_->deps().alert_events,
                     [&](db::MonDB::StoredEvent* event) REQUIRES(db::kRecords) {
                       common_->CommitAlertChange(*device, alert, /*open=*/true, event);
                     });
  common_->MarkChanged(*device);  // the raise set LastNotify
  if (!st.ok() && record == RecordOn::kSuccess) {
    // Not raised: the store forgets it again.
    device->ActiveRules = before;
    common_->CommitAlertChange(*device, alert, /*open=*/false);
    return st;
  }
  if (client::AlertNotifier* out = common_->deps().alert_notifier)
    out->Opened(actions::AlertNoteOf(*device, alert_name, alert_text, device->LastNotify));
  if (metrics::ServiceMetrics* m = common_->deps().metrics) {
    m->alerts_opened->With({alert_name})->Inc();
    m->alert_series->Opened({alert.ID, alert_name, device->Technology, device->Address, name_},
                            common_->clock()->Now().UnixMilli() / 1e3);
  }
  return st;
}

}  // namespace waryfox::engine
