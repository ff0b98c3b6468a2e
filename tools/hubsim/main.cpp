// hubsim: plays the hub's peer services (Z-Wave and Zigbee adapters, hub
// core, device services) on an MQTT broker from a JSON scenario, so that
// waryfox can run without a radio. See docs/hubsim.md.
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Generate.h"
#include "HubSim.h"
#include "ScenarioFile.h"
#include "util/Clock.h"
#include "util/Version.h"

namespace {

using waryfox::hubsim::GenerateOptions;
using waryfox::hubsim::HubSim;
using waryfox::hubsim::Outgoing;
using waryfox::hubsim::Scenario;

// Polled by both loops in main, the connect retries and the event loop, so a signal ends whichever
// is running.
std::atomic<bool> g_stop{false};
// Written only while the arguments are parsed, before the client and its callback thread exist, so
// a plain bool is enough.
bool g_quiet = false;

void OnSignal(int) { g_stop = true; }

// Called from the main thread and from the library's callback thread. Only this trace is silenced
// by -q; errors and the connection messages still appear.
void Log(const char* dir, const std::string& topic, const std::string& type) {
  if (g_quiet) return;
  std::printf("hubsim %s %-55s %s\n", dir, topic.c_str(), type.c_str());
  std::fflush(stdout);
}

void Usage() {
  std::fprintf(stderr,
               "usage: hubsim [-s scenario.json] [-b tcp://host:port] [-i client-id]\n"
               "              [-u user] [-P password] [-q]\n"
               "              [--generate N [--seed S] [--event-rate R] [--flapping F%%]\n"
               "               [--silent S%%] [--recover-after T]]\n"
               "       hubsim --version\n"
               "  a scenario, a generated hub of N devices, or both\n");
}

// A number from the command line ("10" or "10%" for shares); nothing when
// it is not one.
std::optional<double> NumberArg(std::string text, bool percent) {
  // The sign is dropped for shares only: "10%" given as a seed keeps it, stod stops after two of
  // three characters, and the length test below refuses it.
  if (percent && !text.empty() && text.back() == '%') text.pop_back();
  try {
    size_t end = 0;
    double v = std::stod(text, &end);
    // Written as !(v >= 0) so that NaN, which stod accepts as "nan", is refused along with
    // negative numbers.
    if (end != text.size() || !(v >= 0) || (percent && v > 100)) return std::nullopt;
    // Shares are kept as fractions: "10" and "10%" both give 0.1.
    return percent ? v / 100 : v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Publishes. On the library's callback thread nothing may wait; the main
// thread waits for each acknowledgement so that a token is never dropped
// while the library still works on it.
void PublishAll(mqtt::async_client& client, const std::vector<Outgoing>& out, bool wait) {
  // A message that cannot be written or published is reported and passed over; the ones after it
  // still go out.
  for (const auto& o : out) {
    auto payload = o.msg.SerializeToJson();
    if (!payload.ok()) {
      std::fprintf(stderr, "hubsim: cannot write %s: %s\n", o.msg.Type.c_str(),
                   payload.status().message().c_str());
      continue;
    }
    try {
      // QoS 1, so the broker acknowledges each message, and not retained, so a client that
      // subscribes later does not get it.
      auto token = client.publish(o.topic, *payload, 1, false);
      if (wait) token->wait_for(std::chrono::seconds(5));
      Log("->", o.topic, o.msg.Type);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hubsim: publish on %s failed: %s\n", o.topic.c_str(), e.what());
    }
  }
}

// Answers published later (siren reports with a delay): kept by their due
// time and published from the main loop.
class Delayed {
 public:
  // Runs on the callback thread while TakeDue runs on the main thread, hence the lock. Both must
  // be given the same clock: an answer with a 2 s delay added at 10 s is due at 12 s.
  void Add(waryfox::util::Duration now, const Outgoing& o) {
    std::lock_guard lock(mu_);
    pending_.push_back({now + o.delay, o});
  }
  // Hands out copies, so publishing, which can wait, happens without the lock. Entries that are
  // due together come out in the order they were added, not by due time.
  std::vector<Outgoing> TakeDue(waryfox::util::Duration now) {
    std::lock_guard lock(mu_);
    std::vector<Outgoing> due;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->first <= now) {
        due.push_back(it->second);
        // erase returns the element after the removed one, so the iterator moves on by itself only
        // when nothing was erased.
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    return due;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<waryfox::util::Duration, Outgoing>> pending_;
};

}  // namespace

// Exit codes: 2 for a bad command line or refused --generate options, 1 for a scenario that cannot
// be loaded, 0 for --version and after a stop by signal.
int main(int argc, char** argv) {
  std::string scenario_path, broker, client_id, user, password;
  GenerateOptions generate;
  bool generating = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the option and moves i past it, so the loop does not read the value
    // as an option of its own.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--version") {
      std::fputs(waryfox::util::VersionLine("hubsim").c_str(), stdout);
      return 0;
    }
    if (arg == "-s") {
      scenario_path = next();
    } else if (arg == "-b") {
      broker = next();
    } else if (arg == "-i") {
      client_id = next();
    } else if (arg == "-u") {
      user = next();
    } else if (arg == "-P") {
      password = next();
    } else if (arg == "-q") {
      g_quiet = true;
    } else if (arg == "--generate" || arg == "--seed" || arg == "--event-rate" ||
               arg == "--flapping" || arg == "--silent") {
      std::string text = next();
      bool share = arg == "--flapping" || arg == "--silent";
      auto v = NumberArg(text, share);
      // The round trip through int64_t finds fractions: 2.5 becomes 2 and differs, so it is
      // refused for --generate and --seed but accepted for --event-rate.
      bool whole = v && *v == static_cast<double>(static_cast<int64_t>(*v));
      if (!v || ((arg == "--generate" || arg == "--seed") && !whole)) {
        std::fprintf(stderr, "hubsim: bad value for %s: %s\n", arg.c_str(), text.c_str());
        Usage();
        return 2;
      }
      if (arg == "--generate") {
        generating = true;
        generate.devices = static_cast<int64_t>(*v);
      } else if (arg == "--seed") {
        generate.seed = static_cast<uint64_t>(*v);
      } else if (arg == "--event-rate") {
        generate.event_rate = *v;
      } else if (arg == "--flapping") {
        generate.flapping = *v;
      } else {
        generate.silent = *v;
      }
    } else if (arg == "--recover-after") {
      std::string text = next();
      // A plain number is passed as a JSON number and other text as a JSON string, so
      // DurationFromJson judges both forms.
      auto d = waryfox::hubsim::DurationFromJson(
          NumberArg(text, false) ? nlohmann::ordered_json(*NumberArg(text, false))
                                 : nlohmann::ordered_json(text));
      if (!d.ok()) {
        std::fprintf(stderr, "hubsim: bad value for --recover-after: %s\n", text.c_str());
        Usage();
        return 2;
      }
      generate.recover_after = *d;
    } else {
      Usage();
      return 2;
    }
  }
  if (scenario_path.empty() && !generating) {
    Usage();
    return 2;
  }
  // Without -s the start is an empty scenario, which Generate then fills; with both, it works on
  // the loaded one.
  waryfox::util::Result<Scenario> scenario = scenario_path.empty()
                                                 ? waryfox::util::Result<Scenario>(Scenario{})
                                                 : waryfox::hubsim::LoadScenario(scenario_path);
  if (!scenario.ok()) {
    std::fprintf(stderr, "hubsim: %s\n", scenario.status().message().c_str());
    return 1;
  }
  if (generating) {
    if (auto st = waryfox::hubsim::Generate(generate, *scenario); !st.ok()) {
      std::fprintf(stderr, "hubsim: --generate: %s\n", st.message().c_str());
      return 2;
    }
    std::printf("hubsim: %s\n", waryfox::hubsim::DescribeGenerated(generate).c_str());
    std::fflush(stdout);
  }
  // A value from the command line wins over the scenario's; for the broker, a local one is the
  // last resort.
  if (broker.empty()) broker = scenario->broker;
  if (broker.empty()) broker = "tcp://127.0.0.1:1883";
  if (client_id.empty()) client_id = scenario->client_id;
  if (user.empty()) user = scenario->username;
  if (password.empty()) password = scenario->password;

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  // The callback thread uses sim and delayed through the message callback while the main loop uses
  // them too, so a change to either must allow for both threads.
  HubSim sim(*scenario);
  Delayed delayed;
  mqtt::async_client client(broker, client_id);
  // With a clean session the broker forgets the subscriptions at each disconnect, which is why
  // they are made in the connected handler. A lost connection is retried by the library at
  // intervals of 1 to 10 s.
  auto builder = mqtt::connect_options_builder()
                     .clean_session(true)
                     .mqtt_version(MQTTVERSION_3_1_1)
                     .keep_alive_interval(std::chrono::seconds(30))
                     .automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(10));
  // MQTT 3.1.1 allows no password without a user name, so a password alone is not sent.
  if (!user.empty()) builder.user_name(user).password(password);
  auto options = builder.finalize();

  std::vector<std::string> topics = sim.Subscriptions();
  // "connected" is announced once the broker has acknowledged the
  // subscriptions: from then on every request is answered.
  struct SubscribeListener : mqtt::iaction_listener {
    std::string broker;
    // Also runs after a reconnect, since the handler below subscribes again, so this line can
    // appear more than once.
    void on_success(const mqtt::token&) override {
      std::printf("hubsim: connected to %s\n", broker.c_str());
      std::fflush(stdout);
    }
    void on_failure(const mqtt::token&) override {
      std::fprintf(stderr, "hubsim: subscribe failed\n");
    }
  } subscribed;
  subscribed.broker = broker;
  // Set before the first connect so that it runs for that one too. It must not wait for the token
  // on the callback thread; the listener takes the outcome instead.
  client.set_connected_handler([&](const std::string&) {
    try {
      client.subscribe(mqtt::string_collection::create(topics),
                       mqtt::iasync_client::qos_collection(topics.size(), 1), nullptr, subscribed);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hubsim: subscribe failed: %s\n", e.what());
    }
  });
  // Answers without a delay go out at once and the others are left to the main loop. Exceptions
  // are caught here so that none escapes into the library's thread.
  client.set_message_callback([&](mqtt::const_message_ptr m) {
    try {
      auto [msg, status] = waryfox::velmkit::NewMessageFromBytes(m->to_string());
      Log("<-", m->get_topic(), msg.Type);
      std::vector<Outgoing> now;
      for (const Outgoing& o : sim.Handle(m->get_topic(), msg)) {
        if (o.delay > waryfox::util::Duration::zero()) {
          delayed.Add(waryfox::util::Clock::System()->Monotonic(), o);
        } else {
          now.push_back(o);
        }
      }
      PublishAll(client, now, false);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hubsim: %s\n", e.what());
    }
  });

  // The broker may come up after us: keep trying until it answers.
  while (!g_stop) {
    try {
      // The automatic reconnect only restores a connection that was lost, so the first one needs
      // this loop. A failed attempt shows as an exception from wait.
      client.connect(options)->wait();
      break;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "hubsim: cannot connect to %s (%s), retrying\n", broker.c_str(),
                   e.what());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  auto* clock = waryfox::util::Clock::System();
  // Called after the connect loop, so that the scenario's time does not start while the broker is
  // still awaited.
  sim.StartNow();
  while (!g_stop) {
    // Delayed answers stay queued while the link is down: one that fell due meanwhile goes out in
    // the first round after the reconnect.
    if (client.is_connected()) {
      PublishAll(client, sim.DueEvents(sim.Elapsed()), true);
      PublishAll(client, delayed.TakeDue(clock->Monotonic()), true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  try {
    // A failure while disconnecting is ignored, since the program ends anyway.
    if (client.is_connected()) client.disconnect(std::chrono::milliseconds(250))->wait();
  } catch (const std::exception&) {
  }
  std::printf("hubsim: stopped\n");
  return 0;
}
