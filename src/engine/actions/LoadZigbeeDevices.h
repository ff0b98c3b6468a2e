// LoadZigbeeDevices: brings the database in line with the Zigbee adapter's
// node list: at most two requests 60 s apart; then new nodes are added,
// known ones refreshed (the adapter's status always copied) and the Zigbee
// devices the adapter no longer lists marked for removal. An adapter that
// stays silent is a failure: the last request error is returned and the
// database stays untouched.
//
// Thread-safety: one run on one task; records are changed under MonDB's
// record lock, never held across the exchange or the waits.
#pragma once

#include <memory>
#include <string>

#include "engine/Dependencies.h"
#include "engine/actions/NodeList.h"
#include "velmkit/Bus.h"

namespace waryfox::engine::actions {

class LoadZigbeeDevices {
 public:
  // Asks through deps.velm; `stop` ends the waits between attempts and any
  // exchange in flight.
  LoadZigbeeDevices(const Dependencies& deps, std::stop_token stop,
                    ConnStatusMapping conn_status_mapping);

  util::Status ExecuteOn();

 private:
  const Dependencies deps_;
  const std::stop_token stop_;
  velmkit::Bus* const bus_;
  ConnStatusMapping conn_status_mapping_;
};

}  // namespace waryfox::engine::actions
