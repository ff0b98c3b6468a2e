// MqttTransport: the service's one connection to the hub's MQTT broker, on
// the Eclipse Paho C++ client. It connects with bounded retries, records its
// subscriptions and restores them in one request after every reconnection
// (the session is clean), publishes envelopes at the publish QoS, and fans
// every received message out to named channels, each optionally guarded by
// a filter. Everything above the transport receives bus traffic only through
// channels registered here.
//
// Thread-safety: every public operation may be called from any thread.
// Delivery runs on the client library's single callback thread, one message
// at a time, holding the channel registry lock for the whole delivery (at
// most ReceiveChTimeout per interested channel); so once UnregisterChannel
// returns, nothing is or will be delivered to that channel. Subscribe and
// Unsubscribe run one at a time. Publishing takes no lock. A filter function
// or message handler runs on the callback thread: it must not register
// channels or wait on the bus.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
  // Clock of the waits between connection attempts of Start.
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
};

class MqttTransport {
 public:
  // Use NewMqttTransport / NewMqttTransportFromConfigs.
  MqttTransport(const std::string& serverURI, const std::string& clientID,
                const std::string& username, const std::string& password, bool cleanSession,
                uint8_t subQos, uint8_t pubQos, const MqttTransportOptions& options);
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects, making up to StartFailRetryCount-1 attempts (at least one)
  // with waits of 1, 4, 9, ... seconds between them; the last attempt's
  // error is returned.
  util::Status Start();
  // Disconnects, allowing the quiesce time for work in progress. Also ends
  // the client's own reconnection. Safe when not connected.
  void Stop();
  bool IsConnected() const;

  // Subscribes at the subscription QoS (the global prefix put in front) and
  // records the topic; the empty topic does nothing. Errors: the client's,
  // "subscribe timed out", or a refusal by the broker.
  util::Status Subscribe(const std::string& topic);
  util::Status Unsubscribe(const std::string& topic);
  // Unsubscribes every recorded topic, ignoring errors.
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

  // Publishes the envelope at the publish QoS on the address's topic,
  // without waiting for the broker. Errors: encoding, not connected, the
  // client's buffer full.
  util::Status Publish(const Address& address, const VelmMessage& msg);
  util::Status PublishToTopic(const std::string& topic, const VelmMessage& msg);
  // As Publish, then waits up to 5 s for the broker's acknowledgement.
  util::Status PublishSync(const Address& address, const VelmMessage& msg);

  // TLS from the files in `folder`: root-ca-1.pem (required), root-ca-2.pem
  // and root-ca-3.pem (optional) as trusted authorities, the client
  // certificate and key. Takes effect at the next connection.
  util::Status ConfigureTls(const std::string& keyFile, const std::string& certFile,
                            const std::string& folder, bool isAws);
  void SetGlobalTopicPrefix(const std::string& prefix);
  void SetCertDir(const std::string& folder);
  void SetStartFailRetryCount(int count);
  void SetReceiveChTimeout(int seconds);

 private:
  struct Channel {
    std::shared_ptr<MessageCh> ch;
    std::optional<VelmFilter> filter;
    FilterFunc filterFunc;
  };

  util::Status ConnectOnce();
  util::Status SubscribeLocked(const std::string& fullTopic) REQUIRES(subMutex_);
  util::Status UnsubscribeFull(const std::string& fullTopic);
  util::Status PublishRaw(const std::string& topic, const VelmMessage& msg, bool wait);
  std::string Prefix() const;

  // Client callbacks (library thread).
  void onConnect();
  void onConnectionLost(const std::string& cause);
  void onMessage(const std::shared_ptr<const mqtt::message>& msg);
  void Deliver(const std::string& rawTopic, const std::string& payload);
  bool isChannelInterested(const std::string& name, const Channel& ch, const std::string& topic,
                           const Address& addr, const VelmMessage& env) REQUIRES(channelRegMux_);
  void ResubscribeLoop(std::stop_token stop);
  bool EnterCallback();
  void LeaveCallback();
  // Waits on the raw mutexes (condition variables); lock state is local.
  void WaitForCallbacks() NO_THREAD_SAFETY_ANALYSIS;
  bool TakeResubRequest(std::stop_token stop) NO_THREAD_SAFETY_ANALYSIS;

  const MqttTransportOptions options_;
  std::unique_ptr<mqtt::async_client> client_;
  util::Status createStatus_;  // why client_ could not be made
  uint8_t subQos_;
  uint8_t pubQos_;

  mutable util::Mutex optsMu_;
  std::unique_ptr<mqtt::connect_options> mqttOptions_ GUARDED_BY(optsMu_);
  std::string globalTopicPrefix_ GUARDED_BY(optsMu_);
  std::string certDir_ GUARDED_BY(optsMu_);
  std::string trustFile_ GUARDED_BY(optsMu_);  // the concatenated CA files
  std::atomic<int> startFailRetryCount_{10};
  std::atomic<int> receiveChTimeout_{10};
  const util::Duration syncPublishTimeout_ = std::chrono::seconds(5);

  mutable util::Mutex subMutex_;
  std::map<std::string, int> subs_ GUARDED_BY(subMutex_);

  mutable util::Mutex channelRegMux_;
  std::map<std::string, Channel> channels_ GUARDED_BY(channelRegMux_);
  MessageHandler msgHandler_ GUARDED_BY(channelRegMux_);

  // Re-subscription after each connection runs on its own task: the
  // callback thread must never wait on a token.
  util::Mutex resubMu_;
  std::condition_variable_any resubCv_;
  bool resubPending_ GUARDED_BY(resubMu_) = false;

  // Callbacks in flight; the destructor waits for them after closing.
  util::Mutex cbMu_;
  std::condition_variable_any cbCv_;
  bool closing_ GUARDED_BY(cbMu_) = false;
  int activeCallbacks_ GUARDED_BY(cbMu_) = 0;
  std::stop_source deliveryStop_;

  std::jthread resubThread_;  // last: joined first
};

// The transport of the service: options of the client set as the service
// needs them, not connected until Start.
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI,
                                                const std::string& clientID,
                                                const std::string& username,
                                                const std::string& password, bool cleanSession,
                                                uint8_t subQos, uint8_t pubQos,
                                                const MqttTransportOptions& options = {});
// A transport from a settings record; runs ConfigureTls when both the key
// and the certificate file names are given (a failure is logged and the
// transport goes on without TLS).
std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(
    const MqttConnectionConfigs& configs, const MqttTransportOptions& options = {});

}  // namespace waryfox::velmkit
