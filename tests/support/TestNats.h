// TestNats: a real NATS server (Debian's nats-server) for integration tests,
// one node with JetStream and its MQTT listener on free loopback ports, its
// configuration and store in a fresh temporary folder; and NatsPeer, the
// smallest client of NATS's own protocol a test needs: subscribe (alone or
// as a member of a queue group) and receive.
//
// Thread-safety: one test thread drives a TestNats. A NatsPeer may be read
// by one thread while its own reader thread fills it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/Result.h"
#include "util/Status.h"

namespace waryfox::testsupport {

class TestNats {
 public:
  TestNats();
  ~TestNats();
  TestNats(const TestNats&) = delete;
  TestNats& operator=(const TestNats&) = delete;

  // Whether nats-server is installed (tests skip without it).
  static bool Available();

  // Launches nats-server and waits (up to 15 s) until its MQTT listener
  // accepts connections.
  util::Status Start();
  // SIGKILL, as a node's death. Idempotent.
  void Stop();

  int port() const { return port_; }
  int mqtt_port() const { return mqtt_port_; }
  // "tcp://127.0.0.1:<mqtt port>".
  std::string MqttUri() const;
  std::string Log() const;

 private:
  std::string dir_;
  int port_ = 0;
  int mqtt_port_ = 0;
  pid_t pid_ = -1;
  util::Status setup_;
};

struct NatsMessage {
  std::string subject;
  std::string payload;
  // Where an answer (or a JetStream acknowledgement) goes; may be empty.
  std::string reply;
};

class NatsPeer {
 public:
  // Connects to the NATS client port and completes the handshake.
  NatsPeer(int port, const std::string& name);
  ~NatsPeer();
  NatsPeer(const NatsPeer&) = delete;
  NatsPeer& operator=(const NatsPeer&) = delete;

  const util::Status& status() const { return status_; }
  // Whether the server closed the connection (or it broke).
  bool closed();
  // Subscribes to `subject` (NATS wildcards), in queue group `queue` when
  // not empty; returns once the server has it.
  util::Status Subscribe(const std::string& subject, const std::string& queue = "");
  // The next message received, or nothing after `timeout`.
  std::optional<NatsMessage> Receive(std::chrono::milliseconds timeout);
  // Publishes `payload` on `subject`, answers to `reply` when not empty.
  util::Status Publish(const std::string& subject, const std::string& payload,
                       const std::string& reply = "");
  // Publishes a request and waits up to `timeout` for its one answer (the
  // JetStream API is used this way); messages of other subscriptions
  // received meanwhile stay for Receive.
  util::Result<std::string> Request(const std::string& subject, const std::string& payload,
                                    std::chrono::milliseconds timeout);

 private:
  util::Status Send(const std::string& text);
  // Waits for the server's answer to a PING sent after earlier commands.
  util::Status Flush();
  void ReadLoop(std::stop_token stop);

  int fd_ = -1;
  // Writes from the test's thread and the reader's (PONG) never interleave.
  std::mutex write_mu_;
  int next_sid_ = 1;
  util::Status status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<NatsMessage> messages_;
  // Answers to Request, by the subject they came on.
  std::deque<NatsMessage> answers_;
  uint64_t pongs_ = 0;
  bool closed_ = false;
  std::jthread reader_;
};

}  // namespace waryfox::testsupport
