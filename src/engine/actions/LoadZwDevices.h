// LoadZwDevices: brings the database in line with the Z-Wave adapter's node
// list. It asks the adapter for all its nodes, repeating the request every
// 60 s until it answers, announces on the service event topic whether the
// adapter answered and the list could be read ("evt.service.status_report"),
// then adds new nodes, refreshes known ones (copying the adapter's status
// only when asked to) and marks for removal the Z-Wave devices the adapter
// no longer lists.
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

class LoadZwDevices {
 public:
  // Asks and publishes through deps.velm; `stop` ends the waits between
  // attempts and any exchange in flight.
  LoadZwDevices(const Dependencies& deps, std::stop_token stop,
                ConnStatusMapping conn_status_mapping, bool update_status);

  // Returns only once the adapter answered (or the stop was requested:
  // "loading stopped"); the error of a node list that does not decode.
  util::Status ExecuteOn();

  // The service status report: "success", or "error" with the error text.
  void NotifyOnSuccess();
  void NotifyOnError(const util::Status& error);

 private:
  void Notify(const util::Status& error);

  const Dependencies deps_;
  const std::stop_token stop_;
  velmkit::Bus* const bus_;
  ConnStatusMapping conn_status_mapping_;
  bool update_status_;
};

}  // namespace waryfox::engine::actions
