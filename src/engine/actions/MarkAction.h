// The marking actions: they change the device record only (no message is
// sent) and mark it for the next sync.
//  - MarkDeviceOnline: LastContact = now, MonOpStatus "nop", Status and
//    PreviousStatus "online", PingAttempt 0.
//  - MarkDeviceOffline: LastFailure = now, MonOpStatus "nop", Status and
//    PreviousStatus "offline", PingAttempt 0.
//  - MarkPingResponse: LastPingResponse = now.
//  - MarkBatteryReportResponse: LastBatteryResponse = now, BatteryLevel =
//    the first option (an int64_t; anything else is an error and changes
//    nothing).
// SyncMemDbToFs writes the changed records to the store file.
//
// Thread-safety: one use by one task, which holds the record lock of the
// device (SyncMemDbToFs takes what it needs itself).
#pragma once

#include <string>

#include "engine/actions/DeviceAction.h"

namespace waryfox::engine::actions {

// The shared steps: cast, change, mark.
class MarkAction : public DeviceAction {
 public:
  util::Status ExecuteOn(const Subject& target, const Options& options) override;

 protected:
  using DeviceAction::DeviceAction;
  virtual util::Status Change(db::Device& device, const Options& options) = 0;
};

class MarkDeviceOnline : public MarkAction {
 public:
  MarkDeviceOnline(client::VelmClient* velm, db::MonDB* mdb, util::Clock* clock)
      : MarkAction(velm, mdb, clock) {}
  std::string Name() const override { return "mark device online"; }

 private:
  util::Status Change(db::Device& device, const Options& options) override;
};

class MarkDeviceOffline : public MarkAction {
 public:
  MarkDeviceOffline(client::VelmClient* velm, db::MonDB* mdb, util::Clock* clock)
      : MarkAction(velm, mdb, clock) {}
  std::string Name() const override { return "mark device offline"; }

 private:
  util::Status Change(db::Device& device, const Options& options) override;
};

class MarkPingResponse : public MarkAction {
 public:
  MarkPingResponse(client::VelmClient* velm, db::MonDB* mdb, util::Clock* clock)
      : MarkAction(velm, mdb, clock) {}
  std::string Name() const override { return "mark ping response"; }

 private:
  util::Status Change(db::Device& device, const Options& options) override;
};

class MarkBatteryReportResponse : public MarkAction {
 public:
  MarkBatteryReportResponse(client::VelmClient* velm, db::MonDB* mdb, util::Clock* clock)
      : MarkAction(velm, mdb, clock) {}
  std::string Name() const override { return "mark battery report response"; }

 private:
  util::Status Change(db::Device& device, const Options& options) override;
};

class SyncMemDbToFs : public Action {
 public:
  explicit SyncMemDbToFs(db::MonDB* mdb) : mdb_(mdb) {}
  // Runs MonDB::SyncMemoryToDisk; always succeeds (a record that cannot be
  // written is reported by the database).
  util::Status ExecuteOn(const Subject& target, const Options& options) override;
  std::string Name() const override { return "sync memory db to file"; }

 private:
  db::MonDB* mdb_;
};

}  // namespace waryfox::engine::actions
