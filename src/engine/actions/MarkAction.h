// The marking actions: they change the device record only (no message is
// sent) and mark it for the next sync.
//  - MarkDeviceOnline: LastContact = now, MonOpStatus "nop", Status and
//    PreviousStatus "online", PingAttempt 0.
//  - MarkDeviceOffline: LastFailure = now, MonOpStatus "nop", Status and
//    PreviousStatus "offline", PingAttempt 0.
//  - MarkPingResponse: LastPingResponse = now.
//  - MarkBatteryReportResponse: LastBatteryResponse = now, BatteryLevel =
//    the level given.
// SyncMemDbToFs writes the changed records to the store file.
//
// Thread-safety: one use by one task, which holds the record lock of the
// device (SyncMemDbToFs takes what it needs itself).
#pragma once

#include <string>

#include "engine/actions/DeviceAction.h"

namespace waryfox::engine::actions {

// The shared steps: change, mark.
class MarkAction : public DeviceAction {
 public:
  void ExecuteOn(db::Device& device) REQUIRES(db::kRecords);

 protected:
  using DeviceAction::DeviceAction;
  virtual void Change(db::Device& device) REQUIRES(db::kRecords) = 0;
};

class MarkDeviceOnline : public MarkAction {
 public:
  explicit MarkDeviceOnline(const Dependencies& deps) : MarkAction(deps) {}

 private:
  void Change(db::Device& device) REQUIRES(db::kRecords) override;
};

class MarkDeviceOffline : public MarkAction {
 public:
  explicit MarkDeviceOffline(const Dependencies& deps) : MarkAction(deps) {}

 private:
  void Change(db::Device& device) REQUIRES(db::kRecords) override;
};

class MarkPingResponse : public MarkAction {
 public:
  explicit MarkPingResponse(const Dependencies& deps) : MarkAction(deps) {}

 private:
  void Change(db::Device& device) REQUIRES(db::kRecords) override;
};

class MarkBatteryReportResponse : public DeviceAction {
 public:
  explicit MarkBatteryReportResponse(const Dependencies& deps) : DeviceAction(deps) {}
  void ExecuteOn(db::Device& device, int64_t level) REQUIRES(db::kRecords);
};

class SyncMemDbToFs {
 public:
  explicit SyncMemDbToFs(db::MonDB* mdb) : mdb_(mdb) {}
  // With the metrics of `deps` (when set): the records written, those that
  // failed and the sync's duration on its clock are counted.
  explicit SyncMemDbToFs(const Dependencies& deps)
      : mdb_(deps.mdb), metrics_(deps.metrics), clock_(deps.clock) {}
  // Runs MonDB::SyncMemoryToDisk; always succeeds (a record that cannot be
  // written is reported by the database).
  util::Status ExecuteOn();

 private:
  db::MonDB* mdb_;
  metrics::ServiceMetrics* metrics_ = nullptr;
  util::Clock* clock_ = nullptr;
};

}  // namespace waryfox::engine::actions
