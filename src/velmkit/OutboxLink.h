// OutboxLink: what the outbox needs of the connection to hand publishes
// over: sending one, the connection session it would go out in, whether the
// link is up, and when it was last lost. Delivery is the client's record of
// one publish handed over (its acknowledgement). The transport's connection
// implements both on the MQTT client; the outbox's tests script them.
//
// Thread-safety: implementations are called from any thread, the outbox's
// lock held; none of the calls waits for the network (Delivery::Wait aside).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/Clock.h"
#include "util/Status.h"

namespace waryfox::velmkit {

class Delivery {
 public:
  virtual ~Delivery() = default;
  // The client has an outcome for the publish (acknowledged or failed).
  virtual bool IsComplete() const = 0;
  // Complete, and acknowledged by the broker.
  virtual bool IsAcknowledged() const = 0;
  // Waits up to `timeout` for the outcome: "publish timed out", the
  // client's error, or OK.
  virtual util::Status Wait(util::Duration timeout) = 0;
};

class OutboxLink {
 public:
  enum class SendResult { kSent, kRetryLater, kDisconnected, kFailed };

  virtual ~OutboxLink() = default;
  // Hands the publish (retained or not) to the client without waiting; on
  // kSent `*delivery` tracks it, otherwise `*error` says why not.
  virtual SendResult Send(const std::string& topic, const std::string& payload, bool retained,
                          std::shared_ptr<Delivery>* delivery, util::Status* error) = 0;
  // Connection sessions, counted up at every loss and at every stop.
  virtual uint64_t Session() const = 0;
  virtual bool IsConnected() const = 0;
  // Monotonic time of the last connection loss.
  virtual util::Duration LostAt() const = 0;
};

}  // namespace waryfox::velmkit
