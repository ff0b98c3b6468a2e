// TestPeer: a plain MQTT client for tests, on the Paho library directly and
// independent of the transport under test. It plays the other side of the
// bus: publishes raw payloads on raw topics (malformed ones included) and
// records what it receives on its subscriptions.
//
// Thread-safety: one test thread drives a TestPeer; Receive may run while
// messages arrive on the library's thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "util/Status.h"

namespace mqtt {
class async_client;
}

namespace waryfox::testsupport {

struct PeerMessage {
  std::string topic;
  std::string payload;
};

class TestPeer {
 public:
  // Connects at once (waits up to 10 s), clean session, MQTT 3.1.1.
  // `ca_file` non-empty: TLS, trusting that CA file.
  TestPeer(const std::string& uri, const std::string& client_id, const std::string& username = "",
           const std::string& password = "", const std::string& ca_file = "");
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  const util::Status& status() const { return status_; }

  util::Status Subscribe(const std::string& filter, int qos = 1);
  // Publishes and waits for the broker's acknowledgement (QoS 1).
  util::Status Publish(const std::string& topic, const std::string& payload, int qos = 1);
  // The next received message, or nothing after `timeout`.
  std::optional<PeerMessage> Receive(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<mqtt::async_client> client_;
  util::Status status_;
};

}  // namespace waryfox::testsupport
