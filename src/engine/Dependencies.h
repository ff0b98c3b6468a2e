// Dependencies: what the engine's parts work with, built once by the
// program's entry: the service message client, the hub-core device source,
// the monitoring database, the engine's settings, the clock, the
// availability publisher, the radio queue and, when the metrics are served,
// the metric set the engine counts into. The core,
// the rules, the actions and the inventory loaders all take this one value
// (it holds pointers only; the entry owns what they point to).
//
// Thread-safety: set before the engine starts and read-only afterwards;
// what it points to has its own thread contract.
#pragma once

#include "db/MonDB.h"
#include "engine/Settings.h"
#include "util/Clock.h"
#include "velmkit/Bus.h"

namespace waryfox::client {
class NexusClient;
}
namespace waryfox::metrics {
struct ServiceMetrics;
}

namespace waryfox::engine {

class AvailabilityPublisher;
class BlindTime;
class RadioQueue;

struct Dependencies {
  velmkit::Bus* velm = nullptr;
  // The hub-core device source (only the hub-core inventory load uses it).
  client::NexusClient* nexus = nullptr;
  db::MonDB* mdb = nullptr;
  const Settings* config = nullptr;
  util::Clock* clock = util::Clock::System();
  // Where the engine counts its events; null when no metrics are served
  // (each event then costs one test of this pointer).
  metrics::ServiceMetrics* metrics = nullptr;
  // The per-device availability messages; null when they are off.
  AvailabilityPublisher* availability = nullptr;
  // Under the "radio-queue" pacing, the queue the probing rules hand their
  // probes to (the core makes it); null otherwise: they send at once.
  RadioQueue* radio = nullptr;
  // When the service could not hear (the core makes it): the silence rules
  // count only heard time. Null: they count wall time.
  BlindTime* blind = nullptr;
};

}  // namespace waryfox::engine
