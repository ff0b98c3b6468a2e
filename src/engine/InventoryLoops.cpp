/*
 * The start-up loads run one by one on the caller's thread, while the periodic work is handed back
 * as bodies for the caller to run on tasks. Both use the same load functions; the Z-Wave one gets
 * update_status true at start and false in the periodic sync. The bodies hold copies of the
 * dependencies and of their table row, because they outlive the call that builds them. A failed
 * run is logged and the loop waits for its next tick.
 */
#include "engine/InventoryLoops.h"

#include <chrono>
#include <string>

#include "engine/EngineLog.h"
#include "engine/actions/LoadNexusDevices.h"
#include "engine/actions/LoadZigbeeDevices.h"
#include "engine/actions/LoadZwDevices.h"
#include "engine/actions/SendDeviceReport.h"
#include "util/Ticker.h"

namespace waryfox::engine {
namespace {

constexpr auto kFirstReportDelay = std::chrono::seconds(60);

util::Status LoadZw(const Dependencies& deps, bool update_status, std::stop_token stop) {
  return actions::LoadZwDevices(deps, std::move(stop), actions::NewConnStatusMapping(),
                                update_status)
      .ExecuteOn();
}

util::Status LoadZigbee(const Dependencies& deps, std::stop_token stop) {
  return actions::LoadZigbeeDevices(deps, std::move(stop), actions::NewConnStatusMapping())
      .ExecuteOn();
}

// The stop is unused here; the parameter gives the function the type that the run pointers of both
// tables need.
util::Status LoadNexus(const Dependencies& deps, std::stop_token /*stop*/) {
  return actions::LoadNexusDevices(deps).ExecuteOn();
}

// Runs `run`, logging a failure with `failure_line` (a run ended by the stop
// is not a failure).
void RunLogged(const std::function<util::Status()>& run, const char* failure_line,
               const std::stop_token& stop) {
  util::Status st = run();
  // The failure line is itself the format, so each one passed here needs exactly one %s for the
  // status message. The lines of the initial loads have none and are logged as an argument
  // instead.
  if (!st.ok() && !stop.stop_requested()) EngineLog().Errorf(failure_line, st.message().c_str());
}

// Runs `run` on every tick of `ticker` until the stop, then logs `exit_line`.
void TickerLoop(util::Ticker& ticker, std::stop_token stop,
                const std::function<util::Status()>& run, const char* failure_line,
                const char* exit_line) {
  while (ticker.Wait(stop)) RunLogged(run, failure_line, stop);
  EngineLog().Infof("%s", exit_line);
}

}  // namespace

void RunInitialLoads(const Dependencies& deps, std::stop_token stop) {
  struct Load {
    util::Status (*run)(const Dependencies&, std::stop_token);
    const char* failure_line;
  };
  const Load loads[] = {
      {[](const Dependencies& c, std::stop_token s) { return LoadZw(c, true, s); },
       "Cold not load zwave devices"},
      {LoadZigbee, "Cold not load zigbee devices"},
      {LoadNexus, "Cold not load nexus devices"},
  };
  for (const Load& load : loads) {
    if (stop.stop_requested()) return;
    util::Status st = load.run(deps, stop);
    // A load cut short by the stop may return an error; returning before the log call keeps that
    // from being reported as a failure.
    if (stop.stop_requested()) return;
    if (!st.ok()) EngineLog().Errorf("%s", load.failure_line);
  }
}

std::vector<PeriodicLoop> InventoryLoops(const Dependencies& deps) {
  std::vector<PeriodicLoop> loops;
  // The device report: one a minute after start, then one every period
  // after the loop began.
  auto report_loop = [deps](std::stop_token stop) {
    actions::SendDeviceReport report(deps.velm, deps.mdb, deps.clock);
    auto run = [&] { return report.ExecuteOn(); };
    const char* failure_line = "Failed to deliver device report. Error: %s";
    // Made before the first delay, so the periods count from the start of the loop: with a period
    // of 10 minutes, reports go out at about 1, 10 and 20 minutes.
    util::Ticker ticker(deps.clock, deps.config->DeviceStatusReportInterval);
    // False means the stop ended the delay: the first report is skipped, and TickerLoop still runs
    // to log the exit line.
    if (deps.clock->SleepFor(kFirstReportDelay, stop)) RunLogged(run, failure_line, stop);
    TickerLoop(ticker, stop, run, failure_line, "Exited device report loop");
  };
  loops.push_back({"device report loop", std::move(report_loop)});
  // The syncs: a fresh loader (and request client) for every run.
  struct Sync {
    const char* name;
    util::Duration Settings::*period;
    util::Status (*run)(const Dependencies&, std::stop_token);
    const char* failure_line;
    const char* exit_line;
  };
  const Sync syncs[] = {
      {"zw device sync loop", &Settings::ZwDeviceSyncInterval,
       [](const Dependencies& c, std::stop_token s) { return LoadZw(c, false, s); },
       "Failed to sync with Zw device. Error: %s", "Exited zw device sync loop"},
      {"zigbee device sync loop", &Settings::ZigBeeDeviceSyncInterval, LoadZigbee,
       "Failed to sync with Zigbee device. Error: %s", "Exited zigbee device sync loop"},
      {"nexus device sync loop", &Settings::NexusDeviceSyncInterval, LoadNexus,
       "Failed to sync with Nexus devices. Error: %s", "Exited nexus device sync loop"},
  };
  for (const Sync& sync : syncs) {
    auto body = [deps, sync](std::stop_token stop) {
      // The member pointer picks this row's period out of the settings, read when the body starts
      // and not when the table is built.
      util::Ticker ticker(deps.clock, (*deps.config).*sync.period);
      TickerLoop(
          ticker, stop, [&] { return sync.run(deps, stop); }, sync.failure_line, sync.exit_line);
    };
    loops.push_back({sync.name, std::move(body)});
  }
  return loops;
}

}  // namespace waryfox::engine
