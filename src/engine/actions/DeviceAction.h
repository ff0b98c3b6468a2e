// DeviceAction: the shared shape of the probe and marking actions (Ping,
// Battery, MarkDeviceOnline, MarkDeviceOffline, MarkPingResponse,
// MarkBatteryReportResponse): built on the engine's dependencies, of which
// they use the service message client, the database, the clock and the
// metrics (the probes count what they send).
// MarkChanged is how every rule and action records that it
// changed a device, so the next sync writes it.
//
// Thread-safety: one use by one task, which holds the record lock of the
// device (see Action.h).
#pragma once

#include "db/MonDB.h"
#include "engine/AvailabilityPublisher.h"
#include "engine/Dependencies.h"
#include "util/Clock.h"
#include "velmkit/Bus.h"

namespace waryfox::engine::actions {

// Sets the device's own changed flag and the database's together: a sync
// writes only records whose own flag is set. The availability publisher,
// when there is one, compares the device with what it last published.
inline void MarkChanged(db::MonDB& mdb, AvailabilityPublisher* availability, db::Device& device)
    REQUIRES(db::kRecords) {
  device.IsDirty = true;
  mdb.MarkDirty();
  if (availability != nullptr) availability->Note(device);
}

class DeviceAction {
 protected:
  explicit DeviceAction(const Dependencies& deps)
      : velm_(deps.velm),
        mdb_(deps.mdb),
        clock_(deps.clock),
        metrics_(deps.metrics),
        availability_(deps.availability) {}

  velmkit::Bus* velm_;
  db::MonDB* mdb_;
  util::Clock* clock_;
  metrics::ServiceMetrics* metrics_;  // null when no metrics are served
  AvailabilityPublisher* availability_;
};

}  // namespace waryfox::engine::actions
