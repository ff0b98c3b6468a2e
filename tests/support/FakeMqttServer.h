// FakeMqttServer: a minimal MQTT 3.1.1 server for the few broker answers a
// real mosquitto cannot be made to give, such as a SUBACK carrying the
// failure code 0x80. It accepts connections on a free loopback port, one at
// a time, and answers CONNECT (refusing any protocol but 3.1.1, or closing), SUBSCRIBE (0x80 for
// refused filters, QoS 1 otherwise), UNSUBSCRIBE, PINGREQ and QoS 1 PUBLISH; it routes nothing.
//
// Thread-safety: construction and destruction on the test thread; the
// server runs on its own thread.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace waryfox::testsupport {

class FakeMqttServer {
 public:
  explicit FakeMqttServer(std::set<std::string> refused_filters);
  ~FakeMqttServer();
  FakeMqttServer(const FakeMqttServer&) = delete;
  FakeMqttServer& operator=(const FakeMqttServer&) = delete;

  // From now on SUBACKs refuse `filter` too.
  void Refuse(const std::string& filter);
  // From now on SUBACKs grant `filter` again.
  void Allow(const std::string& filter);
  // How many times a SUBSCRIBE for `filter` was granted.
  int Granted(const std::string& filter);
  // Closes the current client connection (the client sees a lost link).
  void DropConnection();
  // From now on a CONNECT of another protocol level is not answered: the
  // connection is closed at once, as some brokers do (RabbitMQ 3.10 for
  // MQTT 5).
  void CloseOnOtherProtocols() { close_on_other_protocols_ = true; }

  bool ok() const { return listen_fd_ >= 0; }
  std::string Uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve();
  void HandleConnection(int fd);

  std::mutex mu_;
  std::set<std::string> refused_;       // guarded by mu_
  std::map<std::string, int> granted_;  // guarded by mu_
  bool drop_ = false;                   // guarded by mu_
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> close_on_other_protocols_{false};
  std::thread thread_;
};

}  // namespace waryfox::testsupport
