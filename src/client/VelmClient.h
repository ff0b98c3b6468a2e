// VelmClient: the service's bus client as the rest of the service sees it:
// the MQTT transport (for channels, raw topics and request/response
// clients), the stream of every received message, publishing, start and
// stop. The implementation is GenericVelmClient (GenericVelmClient.h).
//
// Thread-safety: Start runs once on the entry's task before anything else
// uses the client; afterwards Publish may be called from any task and only
// the monitoring core reads MessageStream().
#pragma once

#include <memory>

#include "util/Status.h"
#include "velmkit/Address.h"
#include "velmkit/Message.h"
#include "velmkit/MqttTransport.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::client {

class VelmClient {
 public:
  virtual ~VelmClient() = default;
  // The transport (none before Start).
  virtual std::shared_ptr<velmkit::MqttTransport> GetTransport() = 0;
  // The channel of every received message (none before Start).
  virtual std::shared_ptr<velmkit::MessageCh> MessageStream() = 0;
  virtual util::Status Publish(const velmkit::Address& address,
                               const velmkit::VelmMessage& msg) = 0;
  virtual util::Status Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace waryfox::client
