// NexusClient: the hub core as a source of devices. GetDevices asks the hub
// core (through the site API client) for its device list and returns it as
// monitoring-database records; the inventory loading adds the ones the
// database does not know yet.
//
// Thread-safety: GetDevices may be called from any thread; each call is one
// request/response exchange on the shared transport.
#pragma once

#include <memory>
#include <vector>

#include "db/Device.h"
#include "util/Result.h"
#include "velmkit/primevelm/ApiClient.h"
#include "velmkit/primevelm/Site.h"

namespace waryfox::client {

class NexusClient {
 public:
  virtual ~NexusClient() = default;
  // The hub core's devices as new records (empty when it reports none), or
  // "failed to load devices: <cause>".
  virtual util::Result<std::vector<std::shared_ptr<db::Device>>> GetDevices() = 0;
};

// The hub-core device source on an ApiClient.
std::shared_ptr<NexusClient> NewNexusClient(std::shared_ptr<velmkit::primevelm::ApiClient> api);

// The record made from one hub-core device: ID and Name from its "id" and
// "model", Address from "velm" "address", Technology "zw" for the adapter
// "zwave-ad" and "zigbee" for "zigbee" (empty otherwise), ProductHash the
// model, PowerSource "battery" when "param" has the key "batteryLevel"
// (whatever its value), "ac" otherwise. Everything else stays empty.
std::shared_ptr<db::Device> DeviceFromHubCore(const velmkit::primevelm::Device& d);

}  // namespace waryfox::client
