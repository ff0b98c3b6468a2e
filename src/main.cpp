// waryfox: the device-monitoring daemon of the hub. The entry reads the
// configuration, sets up logging, builds the service piece by piece (one
// function per start-up step), registers for the termination and interrupt
// signals and then blocks; the shutdown task takes the service apart on the
// first signal and ends the process with status 0.
//
// Start-up, in order: read the configuration, set up the logger, log the
// banner, open the monitoring database, start the service message client,
// create the hub-core client, read the site id, (build the rule registry,
// start the monitoring core: their places are marked below), register for
// signals, start the shutdown task and block.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "app/Config.h"
#include "app/SiteId.h"
#include "client/GenericVelmClient.h"
#include "client/NexusClient.h"
#include "db/MonDB.h"
#include "log/Logger.h"
#include "util/Channel.h"
#include "util/Clock.h"
#include "util/ValueMap.h"

namespace waryfox {
namespace {

using log::Logger;

// Everything the running service is made of. Start-up fills it in step by
// step; the shutdown task stops the parts that exist.
struct Service {
  util::Clock* clock = util::Clock::System();
  app::Config config;

  // The monitoring database (opened on "waryfox-store.db").
  std::unique_ptr<db::MonDB> mon_db;
  // The service message client.
  std::unique_ptr<client::GenericVelmClient> velm;
  // The hub-core device source.
  std::shared_ptr<client::NexusClient> nexus;
  // The monitoring core.

  // The core stop channel (unbuffered), made together with the monitoring
  // core; the shutdown task sends true on it when it exists.
  std::shared_ptr<util::Channel<bool>> core_stop;

  // The signal channel: the handler writes the signal number into the pipe,
  // the shutdown task reads it.
  int signal_read_fd = -1;
};

// Write end of the signal pipe, used by the signal handler only.
volatile sig_atomic_t g_signal_fd = -1;

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: a signal nobody reads any more is simply dropped.
  [[maybe_unused]] ssize_t n = ::write(g_signal_fd, &b, 1);
  errno = saved;
}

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

// Reads the configuration named by -c.
bool ReadConfiguration(Service& svc, int argc, char** argv) {
  auto config = app::InitConfiguration(argc, argv);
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
  log.Infof("Loading DB ");
}

// Opens the monitoring database on the store file in the working
// directory and loads its records.
bool OpenDatabase(Service& svc) {
  auto mdb = db::MonDB::NewMonDB("waryfox-store.db", svc.clock);
  if (!mdb.ok()) {
    Logger::Get().Errorf("database creation error. Cause:  %s", mdb.status().message().c_str());
    return false;
  }
  svc.mon_db = std::move(mdb).value();
  return true;
}

// Shutdown of the monitoring database: writes the changed records, then close the
// store file, so a graceful stop loses nothing the service knew.
void StopDatabase(Service& svc) {
  if (!svc.mon_db) return;
  svc.mon_db->SyncMemoryToDisk();
  util::Status st = svc.mon_db->Stop();
  if (!st.ok()) {
    Logger::Get().Errorf("could not stop monitoring database. Error: %s", st.message().c_str());
  }
}

// Creates the service message client on the database and the
// configured broker settings (no siren sweep test attached) and start it:
// connect to the broker and subscribe to the configured topics.
bool StartVelmClient(Service& svc) {
  Logger& log = Logger::Get();
  log.Infof("Starting velm client");
  const app::Config& c = svc.config;
  velmkit::MqttTransportOptions options;
  options.clock = svc.clock;
  svc.velm = client::NewGenericVelmClient(
      svc.mon_db.get(),
      client::ConnectionSettings{c.MqttServerURI, c.MqttClientId, c.MqttUsername, c.MqttPassword,
                                 c.Subscriptions},
      options);
  util::Status st = svc.velm->Start();
  if (!st.ok()) {
    log.Errorf("Velm transport can't be initialized. Cause: +%s", st.message().c_str());
    svc.clock->SleepFor(std::chrono::seconds(5));
    return false;
  }
  return true;
}

// Creates the hub-core API client on the bus client's transport, with the
// client identifier "wary-fox" and no site loading at creation, wrapped as
// the hub-core device source.
void CreateNexusClient(Service& svc) {
  Logger::Get().Infof("Creating nexus client");
  auto api = velmkit::primevelm::NewApiClient("wary-fox", svc.velm->GetTransport(),
                                              /*load_site_now=*/false, /*options=*/{}, svc.clock);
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

// Registers for signals: from here on signals 15 and 2 reach the shutdown task, whichever
// thread the kernel delivers them to.
bool RegisterSignals(Service& svc) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    Logger::Get().Errorf("could not create the signal channel: %s", std::strerror(errno));
    return false;
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  svc.signal_read_fd = fds[0];
  g_signal_fd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT}) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      Logger::Get().Errorf("could not register for signal %d: %s", sig, std::strerror(errno));
      return false;
    }
  }
  return true;
}

// Waits for the first signal, then stops the service and ends the process.
[[noreturn]] void Shutdown(Service& svc) {
  unsigned char sig = 0;
  for (;;) {
    ssize_t n = ::read(svc.signal_read_fd, &sig, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    // The pipe cannot close while the process runs; never end silently.
    sig = SIGTERM;
    break;
  }
  if (svc.core_stop) {
    // Taken by the core's stop fan-out; the loops stop on their own.
    (void)svc.core_stop->Send(true);
  }
  Logger& log = Logger::Get();
  log.Infof("Application terminating on receiving os sig: %s", SignalName(sig));
  log.Infof("Wait for 3 second to finish processing");
  StopDatabase(svc);
  if (svc.velm) svc.velm->Stop();  // disconnect, 250 ms for work in progress
  svc.clock->SleepFor(std::chrono::seconds(3));
  EndProcess(0);
}

}  // namespace
}  // namespace waryfox

int main(int argc, char** argv) {
  using namespace waryfox;
  // The service lives as long as the process; the shutdown task uses it
  // until the process ends.
  static Service svc;

  if (!ReadConfiguration(svc, argc, argv)) return 0;
  if (!SetUpLogger(svc)) return 0;
  SendValueMapWarningsToLog();
  LogBanner();

  if (!OpenDatabase(svc)) EndProcess(0);
  if (!StartVelmClient(svc)) EndProcess(0);
  CreateNexusClient(svc);

  ReadSiteIdentifier(svc);

  // Rule registry: build and publish it.
  // Monitoring core: create svc.core_stop and the core, and start it.

  if (!RegisterSignals(svc)) EndProcess(0);

  // The shutdown task, then block for good.
  std::thread([] { Shutdown(svc); }).detach();
  for (;;) ::pause();
}
