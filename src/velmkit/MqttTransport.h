// MqttTransport: the service's one connection to the hub's MQTT broker, on
// the Eclipse Paho C++ client. It connects with bounded retries, records its
// subscriptions (counting their users) and restores them once per
// connection, publishes envelopes at the publish QoS (keeping QoS 1
// publishes in order while the broker is unreachable), and fans every
// received message out to named channels, each optionally guarded by a
// filter. Everything above the transport receives bus traffic only through
// channels registered here.
//
// The transport is a facade over three parts: the connection and its
// subscription table (MqttConnection.h), the inbound dispatcher with the
// channel sinks (InboundDispatcher.h) and the outbox (Outbox.h).
//
// Thread-safety: every public operation may be called from any thread. The
// client library's callbacks never wait: a received message goes into a
// bounded queue that the dispatcher's delivery task empties in arrival
// order; each channel has its own backlog and forwarder (ChannelSink), so a
// channel that is not read costs only itself. Once UnregisterChannel
// returns, nothing is or will be delivered to that channel. Subscribe and
// Unsubscribe run one at a time. A filter function or message handler runs
// on the delivery task: it must not register channels or wait on the bus.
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
#include <vector>

#include "util/Clock.h"
#include "util/Mutex.h"
#include "util/Result.h"
#include "util/Status.h"
#include "velmkit/Address.h"
#include "velmkit/ChannelFilter.h"
#include "velmkit/Message.h"
#include "velmkit/TransportOptions.h"
#include "velmkit/VelmMessage.h"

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

class InboundDispatcher;
class MqttConnection;
class Outbox;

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
  uint64_t DroppedMessages() const;
  // Messages received from the broker so far.
  uint64_t ReceivedMessages() const;
  // Connections made again after a loss so far.
  uint64_t Reconnects() const;
  // Connections made so far: the first one and every later one.
  uint64_t Connections() const;

  // Publishes the envelope at the publish QoS on the address's topic,
  // without waiting for the broker. While the transport is started but the
  // broker is unreachable (or the client's window is full), QoS 1
  // publishes wait in memory, in order, and go out before anything newer.
  // Errors: encoding, a topic that cannot be published on (see
  // TopicCheck.h; logged with the topic), not started.
  util::Status Publish(const Address& address, const VelmMessage& msg);
  util::Status PublishToTopic(const std::string& topic, const VelmMessage& msg);
  // As Publish, then waits up to 5 s for the broker's acknowledgement
  // (under MQTT 5 a refusal is an error: BrokerRefusal).
  // A stop requested on `stop` ends the wait ("publish stopped").
  util::Status PublishSync(const Address& address, const VelmMessage& msg,
                           std::stop_token stop = {});
  util::Status PublishToTopicSync(const std::string& topic, const VelmMessage& msg,
                                  std::stop_token stop = {});
  // The MQTT topic Publish uses for the address (the global prefix in front).
  std::string TopicOf(const Address& address) const;
  // Publishes `payload` as it is, not retained, on the plain MQTT topic
  // `topic` without waiting; `acknowledged` is called once the broker has
  // acknowledged it (see Outbox::PublishAcknowledged: QoS 1 with a clean
  // session only). Errors as Publish.
  util::Status PublishAcknowledged(const std::string& topic, std::string payload,
                                   std::function<void()> acknowledged);
  // Publishes `payload` as it is, retained, on `topic` at the publish QoS,
  // in order with the envelopes; an empty payload clears the topic's
  // retained message. The topic is a plain MQTT topic, not a bus address:
  // the global prefix is not put in front (like the last will's). With
  // `wait`, then waits up to 5 s for the broker's acknowledgement. Errors
  // as Publish.
  util::Status PublishRetained(const std::string& topic, std::string payload, bool wait = false);
  // The topics under `filter` (a plain MQTT topic filter: no global prefix
  // put in front) that hold a retained message on the broker: subscribes,
  // takes the topics of the messages with a payload that arrive until none
  // has come for `quiet` (or `limit` has passed since subscribing), then
  // unsubscribes. The subscription is at QoS 0, so that a broker's queue
  // for QoS 1 messages does not cut the reading short. Those messages go
  // to no channel meanwhile. Topics longer than kMaxRetainedTopicBytes are
  // not kept (one warning per transport), so a reading's memory stays
  // bounded. One reading at a time. Errors: the subscription's, "stopped"
  // when `stop` is requested, "a reading of retained topics is already in
  // progress".
  static constexpr size_t kMaxRetainedTopicBytes = 256;
  util::Result<std::vector<std::string>> ReadRetainedTopics(const std::string& filter,
                                                            util::Duration quiet,
                                                            util::Duration limit,
                                                            std::stop_token stop);
  // Hands `on_payload` the payload of every message received on the plain
  // MQTT topic `topic` (no global prefix put in front), on the client's
  // thread (it must not wait), instead of delivering it to the channels;
  // subscribes to it (restored at every connection). The handler is kept
  // until the transport is destroyed. A second handler for the topic
  // replaces the first. Errors: the subscription's (the handler stays,
  // but a topic whose subscription failed is not subscribed again).
  util::Status WatchPlainTopic(const std::string& topic,
                               std::function<void(const std::string& payload)> on_payload);
  // The birth message: published retained now (once started) and again at
  // every later connection, since the last will may have replaced it while
  // the link was down (see Outbox::SetBirth). An empty topic removes it; a
  // topic that cannot be published on is refused (logged).
  void SetBirthMessage(const std::string& topic, const std::string& payload);
  // QoS 1 publishes waiting to be handed to the client.
  size_t PendingPublishes() const;
  // Publishes dropped so far: from the outage buffer, and those the broker
  // closed the connection for.
  uint64_t DroppedPublishes() const;

  // TLS from the files in `folder` (see TlsSetup.h). Takes effect at the
  // next connection.
  util::Status ConfigureTls(const std::string& key_file, const std::string& cert_file,
                            const std::string& folder, bool is_aws);
  void SetGlobalTopicPrefix(const std::string& prefix);
  void SetCertDir(const std::string& folder);
  void SetStartFailRetryCount(int count);
  void SetReceiveChTimeout(int seconds);

 private:
  util::Status PublishRaw(const std::string& topic, const VelmMessage& msg, bool wait,
                          std::stop_token stop = {});
  util::Status PublishChecked(const std::string& topic, std::string payload, bool wait,
                              bool retained, std::stop_token stop = {});
  // Takes a received message for the reading of retained topics in
  // progress, if it falls under its filter.
  bool TakeForReading(const std::string& topic, const std::string& payload);

  // (No member initialisers: clang takes a nested class with them as not
  // default-constructible inside its enclosing class.)
  struct RetainedReading {
    std::string filter;
    std::set<std::string> topics;  // those holding a payload
    uint64_t arrivals;
    util::Duration last_arrival;
    uint64_t too_long = 0;  // topics not kept
  };

  // Destroyed outbox first: it publishes through the connection, which
  // hands received messages to the dispatcher.
  std::unique_ptr<InboundDispatcher> dispatcher_;
  std::unique_ptr<MqttConnection> connection_;
  std::unique_ptr<Outbox> outbox_;
  util::Clock* const clock_;
  util::Mutex reading_mu_;
  util::CondVar reading_cv_;
  std::optional<RetainedReading> reading_ GUARDED_BY(reading_mu_);
  // Whether reading_ holds one: read on every received message.
  std::atomic<bool> reading_active_{false};
  // The watched plain topics with their handlers (WatchPlainTopic), and
  // whether there is any: read on every received message.
  util::Mutex watch_mu_;
  std::map<std::string, std::function<void(const std::string&)>> watched_ GUARDED_BY(watch_mu_);
  std::atomic<bool> watching_{false};
  // Hands a received message to its topic's handler, if it is watched.
  bool TakeWatched(const std::string& topic, const std::string& payload);
  // Whether a reading has warned of topics too long to keep.
  std::atomic<bool> warned_long_topics_{false};
};

// The broker's reason, in words ("not authorized"), when `st` is its
// refusal of a publish or a subscription: "<operation> refused by the
// broker: <reason> (reason code N)". Under MQTT 3.1.1 only a subscription
// can be refused ("failure"); nothing otherwise.
std::optional<std::string> BrokerRefusal(const util::Status& st);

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
