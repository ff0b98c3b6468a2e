// The monitoring core's two drivers: one checking pass over 500, 2,000 and
// 10,000 devices on which no rule matches (all fifteen timed rules offered to each), and the
// listener taking sign-of-life events of known devices through all its
// rules (items per second = events per second). Debug logging is off, as in
// production, so the device table is not built. Each runs with the metrics
// off (no metric set, as without MetricsListen) and on (the service's
// metric set, counted into at every event); the listener also with the
// availability messages on (each sign of life is then compared with what
// was last published), and both once more with a clock that moves, so that
// every sign of life changes what a device's message would show; and at
// each hub size with its events to the first and to the last records.
// Beside them, the device count a /metrics scrape makes from the records.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/EngineSettings.h"
#include "db/MonDB.h"
#include "engine/AvailabilityPublisher.h"
#include "engine/CoreProcess.h"
#include "engine/Dependencies.h"
#include "engine/DeviceCensus.h"
#include "engine/RuleDeclaration.h"
#include "log/Logger.h"
#include "metrics/Registry.h"
#include "metrics/ServiceMetrics.h"
#include "tests/support/FakeBus.h"
#include "util/FakeClock.h"
#include "velmkit/Address.h"

namespace {

using namespace waryfox;
namespace fs = std::filesystem;

// A store with `n` quiet devices (nothing due, nothing changed): mains and
// sleepy nodes and smoke sensors, all heard from just now. With `backlog`,
// the pacing is "radio-queue" and that many probes are due (pings of mains
// nodes and battery requests of smoke sensors never probed).
class Hub {
 public:
  Hub(int n, bool with_metrics, bool availability = false, int backlog = 0) {
    if (with_metrics) {
      metrics_ = std::move(
          metrics::ServiceMetrics::Create(&registry_, engine::MetricsVocabulary("bench")).value());
    }
    velm_.KeepOnlySizes();  // publishing costs what serialising costs
    dir_ = fs::temp_directory_path() / ("bench-engine-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    mdb_ = std::move(db::MonDB::NewMonDB((dir_ / "waryfox-store.db").string(), &clock_).value());
    app::Config config;  // the defaults of every key
    app::ApplyDefaults(config);
    if (backlog > 0) config.PacingMode = std::string(app::kPacingRadioQueue);
    settings_ = app::EngineSettings(config);
    util::Time now = clock_.Now();
    for (int i = 2; i < n + 2; ++i) {
      auto d = std::make_shared<db::Device>();
      d->Address = std::to_string(i);
      d->Technology = "zw";
      d->Status = d->PreviousStatus = "online";
      d->MonOpStatus = "nop";
      const char* types[] = {"ac", "slp", "flir_climax_smoke"};
      d->MonitoringType = types[i % 3];
      d->PowerSource = i % 3 == 0 ? "ac" : "battery";
      d->WakeupInterval = 86400;
      d->LastContact = d->LastPing = d->LastPingResponse = d->LastWakeup = now;
      d->LastBatteryRequest = d->LastBatteryResponse = now;
      if (backlog > 0 && i % 3 != 1) {
        --backlog;
        (i % 3 == 0 ? d->LastPing : d->LastBatteryRequest) = util::Time();
      }
      d->ActiveRules = db::NewActiveRules();
      (void)mdb_->AddDevice(d);
    }
    mdb_->SyncMemoryToDisk();
    engine::Dependencies deps;
    deps.velm = &velm_;
    deps.mdb = mdb_.get();
    deps.config = &settings_;
    deps.clock = &clock_;
    deps.metrics = metrics_.get();
    if (availability) {
      availability_ =
          std::make_unique<engine::AvailabilityPublisher>(&velm_, "waryfox/availability", &clock_);
      deps.availability = availability_.get();
      availability_->Start(*mdb_);
    }
    core_ = engine::NewCoreProcess(deps);
  }
  ~Hub() {
    if (availability_) {
      // What still waits for its interval falls due: the stop sends it.
      clock_.Advance(engine::AvailabilityPublisher::kMinInterval);
      availability_->Stop();
    }
    core_.reset();
    (void)mdb_->Stop();
    fs::remove_all(dir_);
  }
  engine::CoreProcess& core() { return *core_; }
  db::MonDB& mdb() { return *mdb_; }
  util::FakeClock& clock() { return clock_; }
  // Rule executions counted so far (0 without metrics).
  uint64_t Executions() const {
    uint64_t n = 0;
    if (!metrics_) return n;
    for (std::string_view rule : engine::ListenerRules()) {
      n += metrics_->rule_executions->With({rule})->Value();
    }
    return n;
  }
  metrics::ServiceMetrics* metrics() { return metrics_.get(); }

 private:
  fs::path dir_;
  util::FakeClock clock_;
  testsupport::FakeBus velm_{&clock_};
  engine::Settings settings_;
  metrics::Registry registry_;
  std::unique_ptr<metrics::ServiceMetrics> metrics_;
  std::unique_ptr<db::MonDB> mdb_;
  std::unique_ptr<engine::AvailabilityPublisher> availability_;
  std::unique_ptr<engine::CoreProcess> core_;
};

void BM_CheckingPassNoMatch(benchmark::State& state) {
  log::Logger::Get().SetThreshold(log::Level::kInfo);
  Hub hub(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(hub.core().RunCheckingPass());
  // Nothing matched: no record changed.
  if (hub.mdb().IsDirty()) state.SkipWithError("a rule matched");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckingPassNoMatch)
    ->ArgNames({"devices", "metrics"})
    ->ArgsProduct({{500, 2000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// A pass under "radio-queue" with a backlog of probes queued (the first
// pass, not timed, queues them; the queue's task is not running, so they
// stay): every due device is looked at and found queued already.
void BM_CheckingPassRadioBacklog(benchmark::State& state) {
  log::Logger::Get().SetThreshold(log::Level::kInfo);
  const int backlog = static_cast<int>(state.range(1));
  Hub hub(static_cast<int>(state.range(0)), true, false, backlog);
  hub.core().RunCheckingPass();
  const double queued = hub.metrics()->radio_queue_probes->Value();
  if (queued != backlog) state.SkipWithError("the backlog was not queued");
  for (auto _ : state) benchmark::DoNotOptimize(hub.core().RunCheckingPass());
  state.counters["queued"] = queued;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckingPassRadioBacklog)
    ->ArgNames({"devices", "backlog"})
    ->Args({2000, 1000})
    ->Unit(benchmark::kMillisecond);

// The devices and open alerts counted from the records, as each /metrics
// scrape does (the checking pass does not count them).
void BM_CountDevicesForAScrape(benchmark::State& state) {
  log::Logger::Get().SetThreshold(log::Level::kInfo);
  Hub hub(static_cast<int>(state.range(0)), true);
  for (auto _ : state) engine::CountDevices(hub.mdb(), hub.metrics());
  if (hub.metrics()->devices->With({"online"})->Value() != state.range(0)) {
    state.SkipWithError("the devices were not counted");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CountDevicesForAScrape)->ArgName("devices")->Arg(2000)->Unit(benchmark::kMicrosecond);

std::shared_ptr<const velmkit::Message> SignOfLife(int node) {
  auto m = std::make_shared<velmkit::Message>();
  m->Topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:" + std::to_string(node) + "_0";
  m->Addr =
      std::make_shared<const velmkit::Address>(velmkit::NewAddressFromString(m->Topic).value());
  auto [env, st] = velmkit::NewMessageFromBytes(
      R"({"type":"evt.sensor.report","serv":"sensor_temp","val_t":"float","val":21.5,)"
      R"("props":{"unit":"C"},"tags":null,"ctime":"2024-01-01T00:00:00Z","uid":"u"})");
  m->Payload = std::make_shared<const velmkit::VelmMessage>(std::move(env));
  return m;
}

void BM_ListenerSignOfLife(benchmark::State& state) {
  log::Logger::Get().SetThreshold(log::Level::kInfo);
  Hub hub(2000, state.range(0) != 0, state.range(1) != 0);
  std::vector<std::shared_ptr<const velmkit::Message>> messages;
  for (int i = 2; i < 2002; ++i) messages.push_back(SignOfLife(i));
  // With `changing`, the clock moves a millisecond per event: each device
  // hears again two seconds later, so every event changes its contact time
  // as shown (the availability publisher's worst case).
  const bool changing = state.range(2) != 0;
  size_t i = 0;
  for (auto _ : state) {
    if (changing) hub.clock().Advance(std::chrono::milliseconds(1));
    hub.core().Dispatch(messages[i]);
    i = (i + 1) % messages.size();
  }
  // The sign-of-life rule executed (it marks the records online).
  if (!hub.mdb().IsDirty()) state.SkipWithError("no rule executed");
  if (state.range(0) != 0 && hub.Executions() < static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("the executions were not counted");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListenerSignOfLife)
    ->ArgNames({"metrics", "availability", "changing"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 0, 1})
    ->Args({1, 1, 1});

// The listener at each hub size, its events spread over every record in
// turn, or all to the first ten records of the list, or to the last ten: a
// lookup that walks the list shows as a cost that grows with the hub and
// with the record's place in it.
void BM_ListenerByHubSize(benchmark::State& state) {
  log::Logger::Get().SetThreshold(log::Level::kInfo);
  const int n = static_cast<int>(state.range(0));
  Hub hub(n, false);
  // The hub's nodes are 2 .. n + 1, in list order.
  int first = 2, count = n;
  if (state.range(1) == 1) count = 10;
  if (state.range(1) == 2) first = n + 2 - 10, count = 10;
  std::vector<std::shared_ptr<const velmkit::Message>> messages;
  for (int node = first; node < first + count; ++node) messages.push_back(SignOfLife(node));
  size_t i = 0;
  for (auto _ : state) {
    hub.core().Dispatch(messages[i]);
    i = (i + 1) % messages.size();
  }
  if (!hub.mdb().IsDirty()) state.SkipWithError("no rule executed");
  state.SetItemsProcessed(state.iterations());
}
// records: 0 every record in turn, 1 the first ten, 2 the last ten.
BENCHMARK(BM_ListenerByHubSize)
    ->ArgNames({"devices", "records"})
    ->ArgsProduct({{500, 2000, 10000}, {0, 1, 2}});

}  // namespace
