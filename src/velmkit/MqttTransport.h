// MqttTransport: the service's one connection to the hub's MQTT broker, on
// the Eclipse Paho C++ client. It connects with bounded retries, records its
// subscriptions (counting their users) and restores them once per
// connection, publishes envelopes at the publish QoS (keeping QoS 1
// publishes in order while the broker is unreachable), and fans every
// received message out to named channels, each optionally guarded by a
// filter. Everything above the transport receives bus traffic only through
// channels registered here.
//
// Thread-safety: every public operation may be called from any thread. The
// client library's callbacks never wait: a received message goes into a
// bounded queue that the transport's delivery task empties in arrival order;
// each channel has its own backlog and forwarder (ChannelSink), so a channel
// that is not read costs only itself. Once UnregisterChannel returns,
// nothing is or will be delivered to that channel. Subscribe and
// Unsubscribe run one at a time. A filter function or message handler runs
// on the delivery task: it must not register channels or wait on the bus.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/Clock.h"
#include "util/Mutex.h"
#include "util/Status.h"
#include "velmkit/Address.h"
#include "velmkit/Message.h"
#include "velmkit/VelmMessage.h"

namespace mqtt {
class async_client;
class delivery_token;
class connect_options;
class message;
}  // namespace mqtt

namespace waryfox::velmkit {

// Connection settings of a transport built by NewMqttTransportFromConfigs.
struct MqttConnectionConfigs {
  std::string ServerURI;
  std::string ClientID;
  std::string Username;
  std::string Password;
  bool CleanSession = false;
  uint8_t SubQos = 0;
  uint8_t PubQos = 0;
  std::string GlobalTopicPrefix;
  int StartFailRetryCount = 0;  // 0 means 10
  std::string CertDir;
  std::string PrivateKeyFileName;
  std::string CertFileName;
  int ReceiveChTimeout = 0;  // seconds; 0 means 10
  bool IsAws = false;        // offer the ALPN protocol "x-amzn-mqtt-ca"
};

// A channel's filter record: all three must hold for a delivery.
struct VelmFilter {
  std::string Topic;      // a route with "+" and "#"
  std::string Service;    // the envelope's Service, or "*"
  std::string Interface;  // the envelope's Type, or "*"
};

// Decides a delivery to one channel (true: interested).
using FilterFunc =
    std::function<bool(const std::string& topic, const Address& addr, const VelmMessage& msg)>;
// Called for every well-formed received message before channel delivery.
using MessageHandler = std::function<void(const std::string& topic, const Address& addr,
                                          const VelmMessage& msg, std::string_view payload)>;

// Knobs that production leaves at their defaults; tests shorten the waits.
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
  // Bounds of the client's own reconnection back-off (whole seconds).
  std::chrono::seconds min_reconnect_interval{1};
  std::chrono::seconds max_reconnect_interval{10 * 60};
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
};

class ChannelSink;
class TrustFile;

class MqttTransport {
 public:
  // Use NewMqttTransport / NewMqttTransportFromConfigs.
  MqttTransport(const std::string& server_uri, const std::string& client_id,
                const std::string& username, const std::string& password, bool clean_session,
                uint8_t sub_qos, uint8_t pub_qos, const MqttTransportOptions& options);
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects, making up to StartFailRetryCount-1 attempts (at least one)
  // with waits of 1, 4, 9, ... seconds between them; the last attempt's
  // error is returned.
  util::Status Start();
  // Disconnects, allowing the quiesce time for work in progress. Also ends
  // the client's own reconnection; publishes still waiting are dropped
  // (logged). Safe when not connected.
  void Stop();
  bool IsConnected() const;

  // Subscribes at the subscription QoS (the global prefix put in front) and
  // records the topic for the transport's general user; the empty topic
  // does nothing. Errors: the client's, "subscribe timed out", or a refusal
  // by the broker.
  util::Status Subscribe(const std::string& topic);
  // Removes the general user's entry; the broker is asked to unsubscribe
  // only when no other user holds the topic.
  util::Status Unsubscribe(const std::string& topic);
  // As Subscribe/Unsubscribe for a named user (a request/response exchange,
  // for instance): each user holds its own entry on the topic.
  util::Status SubscribeAs(const std::string& user, const std::string& topic);
  util::Status UnsubscribeAs(const std::string& user, const std::string& topic);
  // Unsubscribes every recorded topic, whoever holds it, ignoring errors.
  void UnsubscribeAll();
  // The subscription record: full topic (prefix included) to QoS.
  std::map<std::string, int> Subscriptions() const;

  // Registers a channel under a name (replacing one of that name; a filter
  // stored under the name stays in force). The transport never closes it;
  // unregister before closing.
  void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch);
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch,
                                 const VelmFilter& filter);
  void RegisterChannelWithFilterFunc(const std::string& name, std::shared_ptr<MessageCh> ch,
                                     FilterFunc filter);
  void UnregisterChannel(const std::string& name);
  // Names of the registered channels.
  std::vector<std::string> ChannelNames() const;
  // Installs the handler called for every well-formed message (none by
  // default; with one, payloads that read with an error are dropped).
  void SetMessageHandler(MessageHandler handler);
  // Received messages dropped so far because the delivery queue or a
  // channel's backlog was full (a message dropped for two channels counts
  // twice).
  uint64_t DroppedMessages() const { return dropped_.load(); }

  // Publishes the envelope at the publish QoS on the address's topic,
  // without waiting for the broker. While the transport is started but the
  // broker is unreachable (or the client's window is full), QoS 1
  // publishes wait in memory, in order, and go out before anything newer.
  // Errors: encoding, a topic that cannot be published on (see
  // TopicCheck.h; logged with the topic), not started.
  util::Status Publish(const Address& address, const VelmMessage& msg);
  util::Status PublishToTopic(const std::string& topic, const VelmMessage& msg);
  // As Publish, then waits up to 5 s for the broker's acknowledgement.
  util::Status PublishSync(const Address& address, const VelmMessage& msg);
  // QoS 1 publishes waiting to be handed to the client.
  size_t PendingPublishes() const;
  // Publishes dropped so far: from the outage buffer, and those the broker
  // closed the connection for.
  uint64_t DroppedPublishes() const { return dropped_publishes_.load(); }

  // TLS from the files in `folder` (see TlsSetup.h). Takes effect at the
  // next connection.
  util::Status ConfigureTls(const std::string& key_file, const std::string& cert_file,
                            const std::string& folder, bool is_aws);
  void SetGlobalTopicPrefix(const std::string& prefix);
  void SetCertDir(const std::string& folder);
  void SetStartFailRetryCount(int count);
  void SetReceiveChTimeout(int seconds);

 private:
  struct Incoming {
    std::string topic;
    std::string payload;
  };
  struct SubEntry {
    int qos = 0;
    std::set<std::string> users;
    uint64_t session = 0;  // the connection session it was last subscribed in
  };
  struct SyncWait;
  struct Pending {
    std::string topic;
    std::string payload;
    std::shared_ptr<SyncWait> waiter;  // PublishSync only
    // Connections lost in a row right after this publish was handed over.
    int losses = 0;
    size_t bytes() const { return topic.size() + payload.size(); }
  };
  struct InFlight {
    Pending item;
    std::shared_ptr<mqtt::delivery_token> token;
    uint64_t session = 0;      // the connection session it was handed over in
    util::Duration sent_at{};  // monotonic time it was handed over
  };
  enum class SendResult { kSent, kRetryLater, kDisconnected, kFailed };

  util::Status ConnectOnce();
  util::Status SubscribeFull(const std::string& user, const std::string& full);
  util::Status UnsubscribeFull(const std::string& user, const std::string& full);
  util::Status ResubscribeOnce(uint64_t session);
  util::Status PublishRaw(const std::string& topic, const VelmMessage& msg, bool wait);
  std::string Prefix() const;

  // Client callbacks (library thread); none of them waits.
  void OnConnect();
  void OnConnectionLost(const std::string& cause);
  void OnMessage(const std::shared_ptr<const mqtt::message>& msg);
  bool EnterCallback();
  void LeaveCallback();
  void WaitForCallbacks();
  // Wakes the background tasks; a connection change also cuts a
  // re-subscription pause short, and `connected` starts a re-subscription.
  void Notify(bool connection_changed, bool connected);

  // Tasks.
  void DeliveryLoop(std::stop_token stop);
  void Deliver(const std::string& raw_topic, const std::string& payload);
  void ResubscribeLoop(std::stop_token stop);
  bool PauseUnlessWoken(util::Duration pause, std::stop_token stop);
  void PublishLoop(std::stop_token stop);
  // Hands buffered publishes to the client until it refuses; true when it
  // refused for a full window (worth retrying soon).
  bool Flush();

  // Publishing under pub_mu_.
  SendResult SendLocked(Pending& item, util::Status* error) REQUIRES(pub_mu_);
  void BufferLocked(Pending item) REQUIRES(pub_mu_);
  // Drops the oldest buffered publishes while the buffer is over a bound.
  void TrimOutboxLocked() REQUIRES(pub_mu_);
  void DropFrontLocked() REQUIRES(pub_mu_);
  // Logs the count of an overflow episode that has ended, if any.
  void EndOverflowLocked() REQUIRES(pub_mu_);
  void ReclaimLocked() REQUIRES(pub_mu_);
  // Counts a lost connection against `f`, the oldest unacknowledged publish
  // of that connection; true when it is to be dropped.
  bool IsPoisonLocked(InFlight& f, uint64_t lost_session) REQUIRES(pub_mu_);
  void LogLoginRefusal(const util::Status& st);
  std::shared_ptr<ChannelSink> MakeSink(const std::string& name, std::shared_ptr<MessageCh> ch,
                                        std::optional<VelmFilter> filter, FilterFunc func);
  void ReplaceChannel(const std::string& name, std::shared_ptr<ChannelSink> sink)
      REQUIRES(channels_mu_);

  const MqttTransportOptions options_;
  std::unique_ptr<mqtt::async_client> client_;
  util::Status create_status_;  // why client_ could not be made
  const uint8_t sub_qos_;
  const uint8_t pub_qos_;
  const bool clean_session_;

  mutable util::Mutex opts_mu_;
  std::unique_ptr<mqtt::connect_options> mqtt_options_ GUARDED_BY(opts_mu_);
  std::string global_topic_prefix_ GUARDED_BY(opts_mu_);
  std::string cert_dir_ GUARDED_BY(opts_mu_);
  std::unique_ptr<TrustFile> trust_file_ GUARDED_BY(opts_mu_);
  std::atomic<int> start_fail_retry_count_{10};
  std::atomic<int> receive_ch_timeout_{10};
  const util::Duration sync_publish_timeout_ = std::chrono::seconds(5);

  // Connection sessions: counted up at every loss and at Stop, so that a
  // topic is subscribed once per connection.
  std::atomic<uint64_t> session_{0};

  mutable util::Mutex sub_mu_;
  std::map<std::string, SubEntry> subs_ GUARDED_BY(sub_mu_);

  mutable util::Mutex channels_mu_;
  std::map<std::string, std::shared_ptr<ChannelSink>> channels_ GUARDED_BY(channels_mu_);
  MessageHandler msg_handler_ GUARDED_BY(channels_mu_);

  // Received messages on their way to the delivery task.
  util::Mutex queue_mu_;
  util::CondVar queue_cv_;
  std::deque<Incoming> incoming_ GUARDED_BY(queue_mu_);
  size_t incoming_bytes_ GUARDED_BY(queue_mu_) = 0;
  uint64_t queue_episode_drops_ GUARDED_BY(queue_mu_) = 0;
  std::atomic<uint64_t> dropped_{0};

  // Publishing: order is kept by handing everything to the client under
  // this lock (the client's publish does not wait for the network).
  mutable util::Mutex pub_mu_;
  bool running_ GUARDED_BY(pub_mu_) = false;  // between a successful Start and Stop
  std::deque<Pending> outbox_ GUARDED_BY(pub_mu_);
  size_t outbox_bytes_ GUARDED_BY(pub_mu_) = 0;
  std::deque<InFlight> in_flight_ GUARDED_BY(pub_mu_);
  size_t in_flight_bytes_ GUARDED_BY(pub_mu_) = 0;
  uint64_t reclaimed_session_ GUARDED_BY(pub_mu_) = 0;
  bool outage_warned_ GUARDED_BY(pub_mu_) = false;
  // The current overflow episode: publishes dropped and the first one's topic.
  uint64_t overflow_drops_ GUARDED_BY(pub_mu_) = 0;
  std::string overflow_first_topic_ GUARDED_BY(pub_mu_);
  std::atomic<uint64_t> dropped_publishes_{0};
  // Monotonic time of the last connection loss (nanoseconds), set before
  // session_ counts it.
  std::atomic<int64_t> lost_at_ns_{0};
  // The broker's refusal of the login was logged since the last connection.
  std::atomic<bool> login_refusal_logged_{false};

  // Wake-ups of the background tasks.
  util::Mutex events_mu_;
  util::CondVar events_cv_;
  uint64_t events_ GUARDED_BY(events_mu_) = 0;
  uint64_t connections_ GUARDED_BY(events_mu_) = 0;
  std::stop_source resub_wake_ GUARDED_BY(events_mu_);

  // Callbacks in flight; the destructor waits for them after closing.
  util::Mutex cb_mu_;
  util::CondVar cb_cv_;
  bool closing_ GUARDED_BY(cb_mu_) = false;
  int active_callbacks_ GUARDED_BY(cb_mu_) = 0;

  // Last: stopped and joined first.
  std::jthread delivery_thread_;
  std::jthread publish_thread_;
  std::jthread resub_thread_;
};

// The transport of the service: options of the client set as the service
// needs them, not connected until Start.
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& server_uri,
                                                const std::string& client_id,
                                                const std::string& username,
                                                const std::string& password, bool clean_session,
                                                uint8_t sub_qos, uint8_t pub_qos,
                                                const MqttTransportOptions& options = {});
// A transport from a settings record; runs ConfigureTls when both the key
// and the certificate file names are given (a failure is logged and the
// transport goes on without TLS).
std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(
    const MqttConnectionConfigs& configs, const MqttTransportOptions& options = {});

}  // namespace waryfox::velmkit
