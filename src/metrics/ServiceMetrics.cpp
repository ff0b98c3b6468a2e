#include "metrics/ServiceMetrics.h"

#include "metrics/ProcessStats.h"

namespace waryfox::metrics {
namespace {

// Ping answers take milliseconds to seconds; a ping times out after tens of
// seconds.
const std::vector<double> kPingBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// A checking pass over thousands of devices, with its 5-second pauses.
const std::vector<double> kPassBuckets = {0.01, 0.1, 1, 5, 10, 30, 60, 300, 900, 3600};
// One store write transaction.
const std::vector<double> kWriteBuckets = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5};

// Collects the first failure of a run of declarations.
class Declarer {
 public:
  explicit Declarer(Registry* registry) : registry_(registry) {}

  Family<metrics::Counter>* AddCounter(const char* name, const char* help,
                                       const char* label = nullptr,
                                       const std::vector<std::string>& values = {}) {
    return Keep(registry_->AddCounter(name, help, Labels(label), OneLabel(values)));
  }
  Family<metrics::Gauge>* AddGauge(const char* name, const char* help, const char* label = nullptr,
                                   const std::vector<std::string>& values = {}) {
    return Keep(registry_->AddGauge(name, help, Labels(label), OneLabel(values)));
  }
  Family<metrics::Histogram>* AddHistogram(const char* name, const char* help,
                                           const std::vector<double>& bounds) {
    return Keep(registry_->AddHistogram(name, help, bounds));
  }
  const util::Status& status() const { return status_; }

 private:
  static std::vector<std::string> Labels(const char* label) {
    return label ? std::vector<std::string>{label} : std::vector<std::string>{};
  }
  template <class F>
  F* Keep(util::Result<F*> r) {
    if (!r.ok()) {
      if (status_.ok()) status_ = r.status();
      return nullptr;
    }
    return *r;
  }

  Registry* const registry_;
  util::Status status_;
};

}  // namespace

util::Result<std::unique_ptr<ServiceMetrics>> ServiceMetrics::Create(Registry* registry,
                                                                     const ServiceVocabulary& v) {
  if (util::Status st = DeclareBuildInfo(registry, v.version); !st.ok()) {
    return util::Status::Wrap("cannot declare the metrics", st);
  }
  Declarer d(registry);
  auto m = std::make_unique<ServiceMetrics>();
  m->devices = d.AddGauge("waryfox_devices", "Devices in the store, by connection status.",
                          "status", v.statuses);
  m->devices_by_monitoring =
      d.AddGauge("waryfox_devices_by_monitoring_type", "Devices in the store, by monitoring type.",
                 "monitoring_type", v.monitoring_types);
  m->open_alerts =
      d.AddGauge("waryfox_open_alerts", "Alerts open now, by alert name.", "name", v.alert_names);
  m->alerts_opened = d.AddCounter("waryfox_alerts_opened_total", "Alerts opened, by alert name.",
                                  "name", v.alert_names);
  m->alerts_closed = d.AddCounter("waryfox_alerts_closed_total", "Alerts closed, by alert name.",
                                  "name", v.alert_names);
  m->probes_sent = d.AddCounter("waryfox_probes_sent_total", "Probes sent to devices, by kind.",
                                "kind", {kProbePing, kProbeBattery});
  m->ping_reports = d.AddCounter("waryfox_ping_reports_total", "Ping reports received, by result.",
                                 "result", {kPingSuccess, kPingFailure});
  auto* timeouts =
      d.AddCounter("waryfox_ping_timeouts_total", "Pings that went unanswered past PingTimeout.");
  auto* round_trip = d.AddHistogram("waryfox_ping_round_trip_seconds",
                                    "Time from a ping sent to its report.", kPingBuckets);
  auto* queued =
      d.AddGauge("waryfox_radio_queue_probes", "Probes waiting in the radio queue to be sent.");
  auto* oldest = d.AddGauge("waryfox_radio_queue_oldest_probe_age_seconds",
                            "Time the oldest probe of the radio queue has waited (0 when empty).");
  auto* pass = d.AddHistogram("waryfox_checking_pass_duration_seconds",
                              "Duration of one pass of the device checking loop, pauses included.",
                              kPassBuckets);
  m->rule_executions =
      d.AddCounter("waryfox_rule_executions_total", "Rule executions, by rule.", "rule", v.rules);
  auto* writes = d.AddCounter("waryfox_store_writes_total", "Device records written to the store.");
  auto* failures =
      d.AddCounter("waryfox_store_write_failures_total", "Device record writes that failed.");
  auto* duration =
      d.AddHistogram("waryfox_store_write_duration_seconds",
                     "Duration of one write of records to the store file.", kWriteBuckets);
  if (!d.status().ok()) return util::Status::Wrap("cannot declare the metrics", d.status());
  m->ping_timeouts = timeouts->Get();
  m->ping_round_trip = round_trip->Get();
  m->radio_queue_probes = queued->Get();
  m->radio_queue_oldest_age = oldest->Get();
  m->checking_pass = pass->Get();
  m->store_writes = writes->Get();
  m->store_write_failures = failures->Get();
  m->store_write_duration = duration->Get();
  m->alert_series = std::make_shared<OpenAlertSeries>();
  registry->AddCollector([s = m->alert_series](TextExposition& out) { s->Write(out); });
  if (v.per_device) {
    m->device_series = std::make_shared<DeviceSeries>();
    registry->AddCollector([s = m->device_series](TextExposition& out) { s->Write(out); });
  }
  return m;
}

util::Status DeclareBuildInfo(Registry* registry, const std::string& version) {
  auto build = registry->AddGauge("waryfox_build_info", "Build of the running daemon (always 1).",
                                  {"version"}, {{version}});
  if (!build.ok()) return build.status();
  (*build)->With({version})->Set(1);
  return util::Status::OK();
}

util::Status DeclareBusReadings(Registry* registry, const BusReadings& bus) {
  if (!bus.connected || !bus.reconnects || !bus.received || !bus.dropped || !bus.outbox) {
    return util::Status::Error("bus readings: every reading is required");
  }
  auto number = [](const std::function<uint64_t()>& f) {
    return [f] { return static_cast<double>(f()); };
  };
  const struct {
    bool counter;
    const char* name;
    const char* help;
    std::function<double()> read;
  } readings[] = {
      {false, "waryfox_bus_connected", "Whether the MQTT connection is up (1).",
       [f = bus.connected] { return f() ? 1.0 : 0.0; }},
      {true, "waryfox_bus_reconnects_total", "MQTT connections made again after a loss.",
       number(bus.reconnects)},
      {true, "waryfox_bus_messages_received_total", "Bus messages received.", number(bus.received)},
      {true, "waryfox_bus_messages_dropped_total",
       "Bus messages dropped: received ones no reader had room for, and publishes given up.",
       number(bus.dropped)},
      {false, "waryfox_bus_outbox_messages", "Publishes waiting to go out.", number(bus.outbox)},
  };
  for (const auto& r : readings) {
    util::Status s = r.counter ? registry->AddCounterReading(r.name, r.help, r.read)
                               : registry->AddGaugeReading(r.name, r.help, r.read);
    if (!s.ok()) return util::Status::Wrap("cannot declare the bus metrics", s);
  }
  return util::Status::OK();
}

void AddStandardCollectors(Registry* registry, const Health* health) {
  registry->AddCollector([health](TextExposition& out) { health->WriteMetrics(out); });
  registry->AddCollector([](TextExposition& out) {
    // A /proc that cannot be read leaves the process_ families out.
    if (util::Result<ProcessStats> s = ReadProcessStats(); s.ok()) WriteProcessStats(*s, out);
  });
}

}  // namespace waryfox::metrics
