// AlertNotifier: where the engine hands each alert that opens or closes for
// delivery outside the bus (Alertmanager). A note names the alert, its
// device and when it opened or closed; the receiver does the rest on a task
// of its own.
//
// Thread-safety: implementations are safe from any thread and never block
// the caller (the rules call them under the record lock).
#pragma once

#include <string>

#include "util/Time.h"

namespace waryfox::client {

// One alert of one device.
struct AlertNote {
  std::string name;        // "smoke_sensor_ac_off"
  std::string technology;  // "zw"
  std::string address;     // "32"
  std::string text;        // the alert's text (empty for a close)
  util::Time at;           // when it opened, or closed
};

class AlertNotifier {
 public:
  virtual ~AlertNotifier() = default;
  virtual void Opened(const AlertNote& note) = 0;
  virtual void Closed(const AlertNote& note) = 0;
};

}  // namespace waryfox::client
