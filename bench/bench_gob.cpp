// Encode and decode of one stored device record.
#include <benchmark/benchmark.h>

#include "db/DeviceCodec.h"
#include "gob/Decoder.h"

namespace waryfox::db {
namespace {

// Fills all six timestamps, with nanoseconds and a 3600 offset, and adds one alert and one rule,
// so the codec has nested data to handle as well as plain fields.
Device TypicalDevice() {
  Device d;
  d.ID = 117;
  d.Name = "0x0086-0x0002-0x0064:117";
  d.Technology = "zw";
  d.Address = "117";
  d.PowerSource = "battery";
  d.ProductHash = "0x0086-0x0002-0x0064";
  d.WakeupInterval = 86400;
  d.PreviousStatus = d.Status = "online";
  d.MonOpStatus = "nop";
  d.MonitoringType = "slp";
  d.TimeSinceLastContact = 12;
  auto t = util::Time::FromCivil(2026, 12, 15, 3, 4, 5, 123456789, 3600, false);
  d.LastContact = d.LastWakeup = d.LastPing = d.LastPingResponse = d.LastBatteryRequest =
      d.LastBatteryResponse = t;
  d.BatteryLevel = 87;
  d.ActiveRules = NewActiveRules();
  d.ActiveRules->AddActiveAlert("isItTimeForBattery",
                                {"766e6900-0000-4000-8000-8a8fd69f6b16", "low_battery"});
  d.ActiveRules->AddActiveRule("isItTimeForPing");
  d.BatteryReportAttempt = 35;
  d.HealthIndex = 30;
  d.IsDirty = true;
  d.NumParams.emplace();
  d.StrParams.emplace();
  return d;
}

void BM_EncodeDevice(benchmark::State& state) {
  // Built once before the loop, so the time is that of encoding plus freeing each pass's result.
  Device d = TypicalDevice();
  for (auto _ : state) {
    auto rec = EncodeDevice(d);
    benchmark::DoNotOptimize(rec);
  }
}
BENCHMARK(BM_EncodeDevice);

void BM_DecodeDevice(benchmark::State& state) {
  std::string rec = EncodeDevice(TypicalDevice()).value();
  for (auto _ : state) {
    auto d = DecodeDevice(rec);
    benchmark::DoNotOptimize(d);
  }
  // Throughput is counted in encoded bytes: passes times the record's length. The product is
  // unsigned because of size(), hence the cast.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rec.size()));
}
BENCHMARK(BM_DecodeDevice);

// The generic part of decoding: definitions and value into a value tree.
void BM_DecodeValueTree(benchmark::State& state) {
  // The same record as in BM_DecodeDevice, so the two times compare directly; their difference
  // shows what decoding costs beyond the value tree.
  std::string rec = EncodeDevice(TypicalDevice()).value();
  for (auto _ : state) {
    auto v = gob::Decoder::Decode(rec);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecodeValueTree);

}  // namespace
}  // namespace waryfox::db
