#include "engine/RuleCommon.h"

#include <algorithm>
#include <vector>

#include "engine/BlindTime.h"
#include "engine/EngineLog.h"
#include "engine/Rule.h"
#include "engine/RuleRegistry.h"
#include "engine/actions/AlertAction.h"
#include "engine/actions/DeviceAction.h"
#include "metrics/ServiceMetrics.h"
#include "util/Uuid.h"
#include "velmkit/DeviceAddress.h"

namespace waryfox::engine {

namespace {

// The device's rule map, created when the record has none.
std::map<std::string, db::ActiveRule>& RulesOf(db::Device& device) REQUIRES(db::kRecords) {
  if (!device.ActiveRules) device.ActiveRules = db::NewActiveRules();
  if (!device.ActiveRules->Rules) device.ActiveRules->Rules.emplace();
  return *device.ActiveRules->Rules;
}

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

std::pair<util::ValueMap, util::Status> RuleCommon::ToValueMap(
    const velmkit::Message& message) const {
  util::ValueMap map = util::ValueMap::object();
  const velmkit::VelmMessage* env = message.Payload.get();
  if (env == nullptr) return {std::move(map), util::Status::Error("message has no envelope")};
  if (env->ValueType == "object") {
    if (!env->ValueObj)
      return {std::move(map), util::Status::Error("payloadBytes of message is nil")};
    nlohmann::json decoded;
    util::Status st = env->GetObjectValue(&decoded);
    if (!st.ok()) return {std::move(map), st};
    if (!decoded.is_object()) {
      return {std::move(map), util::Status::Error("value of message is not a JSON object")};
    }
    return {std::move(decoded), util::Status::OK()};
  }
  if (env->ValueType == "str_map") {
    auto pairs = env->GetStrMapValue();
    if (!pairs.ok()) return {std::move(map), pairs.status()};
    for (const auto& [k, v] : *pairs) map[k] = v;
    return {std::move(map), util::Status::OK()};
  }
  return {std::move(map), util::Status::Error("unsupported value type: " + env->ValueType)};
}

std::string RuleCommon::SourceOf(const velmkit::Message& message) {
  std::string type = message.Payload ? message.Payload->Type : std::string();
  return velmkit::EscapeText(type) + " on " + velmkit::EscapeText(message.Topic);
}

util::Result<DevicePtr> RuleCommon::ExtractDevice(const db::RecordLock& held,
                                                  const util::ValueMap& value_map,
                                                  std::string_view technology,
                                                  std::string_view source) const {
  std::string address = util::ExtractFromValueMap(value_map, "address");
  if (IsBlank(address)) return util::Status::Error("message do not contain device address ");
  if (util::Status refused = velmkit::CheckDeviceAddress(address); !refused.ok()) {
    EngineLog().Warnf("%.*s: %s; nothing changed", static_cast<int>(source.size()), source.data(),
                      refused.message().c_str());
    return refused;
  }
  DevicePtr device = mdb().GetDeviceByAddress(held, address, technology);
  if (!device) {
    return util::Status::Error("device with address " + address + " could not be found in db ");
  }
  return device;
}

util::Status RuleCommon::Cancel(const DevicePtr& device, const std::string& cancel_rule,
                                const std::string& rule_name) const {
  if (!device->ActiveRules || !device->ActiveRules->Rules) return util::Status::OK();
  auto& rules = *device->ActiveRules->Rules;
  auto it = rules.find(rule_name);
  if (it == rules.end()) return util::Status::OK();
  const db::ActiveRule entry = it->second;
  const std::vector<db::ActiveAlert> alerts =
      entry.ActiveAlerts.value_or(std::vector<db::ActiveAlert>{});
  // The entry from the i-th alert on (none: the entry is gone).
  auto keep_from = [&](size_t i) REQUIRES(db::kRecords) {
    if (i >= alerts.size()) {
      rules.erase(rule_name);
      return;
    }
    db::ActiveRule kept = entry;
    kept.ActiveAlerts = std::vector<db::ActiveAlert>(alerts.begin() + i, alerts.end());
    rules[rule_name] = std::move(kept);
  };
  for (size_t i = 0; i < alerts.size(); ++i) {
    // The store stops holding the alert before its closing event leaves;
    // the last one takes the entry with it.
    keep_from(i + 1);
    CommitAlertChange(*device, alerts[i], /*open=*/false);
    actions::AlertOptions options;
    options.CorrelationId = alerts[i].ID;
    options.CancelRule = cancel_rule;
    util::Status st =
        actions::CancelAlert(velm(), alerts[i].Name, clock()).ExecuteOn(*device, options);
    if (!st.ok()) {
      EngineLog().Errorf("failed to cancel active alert. Error:%s", st.message().c_str());
      // Keep only the alerts not closed yet, so no alert is closed twice,
      // and store them again: this one is still open.
      keep_from(i);
      CommitAlertChange(*device, alerts[i], /*open=*/true);
      return st;
    }
    if (metrics::ServiceMetrics* m = deps_.metrics) m->alerts_closed->With({alerts[i].Name})->Inc();
  }
  if (alerts.empty()) {
    rules.erase(rule_name);
    MarkChanged(*device);
  }
  return util::Status::OK();
}

void RuleCommon::CancelCancelableRules(const DevicePtr& device,
                                       const std::string& /*calling_rule*/) const {
  if (!device->ActiveRules || !device->ActiveRules->Rules) return;
  std::vector<std::string> names;
  for (const auto& [name, rule] : *device->ActiveRules->Rules) names.push_back(name);
  for (const std::string& name : names) {
    if (!cancelable_rules_.contains(name) || registry_ == nullptr) continue;
    Rule* rule = registry_->GetRule(name);
    if (rule == nullptr) continue;
    std::string rule_name = rule->Name();
    util::Status st = rule->Cancel(device, rule_name, rule_name);
    if (!st.ok()) {
      EngineLog().Errorf("failed to Execute cancel action for rule [%s]. Error: %s",
                         rule_name.c_str(), st.message().c_str());
    }
  }
}

void RuleCommon::RemoveRule(const DevicePtr& device, const std::string& rule_name) const {
  if (!device->ActiveRules || !device->ActiveRules->Rules) return;
  auto& rules = *device->ActiveRules->Rules;
  auto it = rules.find(rule_name);
  if (it == rules.end()) return;
  // An entry that still records open alerts stays until a cancellation
  // closes them; dropping it would leave those alerts open for ever.
  if (it->second.ActiveAlerts && !it->second.ActiveAlerts->empty()) return;
  rules.erase(it);
  MarkChanged(*device);
}

void RuleCommon::MarkActive(const DevicePtr& device, const std::string& rule_name) const {
  auto& rules = RulesOf(*device);
  db::ActiveRule fresh = db::NewActiveRule(rule_name);
  if (auto it = rules.find(rule_name); it != rules.end() && it->second.ActiveAlerts) {
    fresh.ActiveAlerts = std::move(it->second.ActiveAlerts);
  }
  rules[rule_name] = std::move(fresh);
  MarkChanged(*device);
}

void RuleCommon::RecordAlert(const DevicePtr& device, const std::string& rule_name,
                             db::ActiveAlert alert) const {
  RulesOf(*device);
  device->ActiveRules->AddActiveAlert(rule_name, std::move(alert));
  MarkChanged(*device);
}

bool RuleCommon::IsActive(const db::Device& device, const std::string& rule_name) const {
  return device.ActiveRules && device.ActiveRules->IsRuleActive(rule_name);
}

void RuleCommon::MarkChanged(db::Device& device) const {
  actions::MarkChanged(mdb(), deps_.availability, device);
}

void RuleCommon::CommitAlertChange(db::Device& device, const db::ActiveAlert& alert,
                                   bool open) const {
  MarkChanged(device);
  metrics::ServiceMetrics* m = deps_.metrics;
  util::Duration start = clock()->Monotonic();
  util::Status st = mdb().CommitDevice(device);
  if (m != nullptr) {
    m->store_write_duration->ObserveDuration(clock()->Monotonic() - start);
    (st.ok() ? m->store_writes : m->store_write_failures)->Inc();
  }
  if (st.ok()) return;
  EngineLog().Errorf(
      "Alert %s %s of device %s not stored before its event (%s); the periodic write tries "
      "again. Error: %s",
      alert.Name.c_str(), alert.ID.c_str(), device.Address.c_str(), open ? "open" : "closed",
      st.message().c_str());
}

std::string RuleCommon::ResolveMonitoringType(const db::Device& device) const {
  return device.ResolveMonitoringType(config().CustomProductMonitoringPolicies);
}

bool RuleCommon::Elapsed(const util::Time& since, util::Duration threshold) const {
  if (since.IsZero()) return true;
  return clock()->Now().Sub(since) > threshold;
}

bool RuleCommon::SilentFor(const util::Time& since, util::Duration threshold) const {
  if (deps_.blind == nullptr) return Elapsed(since, threshold);
  return deps_.blind->SilentFor(since, threshold);
}

std::string RuleCommon::NewCorrelationId() { return util::NewUUID(); }

}  // namespace waryfox::engine
