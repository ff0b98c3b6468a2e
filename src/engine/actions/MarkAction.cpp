/*
 * Changes device records for the marking actions and runs the timed sync to disk.
 * MarkAction::ExecuteOn calls the subclass's Change and then MarkChanged; the battery action does
 * both steps itself because it also takes a level.
 */
#include "engine/actions/MarkAction.h"

#include "metrics/ServiceMetrics.h"

namespace waryfox::engine::actions {

void MarkAction::ExecuteOn(db::Device& device) {
  Change(device);
  MarkChanged(*mdb_, availability_, device);
}

namespace {
// Both status fields get the same value, so the status before the mark is not kept.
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
  // An object built from a MonDB alone has no clock either, so this branch must return before
  // clock_ is used.
  if (metrics_ == nullptr) {
    mdb_->SyncMemoryToDisk();
    return util::Status::OK();
  }
  util::Duration start = clock_->Monotonic();
  db::MonDB::SyncOutcome outcome = mdb_->SyncMemoryToDisk();
  metrics_->store_write_duration->ObserveDuration(clock_->Monotonic() - start);
  metrics_->store_writes->Inc(outcome.written);
  metrics_->store_write_failures->Inc(outcome.failed);
  return util::Status::OK();
}

}  // namespace waryfox::engine::actions
