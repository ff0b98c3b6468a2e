// waryfox: the device-monitoring daemon of the hub. The entry reads the
// configuration, registers for the termination and interrupt signals at
// once, sets up logging, builds the service piece by piece (one function per
// start-up step) and then blocks; the shutdown task takes the service apart
// on the first signal and ends the process with status 0.
//
// Exit status: 0 after a stop on a signal (also one that comes during
// start-up); 78 (EX_CONFIG) when the configuration cannot be read or is
// invalid, so that a service manager does not restart on a broken file; 1
// when another start-up step fails (signals, log file, metrics listener,
// store, broker); 2 for a command line it does not understand.
//
// Start-up, in order: read the configuration, register for signals (at
// once, so a stop is graceful from then on), set up the logger, log the
// banner, start the metrics listener (when MetricsListen is set), open the
// monitoring database, start the service message client, create the
// hub-core client, read the site id, gather the engine's dependencies,
// start the Alertmanager poster (when AlertmanagerURL is set: it gets the
// alerts the store holds open), start the monitoring core (which builds its rules), block. Once the
// store is open and the bus client connected, the service manager (when there is one) hears that
// the service is ready and the watchdog keep-alive starts.
//
// Under systemd (NOTIFY_SOCKET set) the steps are shown as the unit's status,
// "READY=1" follows the broker connection (the inventory loads, which wait
// for the adapters as long as they take, show in the status line and end with
// "Monitoring N devices"), "STOPPING=1" the first signal, and "WATCHDOG=1"
// comes every half of the watchdog time-out for as long as every working loop
// of the core is alive (util::Liveness): a loop that hangs withholds it and
// systemd restarts the service.
//
// Graceful stop, whenever the signal comes: the core stop reaches the loops
// through the fan-out and they end (the listener finishes the message in
// hand); the changed records are written; the store closes; with an
// AvailabilityTopic the last device messages go out and the service says
// "offline"; the bus client disconnects (250 ms); the rest of 3 seconds from the signal passes;
// status 0. A signal during start-up stops the steps not yet taken (the
// connection retries are left behind) and the same stop follows for the
// parts that exist.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "app/CommandLine.h"
#include "app/Config.h"
#include "app/ConfigCheck.h"
#include "app/EngineSettings.h"
#include "app/JournalSink.h"
#include "app/SiteId.h"
#include "app/SystemdNotifier.h"
#include "app/WatchdogPinger.h"
#include "client/AlertmanagerPoster.h"
#include "client/CurlSender.h"
#include "client/GenericVelmClient.h"
#include "client/NexusClient.h"
#include "db/MonDB.h"
#include "engine/AlertEvents.h"
#include "engine/AvailabilityPublisher.h"
#include "engine/CoreProcess.h"
#include "engine/Dependencies.h"
#include "engine/DeviceCensus.h"
#include "engine/HomeAssistantDiscovery.h"
#include "engine/Settings.h"
#include "engine/actions/AlertEvent.h"
#include "kv/LockWaitEnv.h"
#include "log/Logger.h"
#include "metrics/Health.h"
#include "metrics/ListenAddress.h"
#include "metrics/MetricsListener.h"
#include "metrics/Registry.h"
#include "metrics/ServiceMetrics.h"
#include "util/Channel.h"
#include "util/Clock.h"
#include "util/Liveness.h"
#include "util/Memory.h"
#include "util/Mutex.h"
#include "util/ValueMap.h"
#include "util/Version.h"
#include "util/WatchedClock.h"

namespace waryfox {
namespace {

using log::Logger;

// Everything the running service is made of. Start-up fills it in step by
// step; the shutdown task stops the parts that exist. `mu` orders the two:
// a part counts as existing for the shutdown once start-up has published it
// under `mu`, and start-up takes no further step once `stopping` is set.
struct Service {
  // A loop making no progress for this long (no wait, no beat) is stuck.
  static constexpr util::Duration kBusyLimit = std::chrono::minutes(2);
  // A loop may wake this late from a wait and still count as alive.
  static constexpr util::Duration kWaitGrace = std::chrono::seconds(30);

  // The liveness of the core's loops, and the clock every part waits on:
  // their waits keep them alive.
  util::Liveness liveness{util::Clock::System(), kBusyLimit, kWaitGrace};
  util::WatchedClock watched_clock{util::Clock::System()};
  util::Clock* clock = &watched_clock;
  app::Config config;
  // The service manager (systemd), when there is one.
  app::SystemdNotifier notifier;

  // How long the start waits for a store file that another process holds.
  util::Duration store_wait = std::chrono::seconds(app::CommandLine::kMaxStoreWaitSec);

  util::Mutex mu;
  bool stopping GUARDED_BY(mu) = false;

  // The monitoring database (opened on "waryfox-store.db").
  std::unique_ptr<db::MonDB> mon_db GUARDED_BY(mu);
  // The service message client; `velm_started` once connected.
  std::unique_ptr<client::GenericVelmClient> velm GUARDED_BY(mu);
  bool velm_started GUARDED_BY(mu) = false;
  // The hub-core device source.
  std::shared_ptr<client::NexusClient> nexus;
  // The engine's settings and what the engine works with.
  engine::Settings settings;
  engine::Dependencies deps;
  // The monitoring core and the core stop channel (unbuffered);
  // `core_started` once its Start is under way (its fan-out then takes the
  // core stop).
  std::unique_ptr<engine::CoreProcess> core GUARDED_BY(mu);
  std::shared_ptr<util::Channel<bool>> core_stop GUARDED_BY(mu);
  bool core_started GUARDED_BY(mu) = false;
  // The watchdog keep-alive, once the service is ready.
  std::jthread pinger_task GUARDED_BY(mu);

  // The metrics and health endpoints, when MetricsListen is set: what they
  // show and the listener serving them.
  metrics::Registry metrics_registry;
  metrics::Health health;
  std::unique_ptr<metrics::ServiceMetrics> engine_metrics;  // the engine counts into it
  std::unique_ptr<metrics::MetricsListener> metrics_listener GUARDED_BY(mu);

  // Home Assistant's discovery messages, when HomeAssistantDiscovery is
  // set (before the publisher that hands it its notes: it outlives it).
  std::unique_ptr<engine::HomeAssistantDiscovery> discovery GUARDED_BY(mu);
  // The per-device availability messages, when AvailabilityTopic is set.
  std::unique_ptr<engine::AvailabilityPublisher> availability GUARDED_BY(mu);
  // The alert events kept in the store until the broker has them.
  std::unique_ptr<engine::AlertEvents> alert_events GUARDED_BY(mu);

  // The alerts posted to Alertmanager, when AlertmanagerURL is set.
  client::CurlSender alertmanager_http;
  std::unique_ptr<client::AlertmanagerPoster> alertmanager GUARDED_BY(mu);

  // The termination and interrupt signals: blocked in every task of the
  // process, taken by the shutdown task alone.
  sigset_t stop_signals;

  // True when start-up may take its next step.
  bool Going() EXCLUDES(mu) {
    util::MutexLock lock(&mu);
    return !stopping;
  }
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return "signal";
  }
}

// Ends the process at once with `status`, letting the log file writer
// finish compressing old log files first. Other tasks are not waited for.
[[noreturn]] void EndProcess(int status) {
  Logger::Get().Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

// The exit statuses of a failed start.
constexpr int kStartFailed = 1;
constexpr int kBadConfiguration = 78;  // EX_CONFIG of <sysexits.h>

// A start-up step failed: end with status 1, unless a signal already started
// the graceful stop, which then ends the process.
[[noreturn]] void EndStart(Service& svc) {
  if (svc.Going()) EndProcess(kStartFailed);
  for (;;) ::pause();
}

// A command line that asks for no run: shows the usage (standard error),
// the version (standard output) or the command-line error with the usage
// (standard error), and returns the exit status: 2 for the error, else 0.
int EndWithoutRun(const app::CommandLine& command_line, const char* program) {
  switch (command_line.outcome) {
    case app::CommandLine::Outcome::kHelp:
      std::cerr << app::CommandLine::Usage(program) << std::flush;
      return 0;
    case app::CommandLine::Outcome::kVersion:
      std::cout << util::VersionLine("waryfox") << std::flush;
      return 0;
    case app::CommandLine::Outcome::kError:
    case app::CommandLine::Outcome::kRun:
      break;
  }
  std::cerr << command_line.error << "\n" << app::CommandLine::Usage(program) << std::flush;
  return 2;
}

// Reads the configuration named by -c.
bool ReadConfiguration(Service& svc, const app::CommandLine& command_line) {
  auto config = app::InitConfiguration(command_line);
  if (!config.ok()) {
    std::cout << "Could not read/parse configuration " << config.status().message() << std::flush;
    return false;
  }
  svc.config = std::move(config.value());
  return true;
}

// Sets up the process-wide logger.
bool SetUpLogger(Service& svc) {
  util::Status st = log::InitLogger(svc.config.LogLevel, svc.config.LogFile);
  if (!st.ok()) {
    std::cout << "Could not init logger " << st.message() << std::flush;
    return false;
  }
  return true;
}

// A unit's standard error is the journal: the lines go there without colour
// codes and with their level as priority.
void LogToJournalWhenThere(const Service& svc) {
  if (svc.config.LogFile.empty() && app::JournalSink::IsJournal(STDERR_FILENO)) {
    Logger::Get().SetSink(std::make_shared<app::JournalSink>(log::NewStderrSink()));
  }
}

// From here on the value-map helpers of util (below the logger) warn
// through the service logger.
void SendValueMapWarningsToLog() {
  util::SetValueMapWarningSink(
      [](const std::string& line) { Logger::Get().Warnf("%s", line.c_str()); });
}

// Logs the start banner.
void LogBanner() {
  Logger& log = Logger::Get();
  log.Infof("|--------------Starting WaryFox--------------|");
  log.Infof("|---------------------------------------------|");
  log.Infof("waryfox %s", util::ProgramVersion());
  log.Infof("Loading DB ");
}

// Opens the monitoring database on the store file in the working
// directory and loads its records.
// A store file that another process holds (a second daemon in the same
// folder, the store tool) is waited for at most `store_wait`, said once.
bool OpenDatabase(Service& svc) {
  static constexpr const char* kStoreFile = "waryfox-store.db";
  // Lives with the database: a store reopened after a failed write goes
  // through it too.
  static kv::LockWaitEnv env(kv::Env::Default(), svc.store_wait, svc.clock, [&svc] {
    Logger::Get().Warnf("The store file %s is in use by another process; waiting up to %s for it",
                        kStoreFile, util::FormatDuration(svc.store_wait).c_str());
  });
  kv::Options options;
  options.env = &env;
  auto mdb = db::MonDB::NewMonDB(kStoreFile, svc.clock, options);
  if (!mdb.ok()) {
    Logger::Get().Errorf("database creation error. Cause:  %s", mdb.status().message().c_str());
    return false;
  }
  util::MutexLock lock(&svc.mu);
  svc.mon_db = std::move(mdb).value();
  return true;
}

// Shutdown of the monitoring database: writes the changed records, then close the
// store file, so a graceful stop loses nothing the service knew.
void StopDatabase(db::MonDB* mdb) {
  if (mdb == nullptr) return;
  mdb->SyncMemoryToDisk();
  util::Status st = mdb->Stop();
  if (!st.ok()) {
    Logger::Get().Errorf("could not stop monitoring database. Error: %s", st.message().c_str());
  }
}

// The bus transport once the message client exists, else nullptr.
std::shared_ptr<velmkit::MqttTransport> BusTransport(Service& svc) EXCLUDES(svc.mu) {
  util::MutexLock lock(&svc.mu);
  return svc.velm ? svc.velm->transport() : nullptr;
}

// ---- Alertmanager (AlertmanagerURL set): every alert that opens or closes
// is posted to each URL by a poster on a task of its own.

// The poster's counts, read at each scrape (zeros until it exists).
util::Status DeclareAlertmanagerReadings(Service& svc) {
  if (svc.config.AlertmanagerURL.empty()) return util::Status::OK();
  struct Reading {
    const char* name;
    const char* help;
    bool counter;
    double (*get)(client::AlertmanagerPoster&);
  };
  static constexpr Reading kReadings[] = {
      {"waryfox_alertmanager_posts_total", "Posts to Alertmanager that it took.", true,
       [](client::AlertmanagerPoster& p) { return double(p.Posts()); }},
      {"waryfox_alertmanager_post_failures_total",
       "Posts to Alertmanager that failed or were refused (retried with back-off).", true,
       [](client::AlertmanagerPoster& p) { return double(p.Failures()); }},
      {"waryfox_alertmanager_dropped_total",
       "Alerts dropped because the Alertmanager queue was full.", true,
       [](client::AlertmanagerPoster& p) { return double(p.Dropped()); }},
      {"waryfox_alertmanager_queue_length",
       "Alerts whose latest state some Alertmanager does not have yet.", false,
       [](client::AlertmanagerPoster& p) { return double(p.QueueLength()); }},
  };
  metrics::Registry* r = &svc.metrics_registry;
  for (const Reading& reading : kReadings) {
    auto read = [&svc, get = reading.get]() -> double {
      util::MutexLock lock(&svc.mu);
      return svc.alertmanager ? get(*svc.alertmanager) : 0;
    };
    util::Status st = reading.counter ? r->AddCounterReading(reading.name, reading.help, read)
                                      : r->AddGaugeReading(reading.name, reading.help, read);
    if (!st.ok()) return st;
  }
  return util::Status::OK();
}

// Creates the poster, hands it the alerts the store holds open (their
// opening is the device's last notification), starts its task and gives it
// to the engine.
void StartAlertmanager(Service& svc) EXCLUDES(svc.mu) {
  if (svc.config.AlertmanagerURL.empty()) return;
  client::AlertmanagerOptions options;
  options.urls = svc.config.AlertmanagerURL;
  options.site = svc.config.SiteId;
  auto poster = std::make_unique<client::AlertmanagerPoster>(std::move(options),
                                                             &svc.alertmanager_http, svc.clock);
  size_t open = 0;
  {
    util::MutexLock lock(&svc.mu);
    db::RecordLock records(&svc.mon_db->records_mu());
    const util::Time now = svc.clock->Now();
    for (const auto& d : svc.mon_db->GetDevices(records)) {
      if (!d->ActiveRules) continue;
      std::vector<db::ActiveAlert> alerts;
      d->ActiveRules->ForEachAlert([&](const db::ActiveAlert& a) { alerts.push_back(a); });
      for (const db::ActiveAlert& a : alerts) {
        poster->Opened(engine::actions::AlertNoteOf(*d, a.Name, a.Name,
                                                    d->LastNotify.IsZero() ? now : d->LastNotify));
      }
      open += alerts.size();
    }
  }
  poster->Start();
  std::string urls;
  for (const auto& u : svc.config.AlertmanagerURL) {
    urls += (urls.empty() ? "" : " ") + client::MaskUrl(u);
  }
  Logger::Get().Infof("Posting alerts to Alertmanager at %s (%zu open now)", urls.c_str(), open);
  util::MutexLock lock(&svc.mu);
  svc.alertmanager = std::move(poster);
  svc.deps.alert_notifier = svc.alertmanager.get();
}

// MetricsListen set: declares what /metrics and /healthz show (the bus
// readings and connection, the engine's counts, the liveness of the core's
// loops, the build, the process) and starts the listener. Before the store and the broker,
// so a listener that cannot start ends the start at once, and the health
// endpoint answers (503, not connected) while the service starts.
bool StartMetrics(Service& svc) {
  if (svc.config.MetricsListen.empty()) return true;
  Logger& log = Logger::Get();
  auto address = metrics::ParseListenAddress(svc.config.MetricsListen);
  if (!address.ok()) {
    log.Errorf("cannot listen for metrics on %s: %s", svc.config.MetricsListen.c_str(),
               address.status().message().c_str());
    return false;
  }
  metrics::Registry* registry = &svc.metrics_registry;
  auto connected = [&svc] {
    auto t = BusTransport(svc);
    return t != nullptr && t->IsConnected();
  };
  auto count = [&svc](uint64_t (*read)(const velmkit::MqttTransport&)) {
    return [&svc, read]() -> uint64_t {
      auto t = BusTransport(svc);
      return t ? read(*t) : 0;
    };
  };
  util::Status st = metrics::DeclareBusReadings(
      registry,
      {connected, count([](const velmkit::MqttTransport& t) { return t.Reconnects(); }),
       count([](const velmkit::MqttTransport& t) { return t.ReceivedMessages(); }),
       count([](const velmkit::MqttTransport& t) {
         return t.DroppedMessages() + t.DroppedPublishes();
       }),
       count([](const velmkit::MqttTransport& t) -> uint64_t { return t.PendingPublishes(); })});
  if (st.ok()) {
    // The engine's counts (and the build info), handed to the engine in its
    // dependencies.
    metrics::ServiceVocabulary vocabulary = engine::MetricsVocabulary(util::ProgramVersion());
    vocabulary.per_device = svc.config.MetricsPerDevice;
    auto counts = metrics::ServiceMetrics::Create(registry, vocabulary);
    if (counts.ok()) svc.engine_metrics = std::move(counts).value();
    st = counts.status();
  }
  if (st.ok()) st = DeclareAlertmanagerReadings(svc);
  if (!st.ok()) {
    log.Errorf("cannot declare the metrics: %s", st.message().c_str());
    return false;
  }
  svc.health.AddLoops("loops", &svc.liveness);
  svc.health.AddCondition("bus", connected, "not connected to the broker");
  metrics::AddStandardCollectors(registry, &svc.health);
  auto listener = metrics::MetricsListener::Start(*address, registry, &svc.health);
  if (!listener.ok()) {
    log.Errorf("%s", listener.status().message().c_str());
    return false;
  }
  log.Infof("Metrics and health on http://%s/metrics and /healthz",
            svc.config.MetricsListen.c_str());
  util::MutexLock lock(&svc.mu);
  svc.metrics_listener = std::move(listener).value();
  return true;
}

// ---- availability: "<AvailabilityTopic>/service" holds the service's own
// state, "<AvailabilityTopic>/<technology>/<address>" each device's.

std::string ServiceAvailabilityTopic(const app::Config& config) {
  return config.AvailabilityTopic + "/service";
}

// The broker says "offline" for the service when its connection ends
// without a disconnect.
void SetServiceLastWill(const app::Config& config, velmkit::MqttTransportOptions* options) {
  if (config.AvailabilityTopic.empty()) return;
  options->will_topic = ServiceAvailabilityTopic(config);
  options->will_payload = "offline";
}

// The engine's availability publisher on the bus client (before the core
// starts, which starts it after the initial loads).
void CreateAvailabilityPublisher(Service& svc) EXCLUDES(svc.mu) {
  if (svc.config.AvailabilityTopic.empty()) return;
  util::MutexLock lock(&svc.mu);
  svc.availability = std::make_unique<engine::AvailabilityPublisher>(
      svc.velm.get(), svc.config.AvailabilityTopic, svc.clock);
  svc.deps.availability = svc.availability.get();
  // Home Assistant's discovery, started and fed by the publisher.
  if (!svc.config.HomeAssistantDiscovery.empty()) {
    svc.discovery = std::make_unique<engine::HomeAssistantDiscovery>(
        svc.velm.get(),
        engine::HomeAssistantDiscovery::Options{svc.config.HomeAssistantDiscovery,
                                                svc.config.AvailabilityTopic, svc.config.SiteId,
                                                util::ProgramVersion()},
        svc.clock);
    svc.availability->AttachDiscovery(svc.discovery.get());
  }
}

// Monitoring runs: the service is "online", now and after every
// reconnection (the last will may have said otherwise meanwhile).
// Under `mu`, so that a stop that comes meanwhile takes it back.
void AnnounceOnline(Service& svc) EXCLUDES(svc.mu) {
  if (svc.config.AvailabilityTopic.empty()) return;
  util::MutexLock lock(&svc.mu);
  if (svc.stopping || !svc.velm_started) return;
  svc.velm->transport()->SetBirthMessage(ServiceAvailabilityTopic(svc.config), "online");
}

// Graceful stop, before the disconnect: the last device messages go out and
// the service says "offline", waiting (boundedly) for the broker to have it.
// Without a connection the broker has published the last will already.
void AnnounceOffline(Service& svc, engine::AvailabilityPublisher* availability) {
  if (availability != nullptr) availability->Stop();
  auto t = BusTransport(svc);
  if (svc.config.AvailabilityTopic.empty() || t == nullptr) return;
  t->SetBirthMessage("", "");
  if (!t->IsConnected()) return;
  const std::string topic = ServiceAvailabilityTopic(svc.config);
  if (util::Status st = t->PublishRetained(topic, "offline", /*wait=*/true); !st.ok()) {
    Logger::Get().Errorf("Could not publish offline on %s: %s", topic.c_str(),
                         st.message().c_str());
  }
}

// Creates the service message client on the database and the
// configured broker settings (no siren sweep test attached) and start it:
// connect to the broker and subscribe to the configured topics.
bool StartVelmClient(Service& svc) {
  Logger& log = Logger::Get();
  log.Infof("Starting velm client");
  client::GenericVelmClient* velm;
  {
    util::MutexLock lock(&svc.mu);
    const app::Config& c = svc.config;
    velmkit::MqttTransportOptions options;
    options.clock = svc.clock;
    options.max_reconnect_interval = std::chrono::seconds(c.MaxReconnectInterval);
    SetServiceLastWill(svc.config, &options);
    svc.velm = client::NewGenericVelmClient(
        svc.mon_db.get(),
        client::ConnectionSettings{c.MqttServerURI, c.MqttClientId, c.MqttUsername, c.MqttPassword,
                                   c.Subscriptions},
        options);
    velm = svc.velm.get();
  }
  // The connection retries may last minutes; a signal meanwhile stops the
  // service without waiting for them.
  util::Status st = velm->Start();
  if (!st.ok()) {
    log.Errorf("Velm transport can't be initialized. Cause: +%s", st.message().c_str());
    svc.clock->SleepFor(std::chrono::seconds(5));
    return false;
  }
  util::MutexLock lock(&svc.mu);
  svc.velm_started = true;
  return true;
}

// Creates the hub-core API client on the bus client's transport, with the
// client identifier "wary-fox" and no site loading at creation, wrapped as
// the hub-core device source.
void CreateNexusClient(Service& svc) {
  Logger::Get().Infof("Creating nexus client");
  std::shared_ptr<velmkit::MqttTransport> transport;
  {
    util::MutexLock lock(&svc.mu);
    transport = svc.velm->transport();
  }
  auto api = velmkit::primevelm::NewApiClient("wary-fox", transport, /*load_site_now=*/false,
                                              /*options=*/{}, svc.clock);
  svc.nexus = client::NewNexusClient(std::move(api));
}

// Reads the site identifier; start-up goes on without it.
void ReadSiteIdentifier(Service& svc) {
  Logger& log = Logger::Get();
  log.Infof("Reading site id");
  auto id = app::ReadSiteId(svc.config);
  if (!id.ok()) {
    log.Errorf("Could not read siteId , calm wren notifications wont work. %s",
               id.status().message().c_str());
    svc.config.SiteId.clear();
    return;
  }
  svc.config.SiteId = std::move(id.value());
}

// Makes the engine's settings from the configuration and gathers what the
// engine works with: the message client, the hub-core device source, the
// database, the settings, the clock and the metrics (when served).
void GatherDependencies(Service& svc) {
  svc.settings = app::EngineSettings(svc.config);
  {
    util::MutexLock lock(&svc.mu);
    svc.deps.velm = svc.velm.get();
    svc.deps.mdb = svc.mon_db.get();
  }
  svc.deps.nexus = svc.nexus.get();
  svc.deps.config = &svc.settings;
  svc.deps.clock = svc.clock;
  svc.deps.metrics = svc.engine_metrics.get();
  CreateAvailabilityPublisher(svc);
  // The alert events a killed daemon may not have got to the broker go out
  // again before monitoring starts.
  engine::AlertEvents* events = nullptr;
  {
    util::MutexLock lock(&svc.mu);
    if (!svc.velm || !svc.mon_db) return;
    svc.alert_events =
        std::make_unique<engine::AlertEvents>(svc.mon_db.get(), svc.velm.get(), svc.clock);
    events = svc.alert_events.get();
  }
  svc.deps.alert_events = events;
  events->PublishStored();
}

// Creates the core stop channel and the monitoring core with its rules, and
// start it (it returns once the loops run, or early on a stop).
void StartCore(Service& svc) {
  Logger::Get().Infof("Starting monitoring core");
  engine::CoreProcess* core;
  std::shared_ptr<util::Channel<bool>> stop;
  {
    util::MutexLock lock(&svc.mu);
    if (svc.stopping) return;
    svc.core_stop = std::make_shared<util::Channel<bool>>(0);
    svc.core = engine::NewCoreProcess(svc.deps);
    svc.core_started = true;
    core = svc.core.get();
    stop = svc.core_stop;
  }
  core->WatchLoops(&svc.liveness);
  core->Start(stop);
}

// The store is open and the bus connected: tells the service manager the
// service is ready (the inventory loads follow, shown in the status line),
// and keeps telling its watchdog that the loops are alive when it watches
// the service.
void ReportReady(Service& svc) {
  const util::Duration timeout = app::SystemdNotifier::WatchdogTimeout();
  util::MutexLock lock(&svc.mu);
  if (svc.stopping) return;  // a stop came during the start
  svc.notifier.Notify("READY=1\nSTATUS=Loading the device inventories");
  if (timeout <= util::Duration::zero()) return;
  Logger::Get().Infof("Watchdog keep-alive every %s", util::FormatDuration(timeout / 2).c_str());
  auto pinger = std::make_unique<app::WatchdogPinger>(&svc.notifier, &svc.liveness,
                                                      util::Clock::System(), timeout / 2);
  svc.pinger_task =
      std::jthread([pinger = std::move(pinger)](std::stop_token stop) { pinger->Run(stop); });
}

// The inventories are loaded and the loops run: the status line says so.
void ReportMonitoring(Service& svc) {
  util::MutexLock lock(&svc.mu);
  if (svc.stopping) return;
  svc.notifier.Notify("STATUS=Monitoring " + std::to_string(svc.mon_db->Size()) + " devices");
}

// Registers for signals: 15 and 2 are blocked from here on, in this task and
// in every task started after it (all of them are), so the kernel holds them
// for the shutdown task, which waits for them. No handler runs: nothing can
// interrupt a task or lose a signal delivered to a busy one.
bool RegisterSignals(Service& svc) {
  sigemptyset(&svc.stop_signals);
  sigaddset(&svc.stop_signals, SIGTERM);
  sigaddset(&svc.stop_signals, SIGINT);
  int err = ::pthread_sigmask(SIG_BLOCK, &svc.stop_signals, nullptr);
  if (err != 0) {
    Logger::Get().Errorf("could not register for signals: %s", std::strerror(err));
    return false;
  }
  return true;
}

// Waits for the first signal, then stops the service and ends the process.
[[noreturn]] void Shutdown(Service& svc) {
  int sig = 0;
  // sigwait fails only for a bad set; never end silently.
  if (::sigwait(&svc.stop_signals, &sig) != 0) sig = SIGTERM;
  const util::Duration deadline = svc.clock->Monotonic() + std::chrono::seconds(3);
  svc.notifier.Notify("STOPPING=1");
  std::jthread pinger;
  engine::CoreProcess* core = nullptr;
  std::shared_ptr<util::Channel<bool>> core_stop;
  db::MonDB* mdb = nullptr;
  client::GenericVelmClient* velm = nullptr;
  engine::AvailabilityPublisher* availability = nullptr;
  std::unique_ptr<engine::AlertEvents> alert_events;
  client::AlertmanagerPoster* alertmanager = nullptr;
  {
    // From here on start-up takes no further step; what exists is stopped.
    util::MutexLock lock(&svc.mu);
    svc.stopping = true;
    pinger = std::move(svc.pinger_task);
    if (svc.core_started) {
      core = svc.core.get();
      core_stop = svc.core_stop;
    }
    mdb = svc.mon_db.get();
    if (svc.velm_started) velm = svc.velm.get();
    availability = svc.availability.get();
    alertmanager = svc.alertmanager.get();
  }
  // No keep-alive while stopping: systemd no longer watches the service.
  pinger.request_stop();
  if (pinger.joinable()) pinger.join();
  if (core_stop) {
    // Taken by the core's stop fan-out, which stops the loops one by one.
    (void)core_stop->Send(true);
  }
  Logger& log = Logger::Get();
  log.Infof("Application terminating on receiving os sig: %s", SignalName(sig));
  log.Infof("Wait for 3 second to finish processing");
  if (core) core->Wait();  // every loop has ended: nothing changes records any more
  {
    // Removes what the broker acknowledged so far; later ones go out again
    // at the next start.
    util::MutexLock lock(&svc.mu);
    alert_events = std::move(svc.alert_events);
  }
  if (alert_events && !alert_events->AwaitAcknowledgements(std::chrono::seconds(1))) {
    log.Infof("Alert events not yet acknowledged by the broker go out again at the next start");
  }
  alert_events.reset();
  StopDatabase(mdb);  // write the changed records, close the store
  if (velm) AnnounceOffline(svc, availability);
  if (velm) velm->Stop();  // disconnect, 250 ms for work in progress
  // The last closes had that long to reach Alertmanager; a post in flight
  // is cut short.
  if (alertmanager) alertmanager->Stop();
  util::Duration left = deadline - svc.clock->Monotonic();
  if (left > util::Duration::zero()) svc.clock->SleepFor(left);
  EndProcess(0);
}

// --check-config: the configuration's errors, then its warnings (marked
// "warning: "), then "configuration OK" when it has no errors; status 1 on
// errors, else 0. Nothing is connected, opened or logged.
int CheckConfiguration(const std::string& path) {
  app::ConfigFindings findings = app::CheckConfigFile(path);
  for (const std::string& e : findings.errors) std::cout << e << "\n";
  for (const std::string& w : findings.warnings) std::cout << "warning: " << w << "\n";
  if (findings.errors.empty()) std::cout << "configuration OK\n";
  std::cout.flush();
  return findings.errors.empty() ? 0 : 1;
}

}  // namespace
}  // namespace waryfox

int main(int argc, char** argv) {
  using namespace waryfox;
  // Before any other task exists: the allocator keeps no more than the
  // records need once large transient work is over.
  util::BoundAllocator();
  // The service lives as long as the process; the shutdown task uses it
  // until the process ends.
  static Service svc;

  const app::CommandLine command_line = app::CommandLine::Parse(argc, argv);
  if (command_line.outcome != app::CommandLine::Outcome::kRun) {
    return EndWithoutRun(command_line, argc > 0 && argv[0] != nullptr ? argv[0] : "waryfox");
  }
  if (command_line.check_config) return CheckConfiguration(command_line.config_path);
  svc.store_wait = std::chrono::seconds(command_line.store_wait_sec);
  if (!ReadConfiguration(svc, command_line)) return kBadConfiguration;
  // Signals first: a stop is graceful from here on.
  if (!RegisterSignals(svc)) return kStartFailed;
  if (!SetUpLogger(svc)) return kStartFailed;
  LogToJournalWhenThere(svc);
  SendValueMapWarningsToLog();
  // The shutdown task, started early: it waits for the first signal.
  std::thread([] { Shutdown(svc); }).detach();
  LogBanner();

  if (svc.Going() && !StartMetrics(svc)) EndStart(svc);
  if (svc.Going() && !OpenDatabase(svc)) EndStart(svc);
  svc.notifier.Notify("STATUS=Connecting to the broker");
  if (svc.Going() && !StartVelmClient(svc)) EndStart(svc);
  if (svc.Going()) CreateNexusClient(svc);
  if (svc.Going()) ReadSiteIdentifier(svc);
  if (svc.Going()) GatherDependencies(svc);
  if (svc.Going()) StartAlertmanager(svc);
  ReportReady(svc);
  if (svc.Going()) StartCore(svc);
  ReportMonitoring(svc);
  AnnounceOnline(svc);

  // Block for good; the shutdown task ends the process.
  for (;;) ::pause();
}
