// InventoryLoops: the core's inventory work. At start the Z-Wave, Zigbee and
// hub-core inventories are loaded one after the other (RunInitialLoads);
// then four periodic tasks run beside the checking loop: the device report
// (first one minute after start, then every DeviceStatusReportInterval)
// and the Z-Wave, Zigbee and hub-core syncs (every ZwDeviceSyncInterval,
// ZigBeeDeviceSyncInterval, NexusDeviceSyncInterval, the first one period
// after start). Every wait, the loaders' own
// included, ends at the stop; a task logs its exit line when it ends.
//
// Thread-safety: each function runs on its own task; they share only the
// database (under its record lock) and the message client.
#pragma once

#include <functional>
#include <stop_token>
#include <vector>

#include "engine/Dependencies.h"
#include "util/Time.h"

namespace waryfox::engine {

// Z-Wave (adapter statuses copied), Zigbee, hub core; a failure is logged
// ("Cold not load zwave devices", "... zigbee ...", "... nexus ...") and the
// next one runs. Returns early, without further loads, once `stop` is
// requested.
void RunInitialLoads(const Dependencies& deps, std::stop_token stop);

// A periodic task: its name (as the watchdog reports it) and its body.
struct PeriodicLoop {
  const char* name;
  std::function<void(std::stop_token)> body;
};

// The report loop and the Z-Wave, Zigbee and hub-core sync loops, in that
// order, each to run on a task of its own.
std::vector<PeriodicLoop> InventoryLoops(const Dependencies& deps);

}  // namespace waryfox::engine
