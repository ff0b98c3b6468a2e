// Inventory loading and the service's device listings:
//  - a 232-node Z-Wave list plus 300 Zigbee devices loaded into an empty
//    database (every record a new one, written to the store at once) and
//    again into the full one (records refreshed in memory; they reach the
//    file with the next periodic write, measured separately);
//  - the same loads at 500, 1,000, 2,000 and 10,000 devices;
//  - the device report at 500, 2,000 and 10,000 devices and the device-list
//    answer for 2,000: time to build the envelope's JSON text, and its size
//    (counter "bytes");
//  - the periodic store write of every record, changed or only marked so;
//  - the heap one loaded record costs (counter "bytes_per_record").
// Debug logging is off, as in production.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/MonDB.h"
#include "engine/Dependencies.h"
#include "engine/ServiceApi.h"
#include "engine/actions/HandleWaryFoxApiReq.h"
#include "engine/actions/LoadZigbeeDevices.h"
#include "engine/actions/LoadZwDevices.h"
#include "engine/actions/SendDeviceReport.h"
#include "log/Logger.h"
#include "tests/support/FakeBus.h"
#include "util/FakeClock.h"
#include "velmkit/Address.h"

namespace {

using namespace waryfox;
namespace fs = std::filesystem;

std::string ZwaveNodes(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string(R"({"address":")") + std::to_string(i + 2) +
           R"(","hash":"zw_271_4099_)" + std::to_string(i % 7) + R"(","power_source":")" +
           (i % 3 ? "battery" : "ac") + R"(","status":"UP","wakeup_int":"3600","priority":1})";
  }
  return out + "]";
}

std::string ZigbeeNodes(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += (i ? "," : "") + std::string(R"({"address":")") + std::to_string(1000 + i) +
           R"(","product_hash":"zb_plug","power_source":")" + (i % 2 ? "battery" : "ac") +
           R"(","status":"UP","wakeup_interval":"0"})";
  }
  return out + "]";
}

// A hub of `n` devices split as the simulated hubs are: about two thirds
// Z-Wave, the rest Zigbee.
struct HubSize {
  int zwave = 232;
  int zigbee = 300;
  static HubSize Of(int64_t n) {
    const int zw = static_cast<int>(n * 65 / 100);
    return {zw, static_cast<int>(n) - zw};
  }
  int total() const { return zwave + zigbee; }
};

class Store {
 public:
  explicit Store(HubSize size = {}) : size_(size) {
    log::Logger::Get().SetThreshold(log::Level::kError);
    dir_ = fs::temp_directory_path() /
           ("bench-inventory-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    mdb = std::move(db::MonDB::NewMonDB((dir_ / "waryfox-store.db").string(), &clock).value());
    // The adapters answer at once with their node lists; of a publish only
    // its size is kept.
    velm.KeepOnlySizes();
    velm.AlwaysAnswerNodes("zwave-ad", ZwaveNodes(size.zwave));
    velm.AlwaysAnswerNodes("zigbee", ZigbeeNodes(size.zigbee));
  }
  ~Store() {
    (void)mdb->Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Load() {
    (void)engine::actions::LoadZwDevices(deps(), {}, engine::actions::NewConnStatusMapping(), false)
        .ExecuteOn();
    (void)engine::actions::LoadZigbeeDevices(deps(), {}, engine::actions::NewConnStatusMapping())
        .ExecuteOn();
  }
  engine::Dependencies deps() {
    engine::Dependencies d;
    d.velm = &velm;
    d.mdb = mdb.get();
    d.config = &settings;
    d.clock = &clock;
    return d;
  }
  // Whether every node the adapters list is in the database, once.
  bool Complete() { return mdb->Size() == static_cast<size_t>(size_.total()); }

  util::FakeClock clock;
  testsupport::FakeBus velm{&clock};
  engine::Settings settings;
  std::unique_ptr<db::MonDB> mdb;

 private:
  static inline int counter_ = 0;
  HubSize size_;
  fs::path dir_;
};

void BM_LoadIntoEmptyDatabase(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>();
    state.ResumeTiming();
    store->Load();
    state.PauseTiming();
    if (store->mdb->Size() != 532) state.SkipWithError("not every node was stored");
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadIntoEmptyDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadIntoFullDatabase(benchmark::State& state) {
  Store store;
  store.Load();
  for (auto _ : state) store.Load();
  if (store.mdb->Size() != 532) state.SkipWithError("the records were not refreshed in place");
}
BENCHMARK(BM_LoadIntoFullDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

// The periodic write that follows a load into the full database.
void BM_LoadIntoFullDatabaseThenWrite(benchmark::State& state) {
  Store store;
  store.Load();
  store.mdb->SyncMemoryToDisk();
  for (auto _ : state) {
    store.Load();
    store.mdb->SyncMemoryToDisk();
  }
}
BENCHMARK(BM_LoadIntoFullDatabaseThenWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same loads at each hub size: into an empty store (every record new,
// written at once) and again into the full one (the adapters' periodic
// resync; every record found by its address and refreshed in memory).
void BM_LoadIntoEmptyStoreByHubSize(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>(HubSize::Of(state.range(0)));
    state.ResumeTiming();
    store->Load();
    state.PauseTiming();
    if (!store->Complete()) state.SkipWithError("not every node was stored");
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadIntoEmptyStoreByHubSize)
    ->ArgName("devices")
    ->Arg(500)
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ReloadIntoFullStoreByHubSize(benchmark::State& state) {
  Store store(HubSize::Of(state.range(0)));
  store.Load();
  for (auto _ : state) store.Load();
  if (!store.Complete()) state.SkipWithError("the records were not refreshed in place");
}
BENCHMARK(BM_ReloadIntoFullStoreByHubSize)
    ->ArgName("devices")
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// `n` records with alerts open on some.
void Fill(Store& store, int n) {
  util::Time now = store.clock.Now();
  for (int i = 0; i < n; ++i) {
    auto d = std::make_shared<db::Device>();
    d->Address = std::to_string(i + 2);
    d->Technology = i % 4 ? "zw" : "zigbee";
    d->Name = "zw_271_4099_3:" + d->Address;
    d->ProductHash = "zw_271_4099_3";
    d->PowerSource = "battery";
    d->Status = d->PreviousStatus = "online";
    d->MonOpStatus = "nop";
    d->MonitoringType = "slp";
    d->WakeupInterval = 3600;
    d->LastContact = d->LastPing = d->LastPingResponse = d->LastBatteryResponse = now;
    d->ActiveRules = db::NewActiveRules();
    if (i % 10 == 0) d->ActiveRules->AddActiveAlert("isItPingTimeout", {"id", "contact_lost"});
    (void)store.mdb->AddDevice(d);
  }
}

void BM_DeviceReport(benchmark::State& state) {
  Store store;
  Fill(store, static_cast<int>(state.range(0)));
  engine::actions::SendDeviceReport report(&store.velm, store.mdb.get(), &store.clock);
  for (auto _ : state) {
    if (!report.ExecuteOn().ok()) state.SkipWithError("report failed");
  }
  state.counters["bytes"] = static_cast<double>(store.velm.LastSize());
}
BENCHMARK(BM_DeviceReport)
    ->ArgName("devices")
    ->Arg(500)
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// The periodic write of a store whose every record is marked changed: with
// `content` 1 each record's contact time moved (every record's stored form
// differs), with 0 only the mark (as after an inventory resync that found
// nothing new).
void BM_StoreWrite(benchmark::State& state) {
  Store store;
  Fill(store, static_cast<int>(state.range(0)));
  store.mdb->SyncMemoryToDisk();
  const bool content = state.range(1) != 0;
  size_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store.clock.Advance(std::chrono::seconds(1));
    const util::Time now = store.clock.Now();
    {
      db::RecordLock lock(&store.mdb->records_mu());
      for (const auto& d : store.mdb->GetDevices(lock)) {
        if (content) d->LastContact = now;
        d->IsDirty = true;
      }
    }
    store.mdb->MarkDirty();
    state.ResumeTiming();
    written = store.mdb->SyncMemoryToDisk().written;
  }
  if (store.mdb->IsDirty()) state.SkipWithError("the write left records changed");
  state.counters["written"] = static_cast<double>(written);
}
BENCHMARK(BM_StoreWrite)
    ->ArgNames({"devices", "content"})
    ->ArgsProduct({{500, 2000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DeviceList2000(benchmark::State& state) {
  Store store;
  Fill(store, 2000);
  const engine::Dependencies deps = store.deps();
  engine::ServiceApi api(deps);
  auto request = std::make_shared<velmkit::Message>();
  request->Topic = "pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1";
  request->Payload = std::make_shared<const velmkit::VelmMessage>(
      velmkit::NewNullMessage("cmd.wary_fox.get_all_devices", "wary_fox"));
  std::vector<velmkit::VelmMessage> answers;
  for (auto _ : state) {
    {
      db::RecordLock lock(&store.mdb->records_mu());
      engine::actions::HandleWaryFoxApiReq handler(deps, &api, &answers);
      if (!handler.ExecuteOn(lock, *request).ok()) state.SkipWithError("failed");
    }
    engine::actions::PublishAnswers(&store.velm, &answers);
  }
  state.counters["bytes"] = static_cast<double>(store.velm.LastSize());
}
BENCHMARK(BM_DeviceList2000)->Unit(benchmark::kMillisecond);

// The heap one device record costs, as the inventory loads make it: the
// record, its rules and alerts (an open "contact_lost" alert on every
// tenth record when the argument is 1), and its share of the list (the
// pointer and the shared control block). Copies of the loaded records are
// counted with the allocator's own figure of bytes in use.
void BM_RecordMemory(benchmark::State& state) {
  Store store;
  store.Load();
  std::vector<std::shared_ptr<db::Device>> loaded = store.mdb->GetDevices();
  if (state.range(0) == 1) {
    db::RecordLock lock(&store.mdb->records_mu());
    for (size_t i = 0; i < loaded.size(); i += 10) {
      loaded[i]->ActiveRules->AddActiveAlert(
          "isItPingTimeout", {"7d0c3a4e-0f5d-4bb1-9d59-2f0f5bbf0a11", "contact_lost"});
    }
  }
  double per_record = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    std::vector<std::shared_ptr<db::Device>> copies;
    copies.reserve(loaded.size());
    {
      db::RecordLock lock(&store.mdb->records_mu());
      for (const auto& d : loaded) copies.push_back(std::make_shared<db::Device>(*d));
    }
    per_record = static_cast<double>(mallinfo2().uordblks - before) / copies.size();
    benchmark::DoNotOptimize(copies.data());
  }
  state.counters["bytes_per_record"] = per_record;
  state.counters["sizeof_Device"] = sizeof(db::Device);
}
BENCHMARK(BM_RecordMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
