// waryfox: the device-monitoring daemon of the hub. The entry reads the
// configuration, sets up logging, builds the service piece by piece (one
// function per start-up step), registers for the termination and interrupt
// signals and then blocks; the shutdown task takes the service apart on the
// first signal and ends the process with status 0.
//
// Start-up steps wired here: 1 (configuration), 2 (logger), 3 (banner),
// 4 (monitoring database), 5 (service message client), 6 (hub-core
// client), 7 (site id), 10 (signals), 11 (shutdown task, block). The places
// for 8 (rule registry) and 9 (monitoring core) are marked "STEP n" below.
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

  // STEP 4: the monitoring database (opened on "waryfox-store.db").
  std::unique_ptr<db::MonDB> monDB;
  // STEP 5: the service message client.
  std::unique_ptr<client::velmClient> velm;
  // STEP 6: the hub-core device source.
  std::shared_ptr<client::NexusClient> nexus;
  // STEP 9: the monitoring core.

  // The core stop channel (unbuffered), made at STEP 9 together with the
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

// STEP 1: read the configuration named by -c.
bool ReadConfiguration(Service& svc, int argc, char** argv) {
  auto config = app::InitConfiguration(argc, argv);
  if (!config.ok()) {
    std::cout << "Could not read/parse configuration " << config.status().message() << std::flush;
    return false;
  }
  svc.config = std::move(config.value());
  return true;
}

// STEP 2: set up the process-wide logger.
bool SetUpLogger(Service& svc) {
  util::Status st = log::InitLogger(svc.config.LogLevel, svc.config.LogFile);
  if (!st.ok()) {
    std::cout << "Could not init logger " << st.message() << std::flush;
    return false;
  }
  return true;
}

// STEP 3: the start banner.
void LogBanner() {
  Logger& log = Logger::Get();
  log.Infof("|--------------Starting WaryFox--------------|");
  log.Infof("|---------------------------------------------|");
  log.Infof("Loading DB ");
}

// STEP 4: open the monitoring database on the store file in the working
// directory and load its records.
bool OpenDatabase(Service& svc) {
  auto mdb = db::MonDB::NewMonDB("waryfox-store.db", svc.clock);
  if (!mdb.ok()) {
    Logger::Get().Errorf("database creation error. Cause:  %s", mdb.status().message().c_str());
    return false;
  }
  svc.monDB = std::move(mdb).value();
  return true;
}

// STEP 4 part of the shutdown: write the changed records, then close the
// store file, so a graceful stop loses nothing the service knew.
void StopDatabase(Service& svc) {
  if (!svc.monDB) return;
  svc.monDB->SyncMemoryToDisk();
  util::Status st = svc.monDB->Stop();
  if (!st.ok()) {
    Logger::Get().Errorf("could not stop monitoring database. Error: %s", st.message().c_str());
  }
}

// STEP 5: create the service message client on the database and the
// configured broker settings (no siren sweep test attached) and start it:
// connect to the broker and subscribe to the configured topics.
bool StartVelmClient(Service& svc) {
  Logger& log = Logger::Get();
  log.Infof("Starting velm client");
  const app::Config& c = svc.config;
  velmkit::MqttTransportOptions options;
  options.clock = svc.clock;
  svc.velm = client::NewGenericVelmClient(
      svc.monDB.get(),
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

// STEP 6: the hub-core API client on the bus client's transport, with the
// client identifier "wary-fox" and no site loading at creation, wrapped as
// the hub-core device source.
void CreateNexusClient(Service& svc) {
  Logger::Get().Infof("Creating nexus client");
  auto api = velmkit::primevelm::NewApiClient("wary-fox", svc.velm->GetTransport(),
                                              /*loadSiteNow=*/false, /*options=*/{}, svc.clock);
  svc.nexus = client::NewNexusClient(std::move(api));
}

// STEP 7: the site identifier; start-up goes on without it.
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

// STEP 10: from here on signals 15 and 2 reach the shutdown task, whichever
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
  StopDatabase(svc);               // STEP 4 part
  if (svc.velm) svc.velm->Stop();  // STEP 5 part: disconnect, 250 ms for work in progress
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

  if (!ReadConfiguration(svc, argc, argv)) return 0;  // STEP 1
  if (!SetUpLogger(svc)) return 0;                    // STEP 2
  util::SetValueMapWarningSink(
      [](const std::string& line) { log::Logger::Get().Warnf("%s", line.c_str()); });
  LogBanner();  // STEP 3

  if (!OpenDatabase(svc)) EndProcess(0);     // STEP 4
  if (!StartVelmClient(svc)) EndProcess(0);  // STEP 5
  CreateNexusClient(svc);                    // STEP 6

  ReadSiteIdentifier(svc);  // STEP 7

  // STEP 8: build and publish the rule registry.
  // STEP 9: create svc.core_stop and the monitoring core, and start it.

  if (!RegisterSignals(svc)) EndProcess(0);  // STEP 10

  // STEP 11: the shutdown task, then block for good.
  std::thread([] { Shutdown(svc); }).detach();
  for (;;) ::pause();
}
