#include "velmkit/MqttTransport.h"

#include <utility>

#include "log/Logger.h"
#include "velmkit/InboundDispatcher.h"
#include "velmkit/MqttConnection.h"
#include "velmkit/Outbox.h"
#include "velmkit/RouteUtils.h"
#include "velmkit/TopicCheck.h"

namespace waryfox::velmkit {
namespace {

log::Logger& Log() { return log::Logger::Library(); }

}  // namespace

MqttTransport::MqttTransport(const std::string& server_uri, const std::string& client_id,
                             const std::string& username, const std::string& password,
                             bool clean_session, uint8_t sub_qos, uint8_t pub_qos,
                             const MqttTransportOptions& options)
    : dispatcher_(std::make_unique<InboundDispatcher>(options)), clock_(options.clock) {
  MqttConnection::Events events;
  InboundDispatcher* dispatcher = dispatcher_.get();
  events.on_message = [this, dispatcher](std::string topic, std::string payload) {
    if (reading_active_.load(std::memory_order_acquire) && TakeForReading(topic, payload)) return;
    if (watching_.load(std::memory_order_acquire) && TakeWatched(topic, payload)) return;
    dispatcher->Enqueue(std::move(topic), std::move(payload));
  };
  // Callbacks come only with a connection, after construction (Start) and
  // before destruction (Close).
  events.on_connection_change = [this] { outbox_->Wake(); };
  events.on_delivered = [this] { outbox_->Delivered(); };
  connection_ =
      std::make_unique<MqttConnection>(server_uri, client_id, username, password, clean_session,
                                       sub_qos, pub_qos, options, std::move(events));
  outbox_ = std::make_unique<Outbox>(connection_.get(), pub_qos, clean_session, options);
}

MqttTransport::~MqttTransport() {
  // No callback runs from here on, and the client is disconnected.
  connection_->Close();
  outbox_.reset();
  connection_.reset();
  dispatcher_.reset();
}

util::Status MqttTransport::Start() {
  util::Status st = connection_->Connect();
  if (st.ok()) outbox_->Open();
  return st;
}

void MqttTransport::Stop() {
  if (!connection_->create_status().ok()) return;
  connection_->Disconnect(outbox_->Close());
}

bool MqttTransport::IsConnected() const { return connection_->IsConnected(); }

// -------------------------------------------------------------- subscribing

util::Status MqttTransport::Subscribe(const std::string& topic) { return SubscribeAs("", topic); }

util::Status MqttTransport::Unsubscribe(const std::string& topic) {
  return UnsubscribeAs("", topic);
}

util::Status MqttTransport::SubscribeAs(const std::string& user, const std::string& topic) {
  return connection_->SubscribeAs(user, topic);
}

util::Status MqttTransport::UnsubscribeAs(const std::string& user, const std::string& topic) {
  return connection_->UnsubscribeAs(user, topic);
}

void MqttTransport::UnsubscribeAll() { connection_->UnsubscribeAll(); }

std::map<std::string, int> MqttTransport::Subscriptions() const {
  return connection_->Subscriptions();
}

// --------------------------------------------------------------- publishing

util::Status MqttTransport::PublishRaw(const std::string& topic, const VelmMessage& msg, bool wait,
                                       std::stop_token stop) {
  auto payload = msg.SerializeToJson();
  if (!payload.ok()) return payload.status();
  return PublishChecked(topic, std::move(*payload), wait, /*retained=*/false, stop);
}

util::Status MqttTransport::PublishChecked(const std::string& topic, std::string payload, bool wait,
                                           bool retained, std::stop_token stop) {
  if (util::Status bad = CheckPublishTopic(topic); !bad.ok()) {
    const std::string printed = PrintableTopic(topic);
    Log().Errorf("<MqttAd> Refused to publish on %s: %s", printed.c_str(), bad.message().c_str());
    return util::Status::Wrap("cannot publish on topic " + printed, bad);
  }
  if (Log().Enabled(log::Level::kTrace)) {
    Log().Log(log::Level::kTrace, "<MqttAd> Publishing msg to topic:" + topic);
  }
  if (!connection_->create_status().ok()) return connection_->create_status();
  return outbox_->Publish(topic, std::move(payload), wait, retained, stop);
}

std::string MqttTransport::TopicOf(const Address& address) const {
  Address a = address;
  return AddGlobalPrefixToTopic(connection_->Prefix(), a.Serialize());
}

util::Status MqttTransport::PublishAcknowledged(const std::string& topic, std::string payload,
                                                std::function<void()> acknowledged) {
  if (util::Status bad = CheckPublishTopic(topic); !bad.ok()) {
    return util::Status::Wrap("cannot publish on topic " + PrintableTopic(topic), bad);
  }
  if (!connection_->create_status().ok()) return connection_->create_status();
  return outbox_->PublishAcknowledged(topic, std::move(payload), std::move(acknowledged));
}

util::Status MqttTransport::PublishRetained(const std::string& topic, std::string payload,
                                            bool wait) {
  return PublishChecked(topic, std::move(payload), wait, /*retained=*/true);
}

bool MqttTransport::TakeForReading(const std::string& topic, const std::string& payload) {
  util::MutexLock lock(&reading_mu_);
  if (!reading_ || !utils::RouteIncludesTopic(reading_->filter, topic)) return false;
  // An empty payload is a clearing (ours, or one already on its way).
  if (topic.size() > kMaxRetainedTopicBytes) {
    reading_->too_long++;
  } else if (payload.empty()) {
    reading_->topics.erase(topic);
  } else {
    reading_->topics.insert(topic);
  }
  reading_->arrivals++;
  reading_->last_arrival = clock_->Monotonic();
  reading_cv_.SignalAll();
  return true;
}

util::Result<std::vector<std::string>> MqttTransport::ReadRetainedTopics(const std::string& filter,
                                                                         util::Duration quiet,
                                                                         util::Duration limit,
                                                                         std::stop_token stop) {
  static const std::string kReader = "retained topics";
  {
    util::MutexLock lock(&reading_mu_);
    if (reading_) {
      return util::Status::Error("a reading of retained topics is already in progress");
    }
    reading_.emplace(RetainedReading{filter, {}, 0, util::Duration{}});
    reading_active_.store(true, std::memory_order_release);
  }
  // At QoS 0: a broker sends the retained messages of a new subscription
  // all at once, and at QoS 1 keeps only as many as its queue for the
  // client holds (mosquitto: 20 in flight and 1,000 queued), dropping the
  // rest; QoS 0 messages it hands straight to the connection.
  util::Status st = connection_->SubscribeFull(kReader, filter, /*qos=*/0);
  if (st.ok()) {
    util::MutexLock lock(&reading_mu_);
    const util::Duration subscribed = clock_->Monotonic();
    const util::Duration end = subscribed + limit;
    while (true) {
      const util::Duration until =
          std::min(end, std::max(subscribed, reading_->last_arrival) + quiet);
      if (clock_->Monotonic() >= until) break;
      const uint64_t seen = reading_->arrivals;
      (void)clock_->WaitUntil(reading_cv_, &reading_mu_, until, stop, [&] {
        reading_mu_.AssertHeld();
        return reading_->arrivals != seen;
      });
      if (stop.stop_requested()) {
        st = util::Status::Error("stopped");
        break;
      }
    }
  }
  // Unsubscribed before the reading ends: nothing of it reaches a channel.
  if (util::Status un = connection_->UnsubscribeFull(kReader, filter); !un.ok() && st.ok()) {
    Log().Warnf("<MqttAd> Could not unsubscribe from %s: %s", PrintableTopic(filter).c_str(),
                un.message().c_str());
  }
  util::MutexLock lock(&reading_mu_);
  std::vector<std::string> topics(reading_->topics.begin(), reading_->topics.end());
  if (reading_->too_long > 0 && !warned_long_topics_.exchange(true)) {
    Log().Warnf("<MqttAd> Skipped %llu retained topics under %s longer than %zu bytes",
                static_cast<unsigned long long>(reading_->too_long), PrintableTopic(filter).c_str(),
                kMaxRetainedTopicBytes);
  }
  reading_.reset();
  reading_active_.store(false, std::memory_order_release);
  if (!st.ok()) return st;
  return topics;
}

util::Status MqttTransport::WatchPlainTopic(
    const std::string& topic, std::function<void(const std::string& payload)> on_payload) {
  static const std::string kWatcher = "plain topics";
  {
    util::MutexLock lock(&watch_mu_);
    watched_[topic] = std::move(on_payload);
    watching_.store(true, std::memory_order_release);
  }
  return connection_->SubscribeFull(kWatcher, topic);
}

bool MqttTransport::TakeWatched(const std::string& topic, const std::string& payload) {
  std::function<void(const std::string&)> handler;
  {
    util::MutexLock lock(&watch_mu_);
    auto it = watched_.find(topic);
    if (it == watched_.end()) return false;
    handler = it->second;
  }
  try {
    handler(payload);
  } catch (const std::exception& e) {
    Log().Errorf("<MqttAd> Handler of %s failed: %s", PrintableTopic(topic).c_str(), e.what());
  }
  return true;
}

void MqttTransport::SetBirthMessage(const std::string& topic, const std::string& payload) {
  if (!topic.empty()) {
    if (util::Status bad = CheckPublishTopic(topic); !bad.ok()) {
      Log().Errorf("<MqttAd> Refused to publish on %s: %s", PrintableTopic(topic).c_str(),
                   bad.message().c_str());
      return;
    }
  }
  outbox_->SetBirth(topic, payload);
}

util::Status MqttTransport::Publish(const Address& address, const VelmMessage& msg) {
  Address a = address;
  return PublishRaw(AddGlobalPrefixToTopic(connection_->Prefix(), a.Serialize()), msg, false);
}

util::Status MqttTransport::PublishSync(const Address& address, const VelmMessage& msg,
                                        std::stop_token stop) {
  Address a = address;
  return PublishRaw(AddGlobalPrefixToTopic(connection_->Prefix(), a.Serialize()), msg, true, stop);
}

util::Status MqttTransport::PublishToTopic(const std::string& topic, const VelmMessage& msg) {
  return PublishRaw(AddGlobalPrefixToTopic(connection_->Prefix(), topic), msg, false);
}

util::Status MqttTransport::PublishToTopicSync(const std::string& topic, const VelmMessage& msg,
                                               std::stop_token stop) {
  return PublishRaw(AddGlobalPrefixToTopic(connection_->Prefix(), topic), msg, true, stop);
}

size_t MqttTransport::PendingPublishes() const { return outbox_->Pending(); }

uint64_t MqttTransport::DroppedPublishes() const { return outbox_->Dropped(); }

// ------------------------------------------------------------ channels

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
  dispatcher_->RegisterChannel(name, std::move(ch));
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name,
                                              std::shared_ptr<MessageCh> ch,
                                              const VelmFilter& filter) {
  dispatcher_->RegisterChannelWithFilter(name, std::move(ch), filter);
}

void MqttTransport::RegisterChannelWithFilterFunc(const std::string& name,
                                                  std::shared_ptr<MessageCh> ch,
                                                  FilterFunc filter) {
  dispatcher_->RegisterChannelWithFilterFunc(name, std::move(ch), std::move(filter));
}

void MqttTransport::UnregisterChannel(const std::string& name) {
  dispatcher_->UnregisterChannel(name);
}

std::vector<std::string> MqttTransport::ChannelNames() const { return dispatcher_->ChannelNames(); }

void MqttTransport::SetMessageHandler(MessageHandler handler) {
  dispatcher_->SetMessageHandler(std::move(handler));
}

uint64_t MqttTransport::DroppedMessages() const { return dispatcher_->Dropped(); }

uint64_t MqttTransport::ReceivedMessages() const { return dispatcher_->Received(); }

uint64_t MqttTransport::Connections() const { return connection_->Established(); }

uint64_t MqttTransport::Reconnects() const {
  uint64_t made = connection_->Established();
  return made > 0 ? made - 1 : 0;
}

// ------------------------------------------------------------ settings

util::Status MqttTransport::ConfigureTls(const std::string& key_file, const std::string& cert_file,
                                         const std::string& folder, bool is_aws) {
  return connection_->ConfigureTls(key_file, cert_file, folder, is_aws);
}

void MqttTransport::SetGlobalTopicPrefix(const std::string& prefix) {
  connection_->SetGlobalTopicPrefix(prefix);
  dispatcher_->SetPrefixed(!prefix.empty());
}

void MqttTransport::SetCertDir(const std::string& folder) { connection_->SetCertDir(folder); }

void MqttTransport::SetStartFailRetryCount(int count) {
  connection_->SetStartFailRetryCount(count);
}

void MqttTransport::SetReceiveChTimeout(int seconds) { dispatcher_->SetReceiveChTimeout(seconds); }

// ------------------------------------------------------------ construction

std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& server_uri,
                                                const std::string& client_id,
                                                const std::string& username,
                                                const std::string& password, bool clean_session,
                                                uint8_t sub_qos, uint8_t pub_qos,
                                                const MqttTransportOptions& options) {
  return std::make_shared<MqttTransport>(server_uri, client_id, username, password, clean_session,
                                         sub_qos, pub_qos, options);
}

std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(const MqttConnectionConfigs& c,
                                                           const MqttTransportOptions& options) {
  auto t = NewMqttTransport(c.ServerURI, c.ClientID, c.Username, c.Password, c.CleanSession,
                            c.SubQos, c.PubQos, options);
  t->SetGlobalTopicPrefix(c.GlobalTopicPrefix);
  t->SetCertDir(c.CertDir);
  t->SetStartFailRetryCount(c.StartFailRetryCount == 0 ? 10 : c.StartFailRetryCount);
  t->SetReceiveChTimeout(c.ReceiveChTimeout == 0 ? 10 : c.ReceiveChTimeout);
  if (!c.PrivateKeyFileName.empty() && !c.CertFileName.empty()) {
    auto st = t->ConfigureTls(c.PrivateKeyFileName, c.CertFileName, c.CertDir, c.IsAws);
    if (!st.ok()) Log().Errorf("Certificate loading error :%s", st.message().c_str());
  }
  return t;
}

std::optional<std::string> BrokerRefusal(const util::Status& st) {
  const std::string& m = st.message();
  const size_t at = m.find(kRefusedByTheBroker);
  if (at == std::string::npos) return std::nullopt;
  std::string reason = m.substr(at + std::string_view(kRefusedByTheBroker).size());
  return reason.substr(0, reason.find(" (reason code "));
}

}  // namespace waryfox::velmkit
