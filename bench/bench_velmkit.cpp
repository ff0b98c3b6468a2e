// Throughput of the message library's hot paths: envelope read and write,
// topic parse and serialize, route matching, on a typical ~300-byte alarm
// event and on a ~20 KB device list.
#include <benchmark/benchmark.h>

#include <string>

#include "velmkit/Address.h"
#include "velmkit/RouteUtils.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::velmkit {
namespace {

// Fixed values keep each run on the same input. DeviceList also starts from this message and
// overwrites what differs.
VelmMessage TypicalEvent() {
  VelmMessage m;
  m.Type = "evt.alarm.report";
  m.Service = "alarm_fire";
  m.ValueType = "str_map";
  m.Value = StrMap{{"event", "smoke"}, {"status", "activ"}, {"location", "kitchen"}};
  m.Properties = Props{{"src_type", "zw"}, {"ts", "1636974306"}};
  m.Version = "1";
  m.CorrelationID = "";
  m.Source = "zwave-ad";
  m.CreationTime = "2021-11-03T14:05:06.123+01:00";
  m.UID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  return m;
}

// A device list as the service API answers it: an array of device objects.
VelmMessage DeviceList() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The list grows until its own text reaches 20000 bytes, so the number of devices follows from
  // their size. Dumping the whole list on each pass is slow, but callers build the message before
  // their timed loops.
  for (int i = 0; list.dump().size() < 20000; i++) {
    nlohmann::ordered_json d;
    d["id"] = i;
    d["address"] = std::to_string(10 + i);
    d["technology"] = "zw";
    // Alternates by index: device 0 gets "ac", device 1 "battery", device 2 "ac".
    d["power_source"] = i % 2 ? "battery" : "ac";
    d["product_hash"] = "zw_134_3_" + std::to_string(i);
    d["wakeup_interval"] = 3600;
    d["monitoring_type"] = "ping";
    d["status"] = "online";
    d["last_seen"] = "2021-11-03T14:05:06.123+01:00";
    d["last_ping"] = "2021-11-03T14:00:00+01:00";
    d["battery"] = 87.5;
    list.push_back(std::move(d));
  }
  VelmMessage m = TypicalEvent();
  m.Type = "evt.wary_fox.get_all_devices_report";
  m.Service = "wary_fox";
  m.ValueType = "object";
  m.Value = Record::FromJson(list).value();
  // Drops the properties copied from TypicalEvent, so that this message's cost comes almost wholly
  // from its value.
  m.Properties.reset();
  return m;
}

// The bytes are made once, before the loop, so only parsing and the release of its result are
// timed. The caller's temporary message lives until this call returns.
void ReadEnvelope(benchmark::State& state, const VelmMessage& m) {
  const std::string bytes = m.SerializeToJson().value();
  for (auto _ : state) {
    auto read = NewMessageFromBytes(bytes);
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations());
  // The size is cast to a signed type to match the iteration count. With 300 bytes and 1000
  // iterations this reports 300000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// Times the building of a new string on each pass. The message never changes, so the size seen on
// the last pass holds for all of them and can stand for the total afterwards.
void WriteEnvelope(benchmark::State& state, const VelmMessage& m) {
  size_t size = 0;
  for (auto _ : state) {
    auto out = m.SerializeToJson();
    size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_ReadTypical(benchmark::State& state) { ReadEnvelope(state, TypicalEvent()); }
void BM_WriteTypical(benchmark::State& state) { WriteEnvelope(state, TypicalEvent()); }
void BM_ReadDeviceList(benchmark::State& state) { ReadEnvelope(state, DeviceList()); }
void BM_WriteDeviceList(benchmark::State& state) { WriteEnvelope(state, DeviceList()); }

// Read then write, as a relay of a typical event would.
void BM_ReadWriteTypical(benchmark::State& state) {
  const std::string bytes = TypicalEvent().SerializeToJson().value();
  for (auto _ : state) {
    // Both halves are inside the loop: each pass parses into a new message and writes that one, so
    // no state carries over between passes.
    auto [m, err] = NewMessageFromBytes(bytes);
    auto out = m.SerializeToJson();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// Decoding the raw device list into a JSON tree, as a consumer of the
// "object" value does.
void BM_DecodeDeviceListObject(benchmark::State& state) {
  // The envelope is read once, outside the timing, which leaves only the conversion of its value
  // to be measured.
  auto [m, err] = NewMessageFromBytes(DeviceList().SerializeToJson().value());
  for (auto _ : state) {
    // A new tree on each pass makes every decode start from empty; building and freeing the tree
    // therefore count towards the time.
    nlohmann::json tree;
    benchmark::DoNotOptimize(m.GetObjectValue(&tree));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TopicParse(benchmark::State& state) {
  const std::string topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0";
  for (auto _ : state) {
    auto a = NewAddressFromString(topic);
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TopicSerialize(benchmark::State& state) {
  // value() needs a topic that parses. Parsing happens once here, so the loop measures Serialize
  // alone.
  Address a = NewAddressFromString("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0").value();
  for (auto _ : state) {
    auto t = a.Serialize();
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RouteMatch(benchmark::State& state) {
  // Route and topic both have seven levels. The first "+" stands for "ad:1" and the second for
  // "ad:12_0", so a match is decided only at the last level.
  const std::string route = "pt:j1/mt:evt/rt:dev/rn:zw/+/sv:siren_ctrl/+";
  const std::string topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0";
  for (auto _ : state) benchmark::DoNotOptimize(utils::RouteIncludesTopic(route, topic));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReadTypical);
BENCHMARK(BM_WriteTypical);
BENCHMARK(BM_ReadWriteTypical);
BENCHMARK(BM_ReadDeviceList);
BENCHMARK(BM_WriteDeviceList);
BENCHMARK(BM_DecodeDeviceListObject);
BENCHMARK(BM_TopicParse);
BENCHMARK(BM_TopicSerialize);
BENCHMARK(BM_RouteMatch);

}  // namespace
}  // namespace waryfox::velmkit
