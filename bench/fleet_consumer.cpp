// fleet_consumer: one member of the central alert handlers of a fleet on a
// NATS cluster, as docs/fleet.md sets them up: a JetStream stream keeps the
// hubs' service events (replicated on the cluster's nodes), one durable
// consumer hands each to one member of its queue group, and every member
// acknowledges what it has written down. Each message received is written
// to standard output as one line: the receipt time (Unix seconds with
// microseconds), the subject and the payload (on one line as sent).
//
//   fleet_consumer PORT [STREAM DURABLE GROUP REPLICAS]
//
// The first member creates the stream and the consumer (later ones find
// them there). It stops at SIGTERM or SIGINT; when its node is gone it
// connects again as soon as the node is back.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/TestNats.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

// The subject the hubs' events arrive on, from any site.
constexpr const char* kEvents = "sites.*.pt:j1.mt:evt.rt:app.rn:wary_fox.ad:1";

bool Created(const waryfox::util::Result<std::string>& answer, const char* what) {
  if (!answer.ok()) {
    std::fprintf(stderr, "fleet_consumer: %s: %s\n", what, answer.status().message().c_str());
    return false;
  }
  auto j = nlohmann::json::parse(answer.value(), nullptr, false);
  // "already in use" is another member's creation of the same thing.
  if (j.is_discarded() || (j.contains("error") && j["error"].value("err_code", 0) != 10058 &&
                           j["error"].value("err_code", 0) != 10148)) {
    std::fprintf(stderr, "fleet_consumer: %s: %s\n", what, answer.value().c_str());
    return false;
  }
  return true;
}

// Creates the stream and the consumer if need be, joins the group and
// writes down what comes until stopped or the connection is gone.
void Serve(waryfox::testsupport::NatsPeer& nats, const std::string& stream,
           const std::string& durable, const std::string& group, int replicas) {
  using std::chrono::seconds;
  const nlohmann::json stream_config = {{"name", stream},
                                        {"subjects", {kEvents}},
                                        {"storage", "file"},
                                        {"num_replicas", replicas},
                                        {"max_age", 7LL * 24 * 3600 * 1000000000LL}};
  if (!Created(nats.Request("$JS.API.STREAM.CREATE." + stream, stream_config.dump(), seconds(10)),
               "stream")) {
    return;
  }
  const std::string deliver = "waryfox.fleet." + durable;
  const nlohmann::json consumer_config = {{"stream_name", stream},
                                          {"config",
                                           {{"durable_name", durable},
                                            {"deliver_subject", deliver},
                                            {"deliver_group", group},
                                            {"deliver_policy", "all"},
                                            {"ack_policy", "explicit"},
                                            {"ack_wait", 30LL * 1000000000LL},
                                            {"max_ack_pending", 20000}}}};
  if (!Created(nats.Request("$JS.API.CONSUMER.DURABLE.CREATE." + stream + "." + durable,
                            consumer_config.dump(), seconds(10)),
               "consumer")) {
    return;
  }
  if (auto st = nats.Subscribe(deliver, group); !st.ok()) {
    std::fprintf(stderr, "fleet_consumer: %s\n", st.message().c_str());
    return;
  }
  std::fprintf(stderr, "fleet_consumer: member of %s on %s\n", group.c_str(), stream.c_str());
  while (!g_stop && !nats.closed()) {
    auto m = nats.Receive(std::chrono::milliseconds(200));
    if (!m) continue;
    const auto now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    std::printf("%.6f %s %s\n", now.count(), m->subject.c_str(), m->payload.c_str());
    if (!m->reply.empty() && !nats.Publish(m->reply, "").ok()) break;
  }
  std::fprintf(stderr, "fleet_consumer: connection gone\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: fleet_consumer PORT [STREAM DURABLE GROUP REPLICAS]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string stream = argc == 6 ? argv[2] : "WARYFOX";
  const std::string durable = argc == 6 ? argv[3] : "alerts";
  const std::string group = argc == 6 ? argv[4] : "alerts";
  const int replicas = argc == 6 ? std::atoi(argv[5]) : 3;
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // A member whose node dies connects again once the node is back: the
  // durable consumer on the stream kept what it had not acknowledged.
  bool first = true;
  while (!g_stop) {
    if (!first) std::this_thread::sleep_for(std::chrono::seconds(1));
    first = false;
    waryfox::testsupport::NatsPeer nats(port, "waryfox-fleet-" + group);
    if (nats.status().ok()) Serve(nats, stream, durable, group, replicas);
  }
  return 0;
}
