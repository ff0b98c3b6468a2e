#include "engine/actions/MarkAction.h"

namespace waryfox::engine::actions {

util::Status MarkAction::ExecuteOn(const Subject& target, const Options& options) {
  auto device = CastToDevice(target);
  if (!device.ok()) return device.status();
  util::Status st = Change(**device, options);
  if (st.ok()) MarkChanged(*mdb_, **device);
  return st;
}

namespace {
void SetStatus(db::Device& d, std::string_view status) {
  d.MonOpStatus = db::kMonOpNoOperation;
  d.Status = status;
  d.PreviousStatus = status;
  d.PingAttempt = 0;
}
}  // namespace

util::Status MarkDeviceOnline::Change(db::Device& d, const Options& /*options*/) {
  d.LastContact = clock_->Now();
  SetStatus(d, db::kStatusOnline);
  return util::Status::OK();
}

util::Status MarkDeviceOffline::Change(db::Device& d, const Options& /*options*/) {
  d.LastFailure = clock_->Now();
  SetStatus(d, db::kStatusOffline);
  return util::Status::OK();
}

util::Status MarkPingResponse::Change(db::Device& d, const Options& /*options*/) {
  d.LastPingResponse = clock_->Now();
  return util::Status::OK();
}

util::Status MarkBatteryReportResponse::Change(db::Device& d, const Options& options) {
  const int64_t* level = options.empty() ? nullptr : std::any_cast<int64_t>(&options[0]);
  if (level == nullptr) return util::Status::Error("missing battery level option");
  d.LastBatteryResponse = clock_->Now();
  d.BatteryLevel = *level;
  return util::Status::OK();
}

util::Status SyncMemDbToFs::ExecuteOn(const Subject& /*target*/, const Options& /*options*/) {
  mdb_->SyncMemoryToDisk();
  return util::Status::OK();
}

}  // namespace waryfox::engine::actions
