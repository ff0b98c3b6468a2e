#include "engine/actions/SendDeviceReport.h"

#include "engine/EngineLog.h"
#include "engine/actions/ServiceEvent.h"
#include "util/Memory.h"

namespace waryfox::engine::actions {

void WriteDeviceListJSON(velmkit::JsonWriter& w, const db::RecordLock& held, db::MonDB& mdb) {
  const auto devices = mdb.GetDevices(held);
  // A generated hub's records take 900 to 1,000 bytes each.
  w.Reserve(64 + devices.size() * 1024);
  w.BeginArray();
  for (const auto& d : devices) db::WriteDeviceJSON(w, *d);
  w.EndArray();
}

util::Status SendDeviceReport::ExecuteOn() {
  // The report's text is large: hand its memory back once it is sent.
  const util::ReleaseFreedMemoryOnExit release;
  // Keys in ascending byte order.
  std::string text;
  velmkit::JsonWriter w(&text);
  w.BeginObject();
  w.Key("devices");
  {
    db::RecordLock lock(&mdb_->records_mu());
    WriteDeviceListJSON(w, lock, *mdb_);
  }
  w.Member("name", "device_sys_report");
  w.EndObject();
  auto msg = velmkit::NewMessage("evt.device.sys_report", "waryfox", "object",
                                 ObjectValue(std::move(text), w), std::nullopt, std::nullopt,
                                 nullptr, clock_);
  util::Status st = PublishServiceEvent(velm_, msg);
  if (!st.ok()) {
    EngineLog().Errorf("Failed to publish device sys report. Error: %s", st.message().c_str());
  }
  return st;
}

}  // namespace waryfox::engine::actions
