#include "client/NexusClient.h"

namespace waryfox::client {
namespace {

namespace pv = velmkit::primevelm;

class ApiNexusClient : public NexusClient {
 public:
  explicit ApiNexusClient(std::shared_ptr<pv::ApiClient> api) : api_(std::move(api)) {}

  util::Result<std::vector<std::shared_ptr<db::Device>>> GetDevices() override {
    auto devices = api_->GetDevices(false);
    if (!devices.ok()) return util::Status::Wrap("failed to load devices", devices.status());
    std::vector<std::shared_ptr<db::Device>> out;
    out.reserve(devices->size());
    for (const auto& d : *devices) out.push_back(DeviceFromHubCore(d));
    return out;
  }

 private:
  std::shared_ptr<pv::ApiClient> api_;
};

}  // namespace

std::shared_ptr<db::Device> DeviceFromHubCore(const pv::Device& d) {
  db::UnsharedRecords fresh;  // a new record, in no database yet
  auto dev = std::make_shared<db::Device>();
  // Identifiers beyond the record's 32-bit range are cut like any integer
  // conversion; the database assigns its own ID when the record is added.
  dev->ID = static_cast<int32_t>(d.ID);
  dev->Name = d.Model;
  dev->Address = d.Velm.Address;
  if (d.Velm.Adapter == "zwave-ad") {
    dev->Technology = db::kTechZWave;
  } else if (d.Velm.Adapter == "zigbee") {
    dev->Technology = db::kTechZigbee;
  }
  dev->ProductHash = d.Model;
  dev->PowerSource = d.Param.count("batteryLevel") ? db::kPowerBattery : db::kPowerAC;
  return dev;
}

std::shared_ptr<NexusClient> NewNexusClient(std::shared_ptr<pv::ApiClient> api) {
  return std::make_shared<ApiNexusClient>(std::move(api));
}

}  // namespace waryfox::client
