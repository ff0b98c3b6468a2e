#include "engine/InventoryLoops.h"

#include <chrono>
#include <string>

#include "engine/EngineLog.h"
#include "engine/RuleRegistry.h"
#include "engine/actions/LoadNexusDevices.h"
#include "engine/actions/LoadZigbeeDevices.h"
#include "engine/actions/LoadZwDevices.h"
#include "engine/actions/SendDeviceReport.h"
#include "util/Ticker.h"

namespace waryfox::engine {
namespace {

constexpr auto kFirstReportDelay = std::chrono::seconds(60);

actions::LoaderContext Loader(const RuleContext& context, std::stop_token stop) {
  return {context.velm, context.mdb, context.config, context.clock, std::move(stop)};
}

util::Status LoadZw(const RuleContext& context, bool update_status, std::stop_token stop) {
  return actions::LoadZwDevices(Loader(context, stop), context.velm,
                                actions::NewConnStatusMapping(), update_status)
      .ExecuteOn();
}

util::Status LoadZigbee(const RuleContext& context, std::stop_token stop) {
  return actions::LoadZigbeeDevices(Loader(context, stop), context.velm,
                                    actions::NewConnStatusMapping())
      .ExecuteOn();
}

util::Status LoadNexus(const RuleContext& context, std::stop_token stop) {
  return actions::LoadNexusDevices(Loader(context, stop), context.nexus).ExecuteOn();
}

// Runs `run`, logging a failure with `failure_line` (a run ended by the stop
// is not a failure).
void RunLogged(const std::function<util::Status()>& run, const char* failure_line,
               const std::stop_token& stop) {
  util::Status st = run();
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

RuleContext InventoryContext(const RuleRegistry* registry, db::MonDB* mdb, const Settings* config,
                             velmkit::Bus* velm, client::NexusClient* nexus, util::Clock* clock) {
  RuleContext context = registry ? registry->context() : RuleContext{};
  context.mdb = mdb;
  context.config = config;
  context.velm = velm;
  context.nexus = nexus;
  context.clock = clock;
  return context;
}

void RunInitialLoads(const RuleContext& context, std::stop_token stop) {
  struct Load {
    util::Status (*run)(const RuleContext&, std::stop_token);
    const char* failure_line;
  };
  const Load loads[] = {
      {[](const RuleContext& c, std::stop_token s) { return LoadZw(c, true, s); },
       "Cold not load zwave devices"},
      {LoadZigbee, "Cold not load zigbee devices"},
      {LoadNexus, "Cold not load nexus devices"},
  };
  for (const Load& load : loads) {
    if (stop.stop_requested()) return;
    util::Status st = load.run(context, stop);
    if (stop.stop_requested()) return;
    if (!st.ok()) EngineLog().Errorf("%s", load.failure_line);
  }
}

std::vector<PeriodicLoop> InventoryLoops(const RuleContext& context) {
  std::vector<PeriodicLoop> loops;
  // The device report: one a minute after start, then one every period
  // after the loop began.
  auto report_loop = [context](std::stop_token stop) {
    actions::SendDeviceReport report(context.velm, context.mdb, context.clock);
    auto run = [&] { return report.ExecuteOn(); };
    const char* failure_line = "Failed to deliver device report. Error: %s";
    util::Ticker ticker(context.clock, context.config->DeviceStatusReportInterval);
    if (context.clock->SleepFor(kFirstReportDelay, stop)) RunLogged(run, failure_line, stop);
    TickerLoop(ticker, stop, run, failure_line, "Exited device report loop");
  };
  loops.push_back({"device report loop", std::move(report_loop)});
  // The syncs: a fresh loader (and request client) for every run.
  struct Sync {
    const char* name;
    util::Duration Settings::*period;
    util::Status (*run)(const RuleContext&, std::stop_token);
    const char* failure_line;
    const char* exit_line;
  };
  const Sync syncs[] = {
      {"zw device sync loop", &Settings::ZwDeviceSyncInterval,
       [](const RuleContext& c, std::stop_token s) { return LoadZw(c, false, s); },
       "Failed to sync with Zw device. Error: %s", "Exited zw device sync loop"},
      {"zigbee device sync loop", &Settings::ZigBeeDeviceSyncInterval, LoadZigbee,
       "Failed to sync with Zigbee device. Error: %s", "Exited zigbee device sync loop"},
      {"nexus device sync loop", &Settings::NexusDeviceSyncInterval, LoadNexus,
       "Failed to sync with Nexus devices. Error: %s", "Exited nexus device sync loop"},
  };
  for (const Sync& sync : syncs) {
    auto body = [context, sync](std::stop_token stop) {
      util::Ticker ticker(context.clock, (*context.config).*sync.period);
      TickerLoop(
          ticker, stop, [&] { return sync.run(context, stop); }, sync.failure_line, sync.exit_line);
    };
    loops.push_back({sync.name, std::move(body)});
  }
  return loops;
}

}  // namespace waryfox::engine
