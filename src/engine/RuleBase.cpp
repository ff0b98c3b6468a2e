#include "engine/RuleBase.h"

#include "engine/EngineLog.h"
#include "engine/actions/AlertAction.h"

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

DevicePtr RuleBase::DeviceToMatch(const Subject& subject) const {
  auto device = common_->CastToDevice(subject);
  if (!device.ok()) {
    EngineLog().Errorf("Could not cast to device type. Error %s",
                       device.status().message().c_str());
    return nullptr;
  }
  return *device;
}

MessagePtr RuleBase::MessageToMatch(const Subject& subject) const {
  auto msg = common_->CastToVelmMessage(subject);
  if (!msg.ok()) {
    EngineLog().Errorf("Error in [ %s ]. Error %s", name_.c_str(), msg.status().message().c_str());
    return nullptr;
  }
  return *msg;
}

bool RuleBase::ActiveAlready(const db::Device& device) const {
  if (!common_->IsActive(device, name_)) return false;
  EngineLog().Debugf("Rule [%s] execution for device [%s] skipped, because rule is active already",
                     name_.c_str(), device.Address.c_str());
  return true;
}

bool RuleBase::SkipFlagged(const db::Device& device, const Flags& flags) const {
  if (flags.empty() || flags[0] != "true") return false;
  EngineLog().Debugf(
      "Rule [%s] execution for device [%s] skipped, because core passed skip flag %s",
      name_.c_str(), device.Address.c_str(), flags[0].c_str());
  return true;
}

util::Result<DevicePtr> RuleBase::DeviceOfMessage(const Subject& subject) const {
  auto msg = common_->CastToVelmMessage(subject);
  if (!msg.ok()) {
    EngineLog().Errorf("%s", msg.status().message().c_str());
    return msg.status();
  }
  auto [value_map, st] = common_->ToValueMap(subject);
  if (!st.ok()) return st;
  std::string technology = (*msg)->Addr ? (*msg)->Addr->ResourceName : std::string();
  return common_->ExtractDevice(value_map, technology, RuleCommon::SourceOf(**msg));
}

util::Status RuleBase::RaiseAndRecord(const DevicePtr& device, const std::string& alert_name,
                                      const std::string& alert_text, RecordOn record) const {
  actions::AlertOptions options;
  options.CorrelationId = RuleCommon::NewCorrelationId();
  options.TriggerRule = name_;
  options.AlertName = alert_name;
  util::Status st = actions::RiseAlert(common_->velm(), alert_name, alert_text, common_->clock())
                        .ExecuteOn(device, {std::any(options)});
  if (!st.ok() && record == RecordOn::kSuccess) return st;
  MarkActive(device);
  common_->RecordAlert(device, name_, db::ActiveAlert{options.CorrelationId, alert_name});
  return st;
}

}  // namespace waryfox::engine
