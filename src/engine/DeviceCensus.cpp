#include "engine/DeviceCensus.h"

#include <optional>

#include "engine/RuleDeclaration.h"

namespace waryfox::engine {

namespace {

void SetAll(metrics::Family<metrics::Gauge>* family, const std::vector<int64_t>& counts) {
  for (size_t i = 0; i < counts.size(); ++i) family->At(i)->Set(static_cast<double>(counts[i]));
}

}  // namespace

DeviceCensus::DeviceCensus(metrics::ServiceMetrics* metrics)
    : metrics_(metrics),
      by_status_(metrics->devices->size()),
      by_monitoring_type_(metrics->devices_by_monitoring->size()),
      open_alerts_(metrics->open_alerts->size()) {}

void DeviceCensus::Add(const db::Device& d) {
  ++by_status_[metrics_->devices->IndexOf({d.Status})];
  ++by_monitoring_type_[metrics_->devices_by_monitoring->IndexOf({d.MonitoringType})];
  if (metrics_->device_series) {
    std::optional<double> last_contact;
    if (!d.LastContact.IsZero())
      last_contact = static_cast<double>(d.LastContact.UnixMilli()) / 1e3;
    devices_.push_back({d.Technology, d.Address, d.MonitoringType,
                        metrics::DeviceSeries::UpOf(d.Status), last_contact});
  }
  if (!d.ActiveRules || !d.ActiveRules->Rules) return;
  for (const auto& [rule, entry] : *d.ActiveRules->Rules) {
    if (!entry.ActiveAlerts) continue;
    for (const db::ActiveAlert& alert : *entry.ActiveAlerts) {
      ++open_alerts_[metrics_->open_alerts->IndexOf({alert.Name})];
      alerts_.push_back({alert.ID, alert.Name, d.Technology, d.Address, rule});
    }
  }
}

void DeviceCensus::PublishAlerts() { metrics_->alert_series->Reconcile(std::move(alerts_)); }

void DeviceCensus::Publish() {
  SetAll(metrics_->devices, by_status_);
  SetAll(metrics_->devices_by_monitoring, by_monitoring_type_);
  SetAll(metrics_->open_alerts, open_alerts_);
  if (metrics_->device_series) metrics_->device_series->Replace(std::move(devices_));
}

void CountDevices(db::MonDB& mdb, metrics::ServiceMetrics* metrics) {
  DeviceCensus census(metrics);
  {
    db::RecordLock lock(&mdb.records_mu());
    for (const std::shared_ptr<db::Device>& d : mdb.GetDevices(lock)) census.Add(*d);
    census.PublishAlerts();
  }
  census.Publish();
}

metrics::ServiceVocabulary MetricsVocabulary(std::string version) {
  metrics::ServiceVocabulary v;
  for (std::string_view s : {db::kStatusOnline, db::kStatusOffline, db::kStatusSleep}) {
    v.statuses.emplace_back(s);
  }
  for (std::string_view t : {db::kMonTypeAC, db::kMonTypeFlir, db::kMonTypeSleep,
                             db::kMonTypeACClimaxSmoke, db::kMonTypeFlirClimaxSmoke}) {
    v.monitoring_types.emplace_back(t);
  }
  for (std::string_view a : AlertNames()) v.alert_names.emplace_back(a);
  for (const RuleDeclaration& rule : RuleList()) v.rules.emplace_back(rule.name);
  v.version = std::move(version);
  return v;
}

}  // namespace waryfox::engine
