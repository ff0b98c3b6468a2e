#include "engine/actions/SendDeviceReport.h"

#include "engine/EngineLog.h"
#include "engine/actions/ServiceEvent.h"

namespace waryfox::engine::actions {

nlohmann::ordered_json DeviceListJSON(const db::RecordLock& held, db::MonDB& mdb) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : mdb.GetDevices(held)) list.push_back(db::DeviceToJSON(*d));
  return list;
}

util::Status SendDeviceReport::ExecuteOn() {
  // Keys in ascending byte order.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  {
    db::RecordLock lock(&mdb_->records_mu());
    value["devices"] = DeviceListJSON(lock, *mdb_);
  }
  value["name"] = "device_sys_report";
  auto msg = velmkit::NewMessage("evt.device.sys_report", "waryfox", "object", ObjectValue(value),
                                 std::nullopt, std::nullopt, nullptr, clock_);
  util::Status st = PublishServiceEvent(velm_, msg);
  if (!st.ok()) {
    EngineLog().Errorf("Failed to publish device sys report. Error: %s", st.message().c_str());
  }
  return st;
}

}  // namespace waryfox::engine::actions
