// The MQTT transport's throughput against a local mosquitto:
//  - messages per second received from the broker into the "mon" channel
//    and read by a consumer, next to a bare Paho client receiving the same
//    stream (QoS 1 publishes of a typical battery event);
//  - QoS 1 publish rate of the transport;
//  - resident memory of a connected, idle service message client.
#include <benchmark/benchmark.h>

#include <mqtt/async_client.h>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "client/GenericVelmClient.h"
#include "tests/support/TestBroker.h"
#include "tests/support/TestPeer.h"
#include "velmkit/MqttTransport.h"

namespace {

using namespace waryfox;
using namespace std::chrono_literals;

constexpr int kBatch = 1000;
const std::string kTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0";
const std::string kEvent =
    R"({"type":"evt.lvl.report","serv":"battery","val_t":"int","val":87,"props":{"unit":"%"},)"
    R"("tags":null,"ver":"1","corid":"","ctime":"2024-03-01T10:15:30.123+01:00",)"
    R"("uid":"0c6f2a5e-9b1d-4c7e-8f3a-2d5b6e7f8a9b"})";

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Each iteration publishes a batch of events (QoS 1, pipelined) from a
// separate peer and waits until the receiver has counted them all.
void PublishAndAwait(benchmark::State& state, const testsupport::TestBroker& broker,
                     const std::atomic<int64_t>& read) {
  testsupport::TestPeer peer(broker.Uri(), "bench-publisher");
  int64_t expected = 0;
  for (auto _ : state) {
    expected += kBatch;
    if (!peer.PublishMany(kTopic, kEvent, kBatch).ok()) return state.SkipWithError("publish");
    while (read.load() < expected) std::this_thread::yield();
  }
  state.SetItemsProcessed(expected);
}

void BM_TransportReceiveIntoMon(benchmark::State& state) {
  testsupport::TestBroker broker;
  if (!broker.Start().ok()) return state.SkipWithError("broker");
  auto transport = velmkit::NewMqttTransport(broker.Uri(), "bench-mon", "", "", true, 1, 1);
  if (!transport->Start().ok() || !transport->Subscribe("pt:j1/#").ok()) {
    return state.SkipWithError("transport");
  }
  auto mon = std::make_shared<velmkit::MessageCh>(10);
  transport->RegisterChannel("mon", mon);
  std::atomic<int64_t> read{0};
  std::jthread consumer([&](std::stop_token stop) {
    while (auto m = mon->Receive(stop)) {
      benchmark::DoNotOptimize((*m)->Payload->Type.size());
      read++;
    }
  });
  PublishAndAwait(state, broker, read);
  transport->UnregisterChannel("mon");
}
BENCHMARK(BM_TransportReceiveIntoMon)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BarePahoReceive(benchmark::State& state) {
  testsupport::TestBroker broker;
  if (!broker.Start().ok()) return state.SkipWithError("broker");
  mqtt::async_client client(broker.Uri(), "bench-bare", mqtt::create_options(MQTTVERSION_3_1_1));
  std::atomic<int64_t> read{0};
  client.set_message_callback([&](mqtt::const_message_ptr m) {
    benchmark::DoNotOptimize(m->get_payload_str().size());
    read++;
  });
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  try {
    client.connect(opts)->wait();
    client.subscribe("pt:j1/#", 1)->wait();
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  PublishAndAwait(state, broker, read);
  client.disconnect()->wait();
}
BENCHMARK(BM_BarePahoReceive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransportPublishQos1(benchmark::State& state) {
  testsupport::TestBroker broker;
  if (!broker.Start().ok()) return state.SkipWithError("broker");
  auto transport = velmkit::NewMqttTransport(broker.Uri(), "bench-pub", "", "", true, 1, 1);
  if (!transport->Start().ok()) return state.SkipWithError("transport");
  velmkit::Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "app";
  addr.ResourceName = "wary_fox";
  addr.ResourceAddress = "1";
  auto env = velmkit::NewStringMessage("evt.alert.sys_report", "wary_fox", "contact_lost");
  int64_t refused = 0;
  for (auto _ : state) {
    // The last one waits for its acknowledgement; acknowledgements come in
    // order, so the batch is then through the broker.
    // The client refuses a publish while its in-flight window is full
    // (an error, not a wait): retry, as a caller that must not lose it would.
    for (int i = 0; i < kBatch - 1; i++) {
      while (!transport->Publish(addr, env).ok()) {
        refused++;
        std::this_thread::yield();
      }
    }
    if (!transport->PublishSync(addr, env).ok()) return state.SkipWithError("publish sync");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["refused_per_batch"] =
      static_cast<double>(refused) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_TransportPublishQos1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleConnectedClientMemory(benchmark::State& state) {
  testsupport::TestBroker broker;
  if (!broker.Start().ok()) return state.SkipWithError("broker");
  const long before = RssKb();
  client::ConnectionSettings config;
  config.server_uri = broker.Uri();
  config.client_id = "bench-idle";
  config.subscriptions = {"pt:j1/mt:evt/#", "pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1"};
  auto client = client::NewGenericVelmClient(nullptr, config);
  if (!client->Start().ok()) return state.SkipWithError("client");
  for (auto _ : state) std::this_thread::sleep_for(10ms);
  state.counters["rss_kb"] = static_cast<double>(RssKb());
  state.counters["client_rss_kb"] = static_cast<double>(RssKb() - before);
  client->Stop();
}
BENCHMARK(BM_IdleConnectedClientMemory)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
