// Metrics: the CPU cost of one /metrics answer for a hub of 2,000 devices
// with 50 open alerts (the goal is under 5 ms), rendered and served whole
// over HTTP, and of the updates the hot paths make.
// The count families are low-cardinality, so their text is the same size for
// 20 devices or 2,000; the open alerts add two series each, MetricsPerDevice
// two per device.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/DeviceCensus.h"
#include "metrics/Health.h"
#include "metrics/ListenAddress.h"
#include "metrics/MetricsListener.h"
#include "metrics/ServiceMetrics.h"
#include "tests/support/HttpProbe.h"

namespace waryfox::metrics {
namespace {

constexpr int kDevices = 2000;
constexpr int kOpenAlerts = 50;

ServiceVocabulary HubVocabulary() {
  ServiceVocabulary v;
  v.statuses = {"online", "offline", "sleep", "unknown"};
  v.monitoring_types = {"ping", "wakeup", "smoke_sensor", "none", "mains"};
  v.alert_names = {"contact_lost",
                   "battery_low",
                   "power_outage",
                   "tamper",
                   "smoke_sensor_lost_60min",
                   "smoke_sensor_lost_3h",
                   "smoke_sensor_lost_12h",
                   "smoke_sensor_lost_24h",
                   "smoke_sensor_ac_off",
                   "smoke_sensor_ac_off_60min",
                   "smoke_sensor_tempered_6h",
                   "smoke_sensor_tempered_12h"};
  for (int i = 0; i < 27; ++i) v.rules.push_back("rule" + std::to_string(i));
  v.version = "0.1.0+bench";
  return v;
}

// The daemon's whole exposition, with values such as 2,000 devices give.
struct HubMetrics {
  HubMetrics() : metrics(std::move(ServiceMetrics::Create(&registry, HubVocabulary()).value())) {
    ServiceVocabulary v = HubVocabulary();
    metrics->devices->With({"online"})->Set(kDevices - 40);
    metrics->devices->With({"offline"})->Set(30);
    metrics->devices->With({"sleep"})->Set(10);
    metrics->devices_by_monitoring->With({"ping"})->Set(kDevices);
    for (const std::string& a : v.alert_names) metrics->alerts_opened->With({a})->Inc(17);
    for (const std::string& r : v.rules) metrics->rule_executions->With({r})->Inc(kDevices * 50);
    for (int i = 0; i < kDevices; ++i) {
      metrics->ping_round_trip->Observe(0.001 * (i % 3000));
      metrics->checking_pass->Observe(1.0 + i % 60);
    }
    for (const char* loop : {"checking", "listener", "report", "zw_sync", "nexus_sync"}) {
      health.AddCondition(
          loop, [] { return true; }, "stuck");
    }
    health.AddCondition(
        "bus", [] { return true; }, "not connected to the broker");
    BusReadings bus{
        .connected = [] { return true; },
        .reconnects = [] { return uint64_t{1}; },
        .received = [] { return uint64_t{123456}; },
        .dropped = [] { return uint64_t{0}; },
        .outbox = [] { return uint64_t{0}; },
    };
    (void)DeclareBusReadings(&registry, bus);
    AddStandardCollectors(&registry, &health);
  }
  Registry registry;
  std::unique_ptr<ServiceMetrics> metrics;
  Health health;
};

// One /metrics answer's body, process metrics read from /proc included.
void BM_RenderMetrics(benchmark::State& state) {
  HubMetrics hub;
  std::string body;
  for (auto _ : state) {
    body.clear();
    hub.registry.RenderTo(&body);
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_RenderMetrics)->Unit(benchmark::kMicrosecond);

// The same without the process metrics (no /proc reads).
void BM_RenderDeclaredOnly(benchmark::State& state) {
  Registry registry;
  auto metrics = ServiceMetrics::Create(&registry, HubVocabulary());
  std::string body;
  for (auto _ : state) {
    body.clear();
    registry.RenderTo(&body);
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_RenderDeclaredOnly)->Unit(benchmark::kMicrosecond);

// 50 open alerts, one series each, and with `per_device` the census's
// samples of every device.
void OpenAlertsAndDevices(ServiceMetrics* metrics) {
  const std::vector<std::string> names = engine::MetricsVocabulary("bench").alert_names;
  for (int i = 0; i < kOpenAlerts; ++i) {
    const std::string address = std::to_string(100 + i * 37);
    metrics->alert_series->Opened(
        {"0b7c4e2a-" + address, names[i % names.size()], "zw", address, "isItPingTimeout"},
        1767225600.0 + i * 61.5);
  }
  if (!metrics->device_series) return;
  std::vector<DeviceSample> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back({i % 3 ? "zw" : "zigbee", std::to_string(i + 1), i % 7 ? "ac" : "slp",
                       DeviceSeries::UpOf(i % 50 ? "online" : "offline"), 1767225600.0 + i});
  }
  metrics->device_series->Replace(std::move(devices));
}

// One whole /metrics answer as a scraper gets it: the daemon's metric set
// with the engine's real label values (27 rules, its alert names), counted
// at 2,000 devices with 50 open alerts (one series each), with and without
// the per-device series, served by the listener over loopback HTTP. The CPU
// time is the whole process's (the listener's worker thread, the HTTP
// exchange and this client), per answer.
void BM_MetricsAnswerOverHttp(benchmark::State& state) {
  Registry registry;
  ServiceVocabulary vocabulary = engine::MetricsVocabulary("bench");
  vocabulary.per_device = state.range(0) != 0;
  auto metrics = std::move(ServiceMetrics::Create(&registry, vocabulary).value());
  OpenAlertsAndDevices(metrics.get());
  metrics->devices->With({"online"})->Set(kDevices - 40);
  metrics->devices->With({"offline"})->Set(40);
  for (int i = 0; i < kDevices; ++i) {
    metrics->rule_executions->With({"isItTimeForPing"})->Inc();
    metrics->ping_round_trip->Observe(0.001 * (i % 3000));
  }
  Health health;
  health.AddCondition(
      "bus", [] { return true; }, "not connected to the broker");
  (void)DeclareBusReadings(&registry, {.connected = [] { return true; },
                                       .reconnects = [] { return uint64_t{1}; },
                                       .received = [] { return uint64_t{123456}; },
                                       .dropped = [] { return uint64_t{0}; },
                                       .outbox = [] { return uint64_t{0}; }});
  AddStandardCollectors(&registry, &health);
  auto listener =
      MetricsListener::Start(ParseListenAddress("127.0.0.1:0").value(), &registry, &health);
  if (!listener.ok()) {
    state.SkipWithError(listener.status().message().c_str());
    return;
  }
  const int port = (*listener)->port();
  size_t bytes = 0;
  for (auto _ : state) {
    testsupport::HttpAnswer answer = testsupport::HttpGet(port, "/metrics");
    if (answer.status != 200) {
      state.SkipWithError("no answer");
      break;
    }
    bytes = answer.body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsAnswerOverHttp)
    ->ArgName("per_device")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The census the loops take (at most once a second) over 2,000 records
// with 50 open alerts, with and without the per-device samples: the counts
// and samples taken under the record lock, then published.
void BM_CensusOfTheHub(benchmark::State& state) {
  Registry registry;
  ServiceVocabulary vocabulary = engine::MetricsVocabulary("bench");
  vocabulary.per_device = state.range(0) != 0;
  auto metrics = std::move(ServiceMetrics::Create(&registry, vocabulary).value());
  db::UnsharedRecords records;
  std::vector<db::Device> devices(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    devices[i].Technology = "zw";
    devices[i].Address = std::to_string(i + 1);
    devices[i].Status = "online";
    devices[i].MonitoringType = "ac";
    devices[i].LastContact = util::Time::FromUnix(1767225600 + i, 0);
    if (i % (kDevices / kOpenAlerts) == 0) {
      devices[i].ActiveRules = db::NewActiveRules();
      devices[i].ActiveRules->AddActiveAlert("isItPingTimeout",
                                             {"id" + std::to_string(i), "contact_lost"});
    }
  }
  for (auto _ : state) {
    engine::DeviceCensus census(metrics.get());
    for (const db::Device& d : devices) census.Add(d);
    census.PublishAlerts();
    census.Publish();
  }
  if (metrics->alert_series->size() != kOpenAlerts) state.SkipWithError("alerts not counted");
  state.SetItemsProcessed(state.iterations() * kDevices);
}
BENCHMARK(BM_CensusOfTheHub)->ArgName("per_device")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Hot-path updates: a counter, a labelled counter looked up by rule name
// (the last of 27), a histogram observation.
void BM_CounterInc(benchmark::State& state) {
  HubMetrics hub;
  for (auto _ : state) hub.metrics->ping_timeouts->Inc();
}
BENCHMARK(BM_CounterInc);

void BM_LabelledCounterLookupAndInc(benchmark::State& state) {
  HubMetrics hub;
  for (auto _ : state) hub.metrics->rule_executions->With({"rule26"})->Inc();
}
BENCHMARK(BM_LabelledCounterLookupAndInc);

void BM_HistogramObserve(benchmark::State& state) {
  HubMetrics hub;
  double v = 0;
  for (auto _ : state) {
    hub.metrics->ping_round_trip->Observe(v);
    v = v > 60 ? 0 : v + 0.37;
  }
}
BENCHMARK(BM_HistogramObserve);

}  // namespace
}  // namespace waryfox::metrics
