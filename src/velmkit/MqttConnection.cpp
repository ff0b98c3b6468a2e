#include "velmkit/MqttConnection.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "log/Logger.h"
#include "util/Time.h"
#include "velmkit/Address.h"
#include "velmkit/TlsSetup.h"
#include "velmkit/TopicCheck.h"

namespace waryfox::velmkit {
namespace {

log::Logger& Log() { return log::Logger::Library(); }

constexpr int kSubAckFailure = 0x80;

// A refusal by the broker, the reason in words as MQTT names it ("not
// authorized"); see BrokerRefusal (MqttTransport.h) for the form.
util::Status Refused(const char* what, int code) {
  std::string reason;
  if (const char* text = ::MQTTReasonCode_toString(static_cast<MQTTReasonCodes>(code))) {
    reason = text;
  }
  if (reason.empty() || code == kSubAckFailure) reason = "failure";
  reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return util::Status::Error(std::string(what) + " " + kRefusedByTheBroker + reason +
                             " (reason code " + std::to_string(code) + ")");
}

util::Status Refused(int code) { return Refused("subscription", code); }

// `what` names the operation ("publish", "subscription") for a refusal.
util::Status FromException(const std::exception& e, const char* what = "subscription") {
  if (auto* me = dynamic_cast<const mqtt::exception*>(&e); me != nullptr) {
    // Some library versions fail the token on a SUBACK failure code; under
    // MQTT 5 a refusal fails it with the reason code.
    if (me->get_return_code() == kSubAckFailure) return Refused(what, kSubAckFailure);
    const int reason = me->get_reason_code();
    if (reason >= kSubAckFailure && reason <= 0xff) return Refused(what, reason);
  }
  return util::Status::Error(e.what());
}

template <typename D>
std::chrono::milliseconds Millis(D d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// The broker's refusal of a subscription in a SUBACK that the library
// reports as a success (0x80, or any MQTT 5 failure code).
util::Status CheckSubAck(const mqtt::token& tok) {
  const mqtt::subscribe_response rsp = tok.get_subscribe_response();
  for (auto rc : rsp.get_reason_codes()) {
    if (static_cast<int>(rc) >= kSubAckFailure) return Refused(static_cast<int>(rc));
  }
  return util::Status::OK();
}

// The broker's reason for refusing a login (an MQTT 3.1.1 CONNACK return
// code, or the MQTT 5 reason code of the same meaning, as the library
// reports it), or nothing for other failures.
std::optional<std::string> LoginRefusal(int code) {
  switch (code) {
    case 1:
    case 0x84:  // unsupported protocol version
      return "unacceptable protocol version";
    case 2:
    case 0x85:  // client identifier not valid
      return "client identifier rejected";
    case 3:
    case 0x88:  // server unavailable
    case 0x89:  // server busy
      return "server unavailable";
    case 4:
    case 0x86:  // bad user name or password
      return "bad user name or password";
    case 5:
    case 0x87:  // not authorized
    case 0x8a:  // banned
      return "not authorized (bad user name or password, or the account may not connect)";
    default:
      return std::nullopt;
  }
}

// Whether a failed MQTT 5 attempt may mean the broker speaks an older
// version: a 3.1.1 broker answers "unacceptable protocol version", and
// some (RabbitMQ's MQTT plugin) just close the connection, which the
// library reports as a plain failure (as it does a broker that is not
// there: the attempt with 3.1.1 then fails the same way).
bool OlderBroker(const mqtt::exception& e) {
  const int rc = e.get_return_code();
  const int reason = e.get_reason_code();
  return rc == 1 || reason == 1 || reason == 0x84 || rc == MQTTASYNC_FAILURE;
}

util::Status RefusedLogin(const std::string& reason) {
  return util::Status::Error("the broker refused the login: " + reason);
}

// A publish handed to the client: its delivery token.
class TokenDelivery : public Delivery {
 public:
  explicit TokenDelivery(std::shared_ptr<mqtt::delivery_token> token) : token_(std::move(token)) {}

  // The token's state is read under its lock: its plain accessors read what
  // the library's thread writes with no ordering, and on a weakly ordered
  // processor a finished publish could show its initial, successful return
  // code rather than its failure.
  bool IsComplete() const override {
    try {
      return token_->try_wait();
    } catch (const mqtt::exception&) {
      return true;  // finished, and failed
    }
  }
  bool IsAcknowledged() const override {
    try {
      return token_->try_wait();
    } catch (const mqtt::exception&) {
      return false;
    }
  }
  util::Status Wait(util::Duration timeout) override {
    try {
      if (!token_->wait_for(Millis(timeout))) return util::Status::Error("publish timed out");
    } catch (const std::exception& e) {
      return FromException(e, "publish");
    }
    return util::Status::OK();
  }

 private:
  const std::shared_ptr<mqtt::delivery_token> token_;
};

}  // namespace

// The library calls a token's listener once the token is complete (its
// outcome readable), on the library's thread.
class MqttConnection::DeliveryListener : public mqtt::iaction_listener {
 public:
  explicit DeliveryListener(MqttConnection* connection) : connection_(connection) {}
  void on_success(const mqtt::token&) override { connection_->OnDelivered(); }
  void on_failure(const mqtt::token&) override { connection_->OnDelivered(); }

 private:
  MqttConnection* const connection_;
};

MqttConnection::MqttConnection(const std::string& server_uri, const std::string& client_id,
                               const std::string& username, const std::string& password,
                               bool clean_session, uint8_t sub_qos, uint8_t pub_qos,
                               const MqttTransportOptions& options, Events events)
    : options_(options),
      events_(std::move(events)),
      delivery_listener_(std::make_unique<DeliveryListener>(this)),
      sub_qos_(sub_qos),
      pub_qos_(pub_qos) {
  auto opts = std::make_unique<mqtt::connect_options>();
  const int version = options_.prefer_mqtt5 ? MQTTVERSION_5 : MQTTVERSION_3_1_1;
  opts->set_mqtt_version(version);
  opts->set_keep_alive_interval(
      std::chrono::duration_cast<std::chrono::seconds>(options_.keep_alive));
  opts->set_connect_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(options_.connect_timeout));
  if (version == MQTTVERSION_5) {
    // No session expiry is asked for: the session ends with the connection.
    opts->set_clean_start(clean_session);
  } else {
    opts->set_clean_session(clean_session);
  }
  opts->set_automatic_reconnect(options_.min_reconnect_interval, options_.max_reconnect_interval);
  util::Status bad_will;
  if (!options_.will_topic.empty()) {
    bad_will = CheckPublishTopic(options_.will_topic);
    if (bad_will.ok()) {
      opts->set_will(mqtt::will_options(options_.will_topic, options_.will_payload, /*qos=*/1,
                                        /*retained=*/true));
    }
  }
  // MQTT 3.1.1 allows a password only together with a user name.
  if (!username.empty()) {
    opts->set_user_name(username);
    if (!password.empty()) opts->set_password(password);
  }
  {
    util::MutexLock lock(&opts_mu_);
    mqtt_options_ = std::move(opts);
  }
  if (!bad_will.ok()) {
    // The broker would refuse every connection with that will.
    create_status_ = util::Status::Wrap(
        "cannot set the last will on " + PrintableTopic(options_.will_topic), bad_will);
    Log().Errorf("<MqttAd> %s", create_status_.message().c_str());
  } else {
    try {
      // No persistence: the session is clean and QoS 1 messages in flight at
      // a crash are not replayed.
      client_ = std::make_unique<mqtt::async_client>(server_uri, client_id,
                                                     mqtt::create_options(version));
      // Every handler is in place before the first connection.
      client_->set_message_callback([this](mqtt::const_message_ptr m) { OnMessage(m); });
      client_->set_connected_handler([this](const std::string&) { OnConnect(); });
      client_->set_connection_lost_handler(
          [this](const std::string& cause) { OnConnectionLost(cause); });
    } catch (const std::exception& e) {
      client_.reset();
      create_status_ = util::Status::Wrap("cannot create MQTT client", FromException(e));
      Log().Errorf("<MqttAd> %s", create_status_.message().c_str());
    }
  }
  resub_thread_ = std::jthread([this](std::stop_token stop) { ResubscribeLoop(stop); });
}

MqttConnection::~MqttConnection() {
  Close();
  client_.reset();
}

void MqttConnection::Close() {
  {
    util::MutexLock lock(&cb_mu_);
    if (closing_) return;
    closing_ = true;
    while (active_callbacks_ != 0) cb_cv_.Wait(&cb_mu_);
  }
  resub_thread_.request_stop();
  if (client_) {
    // Also fails a re-subscription still waiting for the broker.
    try {
      client_->disconnect(0)->wait_for(Millis(options_.stop_quiesce) + std::chrono::seconds(5));
    } catch (const std::exception&) {
      // Not connected: nothing to close.
    }
  }
  if (resub_thread_.joinable()) resub_thread_.join();
}

// ---------------------------------------------------------------- callbacks

bool MqttConnection::EnterCallback() {
  util::MutexLock lock(&cb_mu_);
  if (closing_) return false;
  active_callbacks_++;
  return true;
}

void MqttConnection::LeaveCallback() {
  util::MutexLock lock(&cb_mu_);
  active_callbacks_--;
  cb_cv_.SignalAll();
}

void MqttConnection::Notify(bool connected) {
  {
    util::MutexLock lock(&resub_mu_);
    if (connected) {
      connections_++;
      established_.fetch_add(1, std::memory_order_relaxed);
    }
    resub_wake_.request_stop();
  }
  resub_cv_.SignalAll();
  if (events_.on_connection_change) events_.on_connection_change();
}

void MqttConnection::OnConnect() {
  if (!EnterCallback()) return;
  const int64_t lost_at = lost_at_ns_.load();
  if (established_.load(std::memory_order_relaxed) > 0 && lost_at != 0) {
    const util::Duration away = options_.clock->Monotonic() - std::chrono::nanoseconds(lost_at);
    Log().Infof(
        "<MqttAd> Connection established with MQTT broker . Back after %s off the bus",
        util::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(away)).c_str());
  } else {
    Log().Infof("<MqttAd> Connection established with MQTT broker .");
  }
  login_refusal_logged_ = false;  // a later refusal starts a new outage
  Notify(true);
  LeaveCallback();
}

void MqttConnection::OnConnectionLost(const std::string& cause) {
  if (!EnterCallback()) return;
  Log().Errorf("<MqttAd> Connection lost with MQTT broker . Error : %s",
               cause.empty() ? "closed by the broker or the network" : cause.c_str());
  lost_at_ns_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.clock->Monotonic()).count();
  session_++;
  Notify(false);
  LeaveCallback();
}

void MqttConnection::OnMessage(const std::shared_ptr<const mqtt::message>& raw) {
  if (!raw || !EnterCallback()) return;
  // Never waits and never throws into the library: the library's thread
  // also reads the socket, answers keep-alives and gates publishing.
  try {
    if (events_.on_message) events_.on_message(raw->get_topic(), raw->get_payload_str());
  } catch (const std::exception& e) {
    Log().Errorf("<MqttAd> onMessage CRASHED with error :%s", e.what());
  }
  LeaveCallback();
}

void MqttConnection::OnDelivered() {
  if (!EnterCallback()) return;
  if (events_.on_delivered) events_.on_delivered();
  LeaveCallback();
}

// ---------------------------------------------------------------- connecting

util::Status MqttConnection::ConnectOnce() {
  if (!client_) return create_status_;
  mqtt::connect_options opts;
  {
    util::MutexLock lock(&opts_mu_);
    opts = *mqtt_options_;
  }
  try {
    if (client_->is_connected()) return util::Status::OK();
    // The library bounds the attempt by its connect time-out; allow a little
    // more for the outcome to arrive.
    const auto bound = Millis(options_.connect_timeout) + std::chrono::seconds(5);
    try {
      if (!client_->connect(opts)->wait_for(bound)) return util::Status::Error("connect timed out");
      return util::Status::OK();
    } catch (const mqtt::exception& e) {
      if (opts.get_mqtt_version() != MQTTVERSION_5 || !OlderBroker(e)) throw;
    }
    // Perhaps the broker speaks only 3.1.1: once it takes that, every later
    // connection uses it.
    const bool clean = opts.is_clean_start();
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(clean);
    if (!client_->connect(opts)->wait_for(bound)) return util::Status::Error("connect timed out");
    Log().Infof("<MqttAd> The broker does not take MQTT 5; connected with MQTT 3.1.1");
    {
      util::MutexLock lock(&opts_mu_);
      mqtt_options_->set_mqtt_version(MQTTVERSION_3_1_1);
      mqtt_options_->set_clean_session(clean);
    }
    return util::Status::OK();
  } catch (const mqtt::exception& e) {
    if (auto reason = LoginRefusal(e.get_return_code())) {
      util::Status st = RefusedLogin(*reason);
      LogLoginRefusal(st);
      return st;
    }
    return FromException(e);
  } catch (const std::exception& e) {
    return FromException(e);
  }
}

void MqttConnection::LogLoginRefusal(const util::Status& st) {
  if (login_refusal_logged_.exchange(true)) return;  // once per outage
  Log().Errorf("<MqttAd> %s", st.message().c_str());
}

util::Status MqttConnection::Connect() {
  Log().Infof("<MqttAd> Connecting to MQTT broker ");
  if (!client_) return create_status_;  // a bad address does not get better
  const int bound = start_fail_retry_count_.load();
  // Attempts are numbered from 1 and made while below the bound; a bound of
  // 1 or less still makes one attempt.
  const int attempts = bound > 1 ? bound - 1 : 1;
  util::Status last;
  for (int n = 1; n <= attempts; n++) {
    last = ConnectOnce();
    if (last.ok()) return last;
    if (n < attempts) {
      Log().Infof("<MqttAd> Connection failed , retrying after %d sec.... ", n * n);
      options_.clock->SleepFor(options_.retry_wait_unit * (n * n));
    }
  }
  return last;
}

void MqttConnection::Disconnect(bool in_progress) {
  if (!client_) return;
  try {
    // Also ends the client's own reconnection when the link is down (the
    // library then reports "not connected", which is fine here). With
    // nothing in progress the library need not be given the quiesce time: it
    // would notice that nothing is pending only at its next turn (up to 1 s).
    const util::Duration quiesce = in_progress ? options_.stop_quiesce : util::Duration::zero();
    client_->disconnect(Millis(quiesce))->wait_for(Millis(quiesce) + std::chrono::seconds(5));
  } catch (const std::exception& e) {
    Log().Debugf("<MqttAd> Disconnect: %s", e.what());
  }
  session_++;  // the broker forgets the subscriptions of a clean session
}

bool MqttConnection::IsConnected() const {
  try {
    return client_ && client_->is_connected();
  } catch (const std::exception&) {
    return false;
  }
}

util::Duration MqttConnection::LostAt() const {
  return std::chrono::nanoseconds(lost_at_ns_.load());
}

// -------------------------------------------------------------- subscribing

std::string MqttConnection::Prefix() const {
  util::MutexLock lock(&opts_mu_);
  return global_topic_prefix_;
}

util::Status MqttConnection::SubscribeAs(const std::string& user, const std::string& topic) {
  if (topic.empty()) return util::Status::OK();
  return SubscribeFull(user, AddGlobalPrefixToTopic(Prefix(), topic));
}

util::Status MqttConnection::UnsubscribeAs(const std::string& user, const std::string& topic) {
  if (topic.empty()) return util::Status::OK();
  return UnsubscribeFull(user, AddGlobalPrefixToTopic(Prefix(), topic));
}

util::Status MqttConnection::SubscribeFull(const std::string& user, const std::string& full,
                                           std::optional<uint8_t> qos) {
  const uint8_t level = qos.value_or(sub_qos_);
  util::MutexLock lock(&sub_mu_);
  Log().Debugf("<MqttAd> Subscribing to topic:%s", full.c_str());
  // Read before asking: should the connection drop meanwhile, the topic
  // counts as subscribed in the older session and is subscribed again.
  const uint64_t session = session_.load();
  util::Status st;
  try {
    if (util::Status bad = CheckTopicFilter(full); !bad.ok()) {
      st = util::Status::Wrap("cannot subscribe to " + PrintableTopic(full), bad);
    } else if (!client_) {
      st = create_status_;
    } else {
      auto tok = client_->subscribe(full, level);
      if (!tok->wait_for(Millis(options_.operation_timeout))) {
        Log().Errorf("<MqttAd> Subscribe operation timed out");
        return util::Status::Error("subscribe timed out");
      }
      st = CheckSubAck(*tok);
    }
  } catch (const std::exception& e) {
    st = FromException(e);
  }
  if (!st.ok()) {
    Log().Errorf("<MqttAd> Can't subscribe. Error :%s", st.message().c_str());
    return st;
  }
  SubEntry& entry = subs_[full];
  entry.qos = level;
  entry.users.insert(user);
  entry.session = session;
  return st;
}

util::Status MqttConnection::UnsubscribeFull(const std::string& user, const std::string& full) {
  util::MutexLock lock(&sub_mu_);
  if (auto it = subs_.find(full); it != subs_.end()) {
    const auto& users = it->second.users;
    const bool others =
        std::any_of(users.begin(), users.end(), [&](const std::string& u) { return u != user; });
    if (others) {
      it->second.users.erase(user);  // the topic stays for the others
      return util::Status::OK();
    }
  }
  Log().Debugf("<MqttAd> Unsubscribing from topic:%s", full.c_str());
  if (util::Status bad = CheckTopicFilter(full); !bad.ok()) {
    return util::Status::Wrap("cannot unsubscribe from " + PrintableTopic(full), bad);
  }
  if (!client_) return create_status_;
  try {
    auto tok = client_->unsubscribe(full);
    if (!tok->wait_for(Millis(options_.operation_timeout))) {
      Log().Errorf("<MqttAd> Unsubscribe operation timed out");
      return util::Status::Error("unsubscribe timed out");
    }
  } catch (const std::exception& e) {
    return FromException(e);
  }
  subs_.erase(full);
  return util::Status::OK();
}

void MqttConnection::UnsubscribeAll() {
  std::vector<std::pair<std::string, std::set<std::string>>> topics;
  {
    util::MutexLock lock(&sub_mu_);
    for (const auto& [t, e] : subs_) topics.emplace_back(t, e.users);
  }
  // Best effort: a topic that cannot be unsubscribed does not keep the others.
  for (const auto& [t, users] : topics) {
    for (const auto& u : users) (void)UnsubscribeFull(u, t);
  }
}

std::map<std::string, int> MqttConnection::Subscriptions() const {
  util::MutexLock lock(&sub_mu_);
  std::map<std::string, int> out;
  for (const auto& [t, e] : subs_) out[t] = e.qos;
  return out;
}

void MqttConnection::ResubscribeLoop(std::stop_token stop) {
  uint64_t handled = 0;
  while (true) {
    {
      util::MutexLock lock(&resub_mu_);
      if (!resub_cv_.Wait(&resub_mu_, stop, [&] {
            resub_mu_.AssertHeld();
            return connections_ != handled;
          })) {
        return;
      }
      handled = connections_;
    }
    // Retried with a growing pause until it succeeds or the connection
    // drops (the next connection then starts over).
    util::Duration pause = options_.resubscribe_retry_min;
    while (true) {
      const uint64_t session = session_.load();
      util::Status st = ResubscribeOnce(session);
      if (st.ok()) break;
      Log().Errorf("Can't subscribe. Error :%s", st.message().c_str());
      if (session_.load() != session || !IsConnected()) break;
      Log().Infof("<MqttAd> Retrying the subscriptions in %s", util::FormatDuration(pause).c_str());
      if (!PauseUnlessWoken(pause, stop)) return;
      if (session_.load() != session) break;
      pause = std::min(pause * 2, options_.resubscribe_retry_max);
    }
  }
}

bool MqttConnection::PauseUnlessWoken(util::Duration pause, std::stop_token stop) {
  std::stop_source wake;
  {
    util::MutexLock lock(&resub_mu_);
    resub_wake_ = wake;
  }
  std::stop_callback link(stop, [wake]() mutable { wake.request_stop(); });
  options_.clock->SleepFor(pause, wake.get_token());
  return !stop.stop_requested();
}

util::Status MqttConnection::ResubscribeOnce(uint64_t session) {
  // Held until the broker has answered, like every other subscription
  // change: an Unsubscribe made meanwhile must not be undone by a request
  // built from an older record. Callbacks never take this lock.
  util::MutexLock lock(&sub_mu_);
  std::vector<std::string> topics;
  mqtt::iasync_client::qos_collection qos;
  for (const auto& [t, e] : subs_) {
    if (e.session == session) continue;  // already subscribed on this connection
    topics.push_back(t);
    qos.push_back(e.qos);
  }
  if (topics.empty() || !client_) return util::Status::OK();
  try {
    auto tok = client_->subscribe(mqtt::string_collection::create(topics), qos);
    if (!tok->wait_for(Millis(options_.operation_timeout))) {
      return util::Status::Error("subscribe timed out");
    }
    const auto codes = tok->get_subscribe_response().get_reason_codes();
    util::Status st;
    for (size_t i = 0; i < topics.size(); i++) {
      const int code = i < codes.size() ? static_cast<int>(codes[i]) : 0;
      if (code >= kSubAckFailure) {
        st = Refused(code);
        continue;
      }
      if (auto it = subs_.find(topics[i]); it != subs_.end()) it->second.session = session;
    }
    return st;
  } catch (const std::exception& e) {
    return FromException(e);
  }
}

// --------------------------------------------------------------- publishing

OutboxLink::SendResult MqttConnection::Send(const std::string& topic, const std::string& payload,
                                            bool retained, std::shared_ptr<Delivery>* delivery,
                                            util::Status* error) {
  if (!client_) {
    *error = create_status_;
    return SendResult::kFailed;
  }
  try {
    // At QoS 1 or 2 the owner hears of the broker's acknowledgement as it
    // comes (nothing polls the deliveries).
    auto tok = pub_qos_ == 0 ? client_->publish(topic, payload.data(), payload.size(), 0, retained)
                             : client_->publish(topic, payload.data(), payload.size(), pub_qos_,
                                                retained, nullptr, *delivery_listener_);
    *delivery = std::make_shared<TokenDelivery>(std::move(tok));
    return SendResult::kSent;
  } catch (const mqtt::exception& e) {
    *error = FromException(e);
    switch (e.get_return_code()) {
      case MQTTASYNC_DISCONNECTED:
        return SendResult::kDisconnected;
      case MQTTASYNC_MAX_MESSAGES_INFLIGHT:
      case MQTTASYNC_NO_MORE_MSGIDS:
      case MQTTASYNC_MAX_BUFFERED_MESSAGES:
      case MQTTASYNC_MAX_BUFFERED:
        return SendResult::kRetryLater;
      default:
        return SendResult::kFailed;
    }
  } catch (const std::exception& e) {
    *error = FromException(e);
    return SendResult::kFailed;
  }
}

// ------------------------------------------------------------ settings

util::Status MqttConnection::ConfigureTls(const std::string& key_file, const std::string& cert_file,
                                          const std::string& folder, bool is_aws) {
  {
    util::MutexLock lock(&opts_mu_);
    cert_dir_ = folder;
  }
  auto tls = LoadTlsSettings(key_file, cert_file, folder, is_aws);
  if (!tls.ok()) return tls.status();
  util::MutexLock lock(&opts_mu_);
  trust_file_ = std::make_unique<TrustFile>(std::move(tls->trust_file));
  mqtt_options_->set_ssl(std::move(tls->ssl));
  return util::Status::OK();
}

void MqttConnection::SetGlobalTopicPrefix(const std::string& prefix) {
  util::MutexLock lock(&opts_mu_);
  global_topic_prefix_ = prefix;
}

void MqttConnection::SetCertDir(const std::string& folder) {
  util::MutexLock lock(&opts_mu_);
  cert_dir_ = folder;
}

}  // namespace waryfox::velmkit

#if defined(__SANITIZE_THREAD__)
// The Paho libraries are not built with ThreadSanitizer, so it cannot see
// the atomic reference counting by which Paho and our threads share a
// token; a token's destruction on one side then looks like a race with the
// other side's earlier use of it.
extern "C" const char* __tsan_default_suppressions() { return "race:mqtt::token\n"; }
#endif
