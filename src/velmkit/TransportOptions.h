// TransportOptions: the knobs of the MQTT transport and its parts (the
// connection, the inbound dispatcher and the outbox) that production leaves
// at their defaults; tests shorten the waits and the bounds.
//
// Thread-safety: a plain value, copied into each part at construction.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "util/Clock.h"

namespace waryfox::velmkit {

// What the errors of a refusal by the broker hold before its reason.
inline constexpr const char* kRefusedByTheBroker = "refused by the broker: ";

struct MqttTransportOptions {
  // Clock of every wait of the transport's own (connection attempts of
  // Start, re-subscription pauses, publish retries).
  util::Clock* clock = util::Clock::System();
  // Start waits n*n units after failed attempt n.
  util::Duration retry_wait_unit = std::chrono::seconds(1);
  // Bound of each Subscribe/Unsubscribe wait and of the re-subscription.
  util::Duration operation_timeout = std::chrono::seconds(20);
  util::Duration connect_timeout = std::chrono::seconds(30);
  util::Duration keep_alive = std::chrono::seconds(30);
  // Bounds of the client's own reconnection back-off (whole seconds): the
  // wait between two attempts doubles from the minimum up to the maximum,
  // so the client is back at most the maximum after the broker is.
  std::chrono::seconds min_reconnect_interval{1};
  std::chrono::seconds max_reconnect_interval{30};
  // Time Stop allows for work in progress.
  util::Duration stop_quiesce = std::chrono::milliseconds(250);
  // Bounds of the queue between the client library and the delivery task;
  // past either, new messages are dropped and counted.
  size_t delivery_queue_messages = 10000;
  size_t delivery_queue_bytes = size_t{64} << 20;
  // Messages (and their bytes) one channel may have waiting beyond its own
  // room; past either, new messages for it are dropped and counted.
  size_t channel_backlog = 10000;
  size_t channel_backlog_bytes = size_t{64} << 20;
  // QoS 1 publishes (and their bytes, topic and payload) kept while the
  // broker is unreachable or the client's window is full; past either the
  // oldest are dropped.
  size_t outage_buffer = 10000;
  size_t outage_buffer_bytes = size_t{64} << 20;
  // Bytes of QoS 1 publishes handed to the client and not yet acknowledged;
  // past that, new ones wait in the outage buffer (one is always let out).
  size_t in_flight_bytes = size_t{64} << 20;
  // A publish that was the oldest unacknowledged one when the connection
  // was lost at most this long after it was handed over, this many times in
  // a row, is taken for the cause and dropped.
  util::Duration poison_window = std::chrono::seconds(5);
  int poison_losses = 3;
  // Pause before retrying a failed re-subscription, doubling up to the
  // maximum.
  util::Duration resubscribe_retry_min = std::chrono::seconds(1);
  util::Duration resubscribe_retry_max = std::chrono::minutes(1);
  // Connect with MQTT 5 when the broker speaks it, else with 3.1.1: under
  // MQTT 5 a refused publish or subscription comes back with the broker's
  // reason (a 3.1.1 broker drops a refused publish without a word). The
  // service connects with 3.1.1.
  bool prefer_mqtt5 = false;
  // The last will: what the broker publishes (QoS 1, retained) on
  // `will_topic` when the connection ends without a disconnect (the process
  // died, the link was lost). Set on every connection, reconnections
  // included; none when the topic is empty. A plain MQTT topic: the global
  // prefix is not put in front.
  std::string will_topic;
  std::string will_payload;
};

}  // namespace waryfox::velmkit
