#include "engine/actions/MarkAction.h"

namespace waryfox::engine::actions {

void MarkAction::ExecuteOn(db::Device& device) {
  Change(device);
  MarkChanged(*mdb_, availability_, device);
}

namespace {
void SetStatus(db::Device& d, std::string_view status) REQUIRES(db::kRecords) {
  d.MonOpStatus = db::kMonOpNoOperation;
  d.Status = status;
  d.PreviousStatus = status;
  d.PingAttempt = 0;
}
}  // namespace

void MarkDeviceOnline::Change(db::Device& d) {
  d.LastContact = clock_->Now();
  SetStatus(d, db::kStatusOnline);
}

void MarkDeviceOffline::Change(db::Device& d) {
  d.LastFailure = clock_->Now();
  SetStatus(d, db::kStatusOffline);
}

void MarkPingResponse::Change(db::Device& d) { d.LastPingResponse = clock_->Now(); }

void MarkBatteryReportResponse::ExecuteOn(db::Device& d, int64_t level) {
  d.LastBatteryResponse = clock_->Now();
  d.BatteryLevel = level;
  MarkChanged(*mdb_, availability_, d);
}

util::Status SyncMemDbToFs::ExecuteOn() {
  mdb_->SyncMemoryToDisk();
  return util::Status::OK();
}

}  // namespace waryfox::engine::actions
