// LoadNexusDevices: adds the hub core's devices that the database does not
// know yet (by address and technology). A device taken from the hub core
// starts online, waiting for contact, with LastContact set to now like the
// other ways of adding a device. Devices whose address the device-address
// check refuses are left out, with one warning for the list.
//
// Thread-safety: one run on one task; the database is read and changed
// under MonDB's record lock, never held across the hub-core request.
#pragma once

#include <memory>
#include <string>

#include "client/NexusClient.h"
#include "engine/Dependencies.h"
#include "engine/actions/NodeList.h"

namespace waryfox::engine::actions {

class LoadNexusDevices {
 public:
  // Asks deps.nexus (none: an error).
  explicit LoadNexusDevices(const Dependencies& deps);

  // The hub core's request error unchanged, or, when the new devices
  // (stored together, in one write) cannot be stored, the first one's
  // error as "failed to load devices: <cause>".
  util::Status ExecuteOn();

 private:
  // Completes one hub-core record before it is stored.
  void Complete(db::Device& d) REQUIRES(db::kRecords);

  const Dependencies deps_;
  client::NexusClient* const nexus_client_;
};

}  // namespace waryfox::engine::actions
