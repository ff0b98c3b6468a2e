// TestPeer: a plain MQTT 3.1.1 client for tests, written on a socket and
// independent of the transport under test and of its library (clients of
// that library share one network thread, which would slow every test that
// adds a peer). It plays the other side of the bus: publishes raw payloads
// on raw topics (malformed ones included) and queues what it receives on
// its subscriptions. Plain TCP only; keep-alive off.
//
// Thread-safety: one test thread drives a TestPeer; a reader thread of its
// own takes the broker's packets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/Status.h"

namespace waryfox::testsupport {

struct PeerMessage {
  std::string topic;
  std::string payload;
};

class TestPeer {
 public:
  // Connects at once to "tcp://host:port" (waits up to 10 s for CONNACK),
  // clean session.
  TestPeer(const std::string& uri, const std::string& client_id, const std::string& username = "",
           const std::string& password = "");
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  const util::Status& status() const { return status_; }

  // Subscribes and waits for the SUBACK; a refusal (0x80) is an error.
  util::Status Subscribe(const std::string& filter, int qos = 1);
  // Publishes (optionally retained); at QoS 1 waits for the broker's PUBACK.
  util::Status Publish(const std::string& topic, const std::string& payload, int qos = 1,
                       bool retain = false);
  // Publishes `count` copies at QoS 1 without waiting in between, then
  // waits for all acknowledgements (for load tests and benchmarks).
  util::Status PublishMany(const std::string& topic, const std::string& payload, int count);
  // The next received message, or nothing after `timeout`.
  std::optional<PeerMessage> Receive(std::chrono::milliseconds timeout);

 private:
  util::Status Send(const std::string& packet);
  void ReadLoop();
  uint16_t NextId();
  // Waits until the acknowledgement for `id` arrives; returns its code.
  std::optional<int> WaitAck(uint16_t id);

  int fd_ = -1;
  util::Status status_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connacked_ = false;            // guarded by mu_
  int connack_code_ = -1;             // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  std::map<uint16_t, int> acks_;      // guarded by mu_
  std::deque<PeerMessage> received_;  // guarded by mu_
  uint16_t next_id_ = 0;
  std::thread reader_;
};

}  // namespace waryfox::testsupport
