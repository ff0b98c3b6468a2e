// Bus: the service's message bus as everything above the message library
// sees it. The monitoring core reads the stream of every received message;
// the actions publish envelopes; the siren sweep test registers a channel
// of its own under a filter; the inventory loaders make request/response
// exchanges. The service's implementation is client::GenericVelmClient on
// the MQTT transport; tests and benchmarks use one recording fake
// (tests/support/FakeBus.h).
//
// Thread-safety: implementations are safe to use from any thread once the
// bus is started; only the monitoring core reads MessageStream().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "util/Result.h"
#include "util/Status.h"
#include "velmkit/Address.h"
#include "velmkit/ChannelFilter.h"
#include "velmkit/Message.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::velmkit {

class Bus {
 public:
  virtual ~Bus() = default;

  // The channel of every received message (none before the bus is started).
  virtual std::shared_ptr<MessageCh> MessageStream() = 0;
  // Publishes the envelope on the address's topic without waiting for the
  // broker.
  virtual util::Status Publish(const Address& address, const VelmMessage& msg) = 0;
  // An envelope as Publish would send it: the MQTT topic and the payload's
  // bytes.
  struct Outgoing {
    std::string topic;
    std::string payload;
  };
  virtual util::Result<Outgoing> Encode(const Address& address, const VelmMessage& msg) = 0;
  // Publishes `payload` as it is (not retained) on the plain MQTT topic
  // `topic` without waiting for the broker; `acknowledged` is called once,
  // on a task of the bus, when the broker has acknowledged it (QoS 1), and
  // never when the publish is lost or the bus stopped first. It must not
  // block (hand the news to a task of your own). "acknowledgements are not
  // tracked" where the bus cannot tell.
  virtual util::Status PublishAcknowledged(const std::string& topic, const std::string& payload,
                                           std::function<void()> acknowledged) = 0;
  // Publishes `payload` as it is, retained, on the plain MQTT topic `topic`
  // without waiting for the broker; an empty payload clears the topic's
  // retained message.
  virtual util::Status PublishRetained(const std::string& topic, const std::string& payload) = 0;
  // The plain MQTT topics under `filter` that hold a retained message on
  // the broker (with a payload), as read by subscribing for a moment; the
  // messages read go nowhere else. Waits some seconds at most; "stopped"
  // once `stop` is requested.
  virtual util::Result<std::vector<std::string>> RetainedTopics(const std::string& filter,
                                                                std::stop_token stop) = 0;
  // Calls `on_payload` with the payload of every message that arrives on
  // the plain MQTT topic `topic` (no global prefix put in front, no
  // envelope read), subscribing to it now and again at every connection;
  // those messages reach no channel. `on_payload` runs on the bus's
  // receiving thread and must not wait or use the bus; the bus keeps it as
  // long as it lives, so it must stay safe to call until then. One handler
  // per topic (a second replaces the first). A bus that cannot watch plain
  // topics says so.
  virtual util::Status WatchTopic(const std::string& topic,
                                  std::function<void(const std::string& payload)> on_payload) {
    (void)topic;
    (void)on_payload;
    return util::Status::Error("watching plain topics is not supported");
  }
  // Connections to the broker made so far: the first one and every later
  // one (0 before the first). A new connection may be to a broker that has
  // lost its retained messages. A bus that never reconnects keeps 0.
  virtual uint64_t Connections() { return 0; }
  // Whether the bus is connected to the broker right now. A bus that cannot
  // tell says true.
  virtual bool Connected() { return true; }
  // Delivers the received messages that pass `filter` to `ch` under `name`
  // as well (the bus never closes it); once UnregisterChannel returns,
  // nothing more is delivered to it.
  virtual void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch,
                                         const VelmFilter& filter) = 0;
  virtual void UnregisterChannel(const std::string& name) = 0;
  // Whether request/response exchanges can be made at all (not before the
  // bus is started): without, no answer can ever come.
  virtual bool CanRequest() = 0;
  // Publishes `request` on `request_topic` and waits for its answer on
  // `response_topic` (see velmkit/SyncClient.h for the matching), which the
  // bus's subscriptions must cover: the answer, "request timed out" after
  // `timeout_sec`, or "request stopped" once `stop` is requested.
  virtual util::Result<VelmMessage> Request(const std::string& request_topic,
                                            const VelmMessage& request,
                                            const std::string& response_topic,
                                            const std::string& response_service,
                                            const std::string& response_type, int64_t timeout_sec,
                                            std::stop_token stop) = 0;
};

}  // namespace waryfox::velmkit
