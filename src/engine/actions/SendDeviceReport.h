// SendDeviceReport: publishes the whole device database as one
// "evt.device.sys_report" event (service "waryfox") on the service event
// topic: {"devices": [every record in list order, JSON form], "name":
// "device_sys_report"}.
//
// Thread-safety: one use by one task. The records are read under MonDB's
// record lock (taken by ExecuteOn, held by the caller of WriteDeviceListJSON),
// which is released before publishing.
#pragma once

#include <string>

#include "db/MonDB.h"
#include "util/Clock.h"
#include "velmkit/Bus.h"
#include "velmkit/JsonWriter.h"

namespace waryfox::engine::actions {

class SendDeviceReport {
 public:
  SendDeviceReport(velmkit::Bus* velm, db::MonDB* mdb, util::Clock* clock)
      : velm_(velm), mdb_(mdb), clock_(clock) {}

  // The publish error ("Failed to publish device sys report. Error: ..." is
  // logged), or OK.
  util::Status ExecuteOn();

 private:
  velmkit::Bus* velm_;
  db::MonDB* mdb_;
  util::Clock* clock_;
};

// Writes the JSON array of every record of the database, in list order,
// under the caller's record lock (reserving room for the whole list first,
// so a large list is written into one allocation).
void WriteDeviceListJSON(velmkit::JsonWriter& w, const db::RecordLock& held, db::MonDB& mdb)
    REQUIRES(db::kRecords);

}  // namespace waryfox::engine::actions
