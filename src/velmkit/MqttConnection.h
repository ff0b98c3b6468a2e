// MqttConnection: the transport's connection to the broker, on the Eclipse
// Paho C++ client, and its subscription table. It connects with bounded
// retries (and lets the client reconnect on its own afterwards), reports a
// refused login once per outage, records the subscriptions (counting their
// users, the global prefix put in front) and restores them once per
// connection on its re-subscription task, retrying with a growing pause.
// It carries the TLS settings of the next connection. Received messages and
// connection changes go to the events given at construction; publishes are
// handed over through its OutboxLink side.
//
// Thread-safety: every public operation may be called from any thread.
// Subscription changes run one at a time; the client's callbacks never
// wait, and none runs once Close has begun.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "util/Mutex.h"
#include "util/Status.h"
#include "velmkit/OutboxLink.h"
#include "velmkit/TransportOptions.h"

namespace mqtt {
class async_client;
class connect_options;
class message;
}  // namespace mqtt

namespace waryfox::velmkit {

class TrustFile;

class MqttConnection : public OutboxLink {
 public:
  // What the connection tells its owner; all are called on the client's
  // thread and must not wait.
  struct Events {
    // A received message: the topic as received and the payload.
    std::function<void(std::string topic, std::string payload)> on_message;
    // The connection was made or lost.
    std::function<void()> on_connection_change;
    // A publish handed over at QoS 1 or 2 has its outcome: its Delivery
    // already tells which.
    std::function<void()> on_delivered;
  };

  MqttConnection(const std::string& server_uri, const std::string& client_id,
                 const std::string& username, const std::string& password, bool clean_session,
                 uint8_t sub_qos, uint8_t pub_qos, const MqttTransportOptions& options,
                 Events events);
  // Closes (see Close).
  ~MqttConnection() override;
  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

  // OK, or why the client could not be made (a bad address, for instance).
  const util::Status& create_status() const { return create_status_; }

  // Connects, making up to StartFailRetryCount-1 attempts (at least one)
  // with waits of 1, 4, 9, ... units between them; the last attempt's error
  // is returned.
  util::Status Connect();
  // Disconnects, allowing the quiesce time when publishes may be on their
  // way; also ends the client's own reconnection. Safe when not connected.
  void Disconnect(bool in_progress);
  // Stops the callbacks and the re-subscription task and disconnects; the
  // connection is of no further use. Idempotent.
  void Close();

  util::Status SubscribeAs(const std::string& user, const std::string& topic);
  util::Status UnsubscribeAs(const std::string& user, const std::string& topic);
  void UnsubscribeAll();
  std::map<std::string, int> Subscriptions() const;
  // As SubscribeAs/UnsubscribeAs with the topic taken as it is (no global
  // prefix put in front); `qos` in place of the connection's subscription
  // QoS when given (kept for the re-subscriptions too).
  util::Status SubscribeFull(const std::string& user, const std::string& full,
                             std::optional<uint8_t> qos = std::nullopt);
  util::Status UnsubscribeFull(const std::string& user, const std::string& full);

  util::Status ConfigureTls(const std::string& key_file, const std::string& cert_file,
                            const std::string& folder, bool is_aws);
  void SetGlobalTopicPrefix(const std::string& prefix);
  std::string Prefix() const;
  void SetCertDir(const std::string& folder);
  void SetStartFailRetryCount(int count) { start_fail_retry_count_ = count; }

  // OutboxLink.
  SendResult Send(const std::string& topic, const std::string& payload, bool retained,
                  std::shared_ptr<Delivery>* delivery, util::Status* error) override;
  uint64_t Session() const override { return session_.load(); }
  bool IsConnected() const override;
  // Connections established so far: the first one and every reconnection.
  uint64_t Established() const { return established_.load(std::memory_order_relaxed); }
  util::Duration LostAt() const override;

 private:
  struct SubEntry {
    int qos = 0;
    std::set<std::string> users;
    uint64_t session = 0;  // the connection session it was last subscribed in
  };

  util::Status ConnectOnce();
  void LogLoginRefusal(const util::Status& st);
  util::Status ResubscribeOnce(uint64_t session);
  void ResubscribeLoop(std::stop_token stop);
  bool PauseUnlessWoken(util::Duration pause, std::stop_token stop);

  // Client callbacks (library thread); none of them waits.
  void OnConnect();
  void OnConnectionLost(const std::string& cause);
  void OnMessage(const std::shared_ptr<const mqtt::message>& msg);
  void OnDelivered();
  bool EnterCallback();
  void LeaveCallback();
  // Wakes the re-subscription task: a connection change cuts its pause
  // short, and `connected` starts a re-subscription.
  void Notify(bool connected);

  // The client's listener of every publish's outcome (OnDelivered); it
  // outlives client_ (the destructor resets client_ first).
  class DeliveryListener;

  const MqttTransportOptions options_;
  const Events events_;
  std::unique_ptr<DeliveryListener> delivery_listener_;
  std::unique_ptr<mqtt::async_client> client_;
  util::Status create_status_;  // why client_ could not be made
  const uint8_t sub_qos_;
  const uint8_t pub_qos_;

  mutable util::Mutex opts_mu_;
  std::unique_ptr<mqtt::connect_options> mqtt_options_ GUARDED_BY(opts_mu_);
  std::string global_topic_prefix_ GUARDED_BY(opts_mu_);
  std::string cert_dir_ GUARDED_BY(opts_mu_);
  std::unique_ptr<TrustFile> trust_file_ GUARDED_BY(opts_mu_);
  std::atomic<int> start_fail_retry_count_{10};

  // Connection sessions: counted up at every loss and at every disconnect,
  // so that a topic is subscribed once per connection.
  std::atomic<uint64_t> session_{0};
  // Monotonic time of the last connection loss (nanoseconds), set before
  // session_ counts it.
  std::atomic<int64_t> lost_at_ns_{0};
  // The broker's refusal of the login was logged since the last connection.
  std::atomic<bool> login_refusal_logged_{false};
  // Connections established so far (the first and every reconnection).
  std::atomic<uint64_t> established_{0};

  mutable util::Mutex sub_mu_;
  std::map<std::string, SubEntry> subs_ GUARDED_BY(sub_mu_);

  // Wake-ups of the re-subscription task.
  util::Mutex resub_mu_;
  util::CondVar resub_cv_;
  uint64_t connections_ GUARDED_BY(resub_mu_) = 0;
  std::stop_source resub_wake_ GUARDED_BY(resub_mu_);

  // Callbacks in flight; Close waits for them.
  util::Mutex cb_mu_;
  util::CondVar cb_cv_;
  bool closing_ GUARDED_BY(cb_mu_) = false;
  int active_callbacks_ GUARDED_BY(cb_mu_) = 0;

  std::jthread resub_thread_;  // last: stopped first
};

}  // namespace waryfox::velmkit
