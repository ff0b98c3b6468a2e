// The device database: opening and loading a full hub's store file (1,000
// records), one sync of 100 changed records, and the store tool's dump path
// (decode + store form) per record.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/DeviceCodec.h"
#include "db/MonDB.h"
#include "db/StoreForm.h"
#include "log/Logger.h"

namespace {

using namespace waryfox;
namespace fs = std::filesystem;

// The index varies the record: odd ones are "zw", multiples of three are mains powered without a
// wake-up interval, and every tenth carries an open alert. Sample(7), for instance, is a "zw"
// battery device with interval 86400 and no alert.
std::shared_ptr<db::Device> Sample(int i) {
  auto d = std::make_shared<db::Device>();
  d->Name = "zw-product-0086-0002-0064:" + std::to_string(i);
  d->Technology = i % 2 ? "zw" : "zigbee";
  d->Address = std::to_string(i);
  d->PowerSource = i % 3 ? "battery" : "ac";
  d->ProductHash = "zw-product-0086-0002-0064";
  d->WakeupInterval = i % 3 ? 86400 : -1;
  d->Status = d->PreviousStatus = "online";
  d->MonOpStatus = "nop";
  d->MonitoringType = i % 3 ? "slp" : "ac";
  util::Time t = util::Time::FromCivil(2024, 1, 2, 3, 4, 5, 123456789, 3600, false);
  d->LastContact = d->LastPing = d->LastPingResponse = d->LastBatteryResponse = t;
  d->BatteryLevel = 80;
  d->HealthIndex = 30;
  d->ActiveRules = db::NewActiveRules();
  if (i % 10 == 0) d->ActiveRules->AddActiveAlert("isItPingTimeout", {"0b0e-uuid", "contact_lost"});
  return d;
}

class Store {
 public:
  // Fills the file and stops the database before returning, so a benchmark opens the finished file
  // itself through path(). The raised log threshold is not put back by the destructor.
  explicit Store(int records) {
    log::Logger::Get().SetThreshold(log::Level::kError);
    dir_ = fs::temp_directory_path() / ("bench-db-" + std::to_string(::getpid()));
    // A directory left under the same process id would add its old records to the count that
    // BM_OpenAndLoad1000 checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "waryfox-store.db").string();
    auto mdb = db::MonDB::NewMonDB(path_);
    for (int i = 0; i < records; ++i) (void)(*mdb)->AddDevice(Sample(i));
    (void)(*mdb)->Stop();
  }
  ~Store() { fs::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  fs::path dir_;
  std::string path_;
};

void BM_OpenAndLoad1000(benchmark::State& state) {
  Store store(1000);
  for (auto _ : state) {
    auto mdb = db::MonDB::NewMonDB(store.path());
    // A failed open is caught first, so the size is read just from an opened database.
    if (!mdb.ok() || (*mdb)->Size() != 1000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(mdb);
  }
}
BENCHMARK(BM_OpenAndLoad1000)->Unit(benchmark::kMillisecond);

void BM_Sync100Dirty(benchmark::State& state) {
  Store store(1000);
  auto mdb = std::move(db::MonDB::NewMonDB(store.path()).value());
  auto devices = mdb->GetDevices();
  for (auto _ : state) {
    // Indexes 0, 10 up to 990 stay within the 1,000 records. Marking is repeated inside the timed
    // loop, so its small cost counts too.
    for (int i = 0; i < 100; ++i) devices[i * 10]->IsDirty = true;
    mdb->SyncMemoryToDisk();
  }
}
BENCHMARK(BM_Sync100Dirty)->Unit(benchmark::kMillisecond);

void BM_DecodeToStoreForm(benchmark::State& state) {
  // Encoding happens once, outside the loop; the timing covers decoding, conversion and the JSON
  // dump.
  std::string bytes = db::EncodeDevice(*Sample(7)).value();
  for (auto _ : state) {
    auto d = db::DecodeDevice(bytes);
    benchmark::DoNotOptimize(db::DeviceToStoreForm(*d).dump());
  }
}
BENCHMARK(BM_DecodeToStoreForm);

}  // namespace
