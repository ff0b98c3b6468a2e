// The monitoring core's two drivers: one checking pass over 2,000 devices on
// which no rule matches (all fifteen timed rules offered to each), and the
// listener taking sign-of-life events of known devices through all its
// rules (items per second = events per second). Debug logging is off, as in
// production, so the device table is not built. The listener runs with the
// availability messages off (argument 0) and on (1): each sign of life is
// then compared with what was last published.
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
#include "log/Logger.h"
#include "tests/support/FakeBus.h"
#include "util/FakeClock.h"
#include "velmkit/Address.h"

namespace {

using namespace waryfox;
namespace fs = std::filesystem;

// A store with `n` quiet devices (nothing due, nothing changed): mains and
// sleepy nodes and smoke sensors, all heard from just now.
class Hub {
 public:
  explicit Hub(int n, bool availability = false) {
    velm_.KeepOnlySizes();  // publishing costs what serialising costs
    dir_ = fs::temp_directory_path() / ("bench-engine-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    mdb_ = std::move(db::MonDB::NewMonDB((dir_ / "waryfox-store.db").string(), &clock_).value());
    app::Config config;  // the defaults of every key
    app::ApplyDefaults(config);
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
      d->ActiveRules = db::NewActiveRules();
      (void)mdb_->AddDevice(d);
    }
    mdb_->SyncMemoryToDisk();
    engine::Dependencies deps;
    deps.velm = &velm_;
    deps.mdb = mdb_.get();
    deps.config = &settings_;
    deps.clock = &clock_;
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

 private:
  fs::path dir_;
  util::FakeClock clock_;
  testsupport::FakeBus velm_{&clock_};
  engine::Settings settings_;
  std::unique_ptr<db::MonDB> mdb_;
  std::unique_ptr<engine::AvailabilityPublisher> availability_;
  std::unique_ptr<engine::CoreProcess> core_;
};

void BM_CheckingPassNoMatch(benchmark::State& state) {
  log::Logger::Get().SetThreshold(log::Level::kInfo);
  Hub hub(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hub.core().RunCheckingPass());
  // Nothing matched: no record changed.
  if (hub.mdb().IsDirty()) state.SkipWithError("a rule matched");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckingPassNoMatch)->Arg(2000)->Unit(benchmark::kMillisecond);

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
  Hub hub(2000, state.range(0) != 0);
  std::vector<std::shared_ptr<const velmkit::Message>> messages;
  for (int i = 2; i < 2002; ++i) messages.push_back(SignOfLife(i));
  size_t i = 0;
  for (auto _ : state) {
    hub.core().Dispatch(messages[i]);
    i = (i + 1) % messages.size();
  }
  // The sign-of-life rule executed (it marks the records online).
  if (!hub.mdb().IsDirty()) state.SkipWithError("no rule executed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListenerSignOfLife)->Arg(0)->Arg(1);

}  // namespace
