#include "velmkit/MqttTransport.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "log/Logger.h"
#include "velmkit/ChannelSink.h"
#include "velmkit/RouteUtils.h"
#include "velmkit/TlsSetup.h"
#include "velmkit/TopicCheck.h"

namespace waryfox::velmkit {
namespace {

log::Logger& Log() { return log::Logger::Library(); }

constexpr int kSubAckFailure = 0x80;
// Pause before handing buffered publishes to a client whose window is full.
constexpr util::Duration kWindowFullPause = std::chrono::milliseconds(5);
// Step of PublishSync's wait for its publish to leave the buffer.
constexpr util::Duration kSyncPollStep = std::chrono::milliseconds(2);

util::Status Refused(int code) {
  return util::Status::Error("subscription refused by the broker (reason code " +
                             std::to_string(code) + ")");
}

util::Status FromException(const std::exception& e) {
  // Some library versions fail the token on a SUBACK failure code.
  if (auto* me = dynamic_cast<const mqtt::exception*>(&e);
      me != nullptr && me->get_return_code() == kSubAckFailure) {
    return Refused(kSubAckFailure);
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
// code, as the library reports it), or nothing for other failures.
std::optional<std::string> LoginRefusal(int code) {
  switch (code) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "client identifier rejected";
    case 3:
      return "server unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorized (bad user name or password, or the account may not connect)";
    default:
      return std::nullopt;
  }
}

util::Status RefusedLogin(const std::string& reason) {
  return util::Status::Error("the broker refused the login: " + reason);
}

bool Acknowledged(const mqtt::delivery_token& tok) {
  return tok.is_complete() && tok.get_return_code() == MQTTASYNC_SUCCESS;
}

}  // namespace

// What PublishSync waits on: the client's token once its publish has been
// handed over, or the news that it was dropped.
struct MqttTransport::SyncWait {
  util::Mutex mu;
  std::shared_ptr<mqtt::delivery_token> token GUARDED_BY(mu);
  bool dropped GUARDED_BY(mu) = false;

  void Drop() {
    util::MutexLock lock(&mu);
    dropped = true;
  }
};

MqttTransport::MqttTransport(const std::string& server_uri, const std::string& client_id,
                             const std::string& username, const std::string& password,
                             bool clean_session, uint8_t sub_qos, uint8_t pub_qos,
                             const MqttTransportOptions& options)
    : options_(options), sub_qos_(sub_qos), pub_qos_(pub_qos), clean_session_(clean_session) {
  auto opts = std::make_unique<mqtt::connect_options>();
  opts->set_mqtt_version(MQTTVERSION_3_1_1);
  opts->set_keep_alive_interval(
      std::chrono::duration_cast<std::chrono::seconds>(options_.keep_alive));
  opts->set_connect_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(options_.connect_timeout));
  opts->set_clean_session(clean_session);
  opts->set_automatic_reconnect(options_.min_reconnect_interval, options_.max_reconnect_interval);
  // MQTT 3.1.1 allows a password only together with a user name.
  if (!username.empty()) {
    opts->set_user_name(username);
    if (!password.empty()) opts->set_password(password);
  }
  {
    util::MutexLock lock(&opts_mu_);
    mqtt_options_ = std::move(opts);
  }
  try {
    // No persistence: the session is clean and QoS 1 messages in flight at a
    // crash are not replayed.
    client_ = std::make_unique<mqtt::async_client>(server_uri, client_id,
                                                   mqtt::create_options(MQTTVERSION_3_1_1));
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
  delivery_thread_ = std::jthread([this](std::stop_token stop) { DeliveryLoop(stop); });
  publish_thread_ = std::jthread([this](std::stop_token stop) { PublishLoop(stop); });
  resub_thread_ = std::jthread([this](std::stop_token stop) { ResubscribeLoop(stop); });
}

MqttTransport::~MqttTransport() {
  {
    util::MutexLock lock(&cb_mu_);
    closing_ = true;
  }
  WaitForCallbacks();
  delivery_thread_.request_stop();
  publish_thread_.request_stop();
  resub_thread_.request_stop();
  if (client_) {
    // Also fails a re-subscription still waiting for the broker.
    try {
      client_->disconnect(0)->wait_for(Millis(options_.stop_quiesce) + std::chrono::seconds(5));
    } catch (const std::exception&) {
      // Not connected: nothing to close.
    }
  }
  for (auto* t : {&delivery_thread_, &publish_thread_, &resub_thread_}) {
    if (t->joinable()) t->join();
  }
  {
    util::MutexLock lock(&channels_mu_);
    for (auto& [name, sink] : channels_) sink->Close();
    channels_.clear();
  }
  client_.reset();
}

// ---------------------------------------------------------------- callbacks

bool MqttTransport::EnterCallback() {
  util::MutexLock lock(&cb_mu_);
  if (closing_) return false;
  active_callbacks_++;
  return true;
}

void MqttTransport::LeaveCallback() {
  util::MutexLock lock(&cb_mu_);
  active_callbacks_--;
  cb_cv_.SignalAll();
}

void MqttTransport::WaitForCallbacks() {
  util::MutexLock lock(&cb_mu_);
  while (active_callbacks_ != 0) cb_cv_.Wait(&cb_mu_);
}

void MqttTransport::Notify(bool connection_changed, bool connected) {
  {
    util::MutexLock lock(&events_mu_);
    events_++;
    if (connected) connections_++;
    if (connection_changed) resub_wake_.request_stop();
  }
  events_cv_.SignalAll();
}

void MqttTransport::OnConnect() {
  if (!EnterCallback()) return;
  Log().Infof("<MqttAd> Connection established with MQTT broker .");
  login_refusal_logged_ = false;  // a later refusal starts a new outage
  Notify(true, true);
  LeaveCallback();
}

void MqttTransport::OnConnectionLost(const std::string& cause) {
  if (!EnterCallback()) return;
  Log().Errorf("<MqttAd> Connection lost with MQTT broker . Error : %s",
               cause.empty() ? "closed by the broker or the network" : cause.c_str());
  lost_at_ns_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.clock->Monotonic()).count();
  session_++;
  Notify(true, false);
  LeaveCallback();
}

void MqttTransport::OnMessage(const std::shared_ptr<const mqtt::message>& raw) {
  if (!raw || !EnterCallback()) return;
  // Never waits and never throws into the library: the library's thread
  // also reads the socket, answers keep-alives and gates publishing.
  try {
    Incoming in{raw->get_topic(), raw->get_payload_str()};
    const size_t bytes = in.topic.size() + in.payload.size();
    util::MutexLock lock(&queue_mu_);
    if (incoming_.size() >= options_.delivery_queue_messages ||
        incoming_bytes_ + bytes > options_.delivery_queue_bytes) {
      queue_episode_drops_++;
      dropped_++;
    } else {
      incoming_.push_back(std::move(in));
      incoming_bytes_ += bytes;
      queue_cv_.Signal();
    }
  } catch (const std::exception& e) {
    Log().Errorf("<MqttAd> onMessage CRASHED with error :%s", e.what());
  }
  LeaveCallback();
}

// ---------------------------------------------------------------- connecting

util::Status MqttTransport::ConnectOnce() {
  if (!client_) return create_status_;
  mqtt::connect_options opts;
  {
    util::MutexLock lock(&opts_mu_);
    opts = *mqtt_options_;
  }
  try {
    if (client_->is_connected()) return util::Status::OK();
    auto tok = client_->connect(opts);
    // The library bounds the attempt by its connect time-out; allow a little
    // more for the outcome to arrive.
    if (!tok->wait_for(Millis(options_.connect_timeout) + std::chrono::seconds(5))) {
      return util::Status::Error("connect timed out");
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

void MqttTransport::LogLoginRefusal(const util::Status& st) {
  if (login_refusal_logged_.exchange(true)) return;  // once per outage
  Log().Errorf("<MqttAd> %s", st.message().c_str());
}

util::Status MqttTransport::Start() {
  Log().Infof("<MqttAd> Connecting to MQTT broker ");
  if (!client_) return create_status_;  // a bad address does not get better
  const int bound = start_fail_retry_count_.load();
  // Attempts are numbered from 1 and made while below the bound; a bound of
  // 1 or less still makes one attempt.
  const int attempts = bound > 1 ? bound - 1 : 1;
  util::Status last;
  for (int n = 1; n <= attempts; n++) {
    last = ConnectOnce();
    if (last.ok()) {
      {
        util::MutexLock lock(&pub_mu_);
        running_ = true;
      }
      Notify(false, false);
      return last;
    }
    if (n < attempts) {
      Log().Infof("<MqttAd> Connection failed , retrying after %d sec.... ", n * n);
      options_.clock->SleepFor(options_.retry_wait_unit * (n * n));
    }
  }
  return last;
}

void MqttTransport::Stop() {
  if (!client_) return;
  size_t unsent = 0;
  bool in_progress = true;  // publishes the broker has not acknowledged yet
  {
    util::MutexLock lock(&pub_mu_);
    ReclaimLocked();
    // Known only where acknowledgements are tracked (QoS 1, clean session);
    // QoS 0 publishes are never waited for.
    in_progress = pub_qos_ > 0 && (!clean_session_ || !in_flight_.empty());
    running_ = false;
    unsent = outbox_.size();
    for (auto& p : outbox_) {
      if (p.waiter) p.waiter->Drop();
    }
    outbox_.clear();
    outbox_bytes_ = 0;
    in_flight_.clear();
    in_flight_bytes_ = 0;
    EndOverflowLocked();
  }
  if (unsent > 0) Log().Warnf("<MqttAd> %zu publishes were not sent before the stop", unsent);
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

bool MqttTransport::IsConnected() const {
  try {
    return client_ && client_->is_connected();
  } catch (const std::exception&) {
    return false;
  }
}

// -------------------------------------------------------------- subscribing

std::string MqttTransport::Prefix() const {
  util::MutexLock lock(&opts_mu_);
  return global_topic_prefix_;
}

util::Status MqttTransport::Subscribe(const std::string& topic) { return SubscribeAs("", topic); }

util::Status MqttTransport::Unsubscribe(const std::string& topic) {
  return UnsubscribeAs("", topic);
}

util::Status MqttTransport::SubscribeAs(const std::string& user, const std::string& topic) {
  if (topic.empty()) return util::Status::OK();
  return SubscribeFull(user, AddGlobalPrefixToTopic(Prefix(), topic));
}

util::Status MqttTransport::UnsubscribeAs(const std::string& user, const std::string& topic) {
  if (topic.empty()) return util::Status::OK();
  return UnsubscribeFull(user, AddGlobalPrefixToTopic(Prefix(), topic));
}

util::Status MqttTransport::SubscribeFull(const std::string& user, const std::string& full) {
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
      auto tok = client_->subscribe(full, sub_qos_);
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
  entry.qos = sub_qos_;
  entry.users.insert(user);
  entry.session = session;
  return st;
}

util::Status MqttTransport::UnsubscribeFull(const std::string& user, const std::string& full) {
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

void MqttTransport::UnsubscribeAll() {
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

std::map<std::string, int> MqttTransport::Subscriptions() const {
  util::MutexLock lock(&sub_mu_);
  std::map<std::string, int> out;
  for (const auto& [t, e] : subs_) out[t] = e.qos;
  return out;
}

void MqttTransport::ResubscribeLoop(std::stop_token stop) {
  uint64_t handled = 0;
  while (true) {
    {
      util::MutexLock lock(&events_mu_);
      if (!events_cv_.Wait(&events_mu_, stop, [&] {
            events_mu_.AssertHeld();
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

bool MqttTransport::PauseUnlessWoken(util::Duration pause, std::stop_token stop) {
  std::stop_source wake;
  {
    util::MutexLock lock(&events_mu_);
    resub_wake_ = wake;
  }
  std::stop_callback link(stop, [wake]() mutable { wake.request_stop(); });
  options_.clock->SleepFor(pause, wake.get_token());
  return !stop.stop_requested();
}

util::Status MqttTransport::ResubscribeOnce(uint64_t session) {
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

MqttTransport::SendResult MqttTransport::SendLocked(Pending& item, util::Status* error) {
  const bool tracked = pub_qos_ > 0 && clean_session_;
  // The bytes the broker has not acknowledged yet are bounded; one publish
  // always goes out, however large.
  if (tracked && !in_flight_.empty() &&
      in_flight_bytes_ + item.bytes() > options_.in_flight_bytes) {
    *error = util::Status::Error("too many bytes waiting for the broker's acknowledgement");
    return SendResult::kRetryLater;
  }
  // Read before handing over: a connection lost meanwhile (the broker may
  // close it at once) must count as lost after this publish.
  const uint64_t session = session_.load();
  const util::Duration sent_at = options_.clock->Monotonic();
  try {
    auto tok =
        client_->publish(item.topic, item.payload.data(), item.payload.size(), pub_qos_, false);
    if (item.waiter) {
      util::MutexLock lock(&item.waiter->mu);
      item.waiter->token = tok;
    }
    // With a clean session the client forgets what the broker had not
    // acknowledged when the link drops: keep it to send it again.
    if (tracked) {
      in_flight_bytes_ += item.bytes();
      in_flight_.push_back(InFlight{std::move(item), tok, session, sent_at});
    }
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

void MqttTransport::BufferLocked(Pending item) {
  outbox_bytes_ += item.bytes();
  outbox_.push_back(std::move(item));
  TrimOutboxLocked();
}

void MqttTransport::TrimOutboxLocked() {
  while (!outbox_.empty() && (outbox_.size() > options_.outage_buffer ||
                              outbox_bytes_ > options_.outage_buffer_bytes)) {
    if (!outage_warned_) {
      outage_warned_ = true;
      Log().Warnf("<MqttAd> %zu publishes are waiting for the broker: dropping the oldest",
                  outbox_.size());
    }
    if (overflow_drops_++ == 0) overflow_first_topic_ = outbox_.front().topic;
    DropFrontLocked();
  }
}

void MqttTransport::DropFrontLocked() {
  if (outbox_.front().waiter) outbox_.front().waiter->Drop();
  outbox_bytes_ -= outbox_.front().bytes();
  outbox_.pop_front();
  dropped_publishes_++;
}

void MqttTransport::EndOverflowLocked() {
  outage_warned_ = false;
  if (overflow_drops_ == 0) return;
  Log().Warnf("<MqttAd> Outgoing queue was full: dropped %llu publishes, the first on %s",
              static_cast<unsigned long long>(overflow_drops_),
              PrintableTopic(overflow_first_topic_).c_str());
  overflow_drops_ = 0;
  overflow_first_topic_.clear();
}

bool MqttTransport::IsPoisonLocked(InFlight& f, uint64_t lost_session) {
  const util::Duration lost_at = std::chrono::nanoseconds(lost_at_ns_.load());
  // Only the loss that ended the connection it went out on, and soon after.
  const bool right_after = f.session + 1 == lost_session && lost_at >= f.sent_at &&
                           lost_at - f.sent_at <= options_.poison_window;
  f.item.losses = right_after ? f.item.losses + 1 : 0;
  return f.item.losses >= options_.poison_losses;
}

void MqttTransport::ReclaimLocked() {
  const uint64_t session = session_.load();
  if (session == reclaimed_session_) {
    // The client fails the tokens of a dropped connection before it reports
    // the loss: such a publish is kept until the loss is counted (below),
    // else it would be lost, neither sent again nor counted as a poison
    // publish's try.
    while (!in_flight_.empty() && in_flight_.front().token->is_complete() &&
           (Acknowledged(*in_flight_.front().token) ||
            (client_->is_connected() && session_.load() == session))) {
      in_flight_bytes_ -= in_flight_.front().item.bytes();
      in_flight_.pop_front();
    }
    return;
  }
  // The connection was lost: what the broker had not acknowledged goes out
  // again, before anything published since.
  reclaimed_session_ = session;
  std::deque<Pending> again;
  bool first = true;
  for (auto& f : in_flight_) {
    if (Acknowledged(*f.token)) continue;
    // A broker that closes the connection for a publish does so before
    // acknowledging it: the oldest unacknowledged one is the suspect. Sent
    // again each time, it would take the service off the bus for good.
    if (std::exchange(first, false) && IsPoisonLocked(f, session)) {
      Log().Errorf(
          "<MqttAd> Publish to %s dropped: the broker closed the connection right after it %d "
          "times in a row",
          PrintableTopic(f.item.topic).c_str(), f.item.losses);
      if (f.item.waiter) f.item.waiter->Drop();
      dropped_publishes_++;
      continue;
    }
    again.push_back(std::move(f.item));
  }
  in_flight_.clear();
  in_flight_bytes_ = 0;
  if (again.empty()) return;
  Log().Infof(
      "<MqttAd> %zu publishes not acknowledged before the connection was lost are sent "
      "again",
      again.size());
  for (const auto& p : again) outbox_bytes_ += p.bytes();
  outbox_.insert(outbox_.begin(), std::make_move_iterator(again.begin()),
                 std::make_move_iterator(again.end()));
  TrimOutboxLocked();
}

util::Status MqttTransport::PublishRaw(const std::string& topic, const VelmMessage& msg,
                                       bool wait) {
  auto payload = msg.SerializeToJson();
  if (!payload.ok()) return payload.status();
  if (util::Status bad = CheckPublishTopic(topic); !bad.ok()) {
    const std::string printed = PrintableTopic(topic);
    Log().Errorf("<MqttAd> Refused to publish on %s: %s", printed.c_str(), bad.message().c_str());
    return util::Status::Wrap("cannot publish on topic " + printed, bad);
  }
  if (Log().Enabled(log::Level::kTrace)) {
    Log().Log(log::Level::kTrace, "<MqttAd> Publishing msg to topic:" + topic);
  }
  if (!client_) return create_status_;
  Pending item{topic, std::move(*payload), wait ? std::make_shared<SyncWait>() : nullptr};
  std::shared_ptr<SyncWait> waiter = item.waiter;
  bool buffered = false;
  {
    util::MutexLock lock(&pub_mu_);
    ReclaimLocked();
    util::Status error = util::Status::Error("not connected");
    SendResult result = SendResult::kDisconnected;
    if (outbox_.empty()) result = SendLocked(item, &error);
    if (result == SendResult::kFailed) return error;
    if (result != SendResult::kSent) {
      // Kept in order for the connection to come back (QoS 1 only; nothing
      // is kept before Start or after Stop).
      if (!running_ || pub_qos_ == 0) return error;
      BufferLocked(std::move(item));
      buffered = true;
    }
  }
  if (buffered) Notify(false, false);
  if (!waiter) return util::Status::OK();

  util::Clock* clock = options_.clock;
  const util::Duration deadline = clock->Monotonic() + sync_publish_timeout_;
  std::shared_ptr<mqtt::delivery_token> tok;
  while (true) {
    {
      util::MutexLock lock(&waiter->mu);
      if (waiter->dropped) return util::Status::Error("publish dropped");
      tok = waiter->token;
    }
    if (tok) break;
    if (clock->Monotonic() >= deadline) return util::Status::Error("publish timed out");
    clock->SleepFor(kSyncPollStep);
  }
  try {
    const util::Duration left = std::max(deadline - clock->Monotonic(), util::Duration::zero());
    if (!tok->wait_for(Millis(left))) return util::Status::Error("publish timed out");
  } catch (const std::exception& e) {
    return FromException(e);
  }
  return util::Status::OK();
}

bool MqttTransport::Flush() {
  while (true) {
    util::MutexLock lock(&pub_mu_);
    ReclaimLocked();
    if (outbox_.empty()) {
      EndOverflowLocked();  // the outage, if any, is over
      return false;
    }
    if (!running_) return false;
    util::Status error;
    const size_t bytes = outbox_.front().bytes();  // the item is moved out when sent
    switch (SendLocked(outbox_.front(), &error)) {
      case SendResult::kSent:
        outbox_bytes_ -= bytes;
        outbox_.pop_front();
        break;
      case SendResult::kDisconnected:
        return false;
      case SendResult::kRetryLater:
        return true;
      case SendResult::kFailed:
        Log().Errorf("<MqttAd> Publish to %s dropped: %s",
                     PrintableTopic(outbox_.front().topic).c_str(), error.message().c_str());
        DropFrontLocked();
        break;
    }
  }
}

void MqttTransport::PublishLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    uint64_t seen = 0;
    {
      util::MutexLock lock(&events_mu_);
      seen = events_;
    }
    if (Flush()) {
      options_.clock->SleepFor(kWindowFullPause, stop);
      continue;
    }
    util::MutexLock lock(&events_mu_);
    events_cv_.Wait(&events_mu_, stop, [&] {
      events_mu_.AssertHeld();
      return events_ != seen;
    });
  }
}

size_t MqttTransport::PendingPublishes() const {
  util::MutexLock lock(&pub_mu_);
  return outbox_.size();
}

util::Status MqttTransport::Publish(const Address& address, const VelmMessage& msg) {
  Address a = address;
  return PublishRaw(AddGlobalPrefixToTopic(Prefix(), a.Serialize()), msg, false);
}

util::Status MqttTransport::PublishSync(const Address& address, const VelmMessage& msg) {
  Address a = address;
  return PublishRaw(AddGlobalPrefixToTopic(Prefix(), a.Serialize()), msg, true);
}

util::Status MqttTransport::PublishToTopic(const std::string& topic, const VelmMessage& msg) {
  return PublishRaw(AddGlobalPrefixToTopic(Prefix(), topic), msg, false);
}

// ------------------------------------------------------------ channels

void MqttTransport::ReplaceChannel(const std::string& name, std::shared_ptr<ChannelSink> sink) {
  auto it = channels_.find(name);
  if (it != channels_.end()) {
    // The old forwarder stops first; messages waiting for the same channel
    // stay waiting for it.
    it->second->Close();
    if (it->second->channel() == sink->channel()) sink->Adopt(it->second->TakeBacklog());
    it->second = std::move(sink);
  } else {
    channels_.emplace(name, std::move(sink));
  }
}

std::shared_ptr<ChannelSink> MqttTransport::MakeSink(const std::string& name,
                                                     std::shared_ptr<MessageCh> ch,
                                                     std::optional<VelmFilter> filter,
                                                     FilterFunc func) {
  return std::make_shared<ChannelSink>(name, std::move(ch), std::move(filter), std::move(func),
                                       options_.channel_backlog, options_.channel_backlog_bytes,
                                       &receive_ch_timeout_, &dropped_);
}

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
  util::MutexLock lock(&channels_mu_);
  std::optional<VelmFilter> filter;
  FilterFunc func;
  if (auto it = channels_.find(name); it != channels_.end()) {
    if (it->second->channel() == ch) return;  // nothing changes
    filter = it->second->filter();
    func = it->second->filter_func();
  }
  ReplaceChannel(name, MakeSink(name, std::move(ch), std::move(filter), std::move(func)));
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name,
                                              std::shared_ptr<MessageCh> ch,
                                              const VelmFilter& filter) {
  util::MutexLock lock(&channels_mu_);
  FilterFunc func;
  if (auto it = channels_.find(name); it != channels_.end()) func = it->second->filter_func();
  ReplaceChannel(name, MakeSink(name, std::move(ch), filter, std::move(func)));
}

void MqttTransport::RegisterChannelWithFilterFunc(const std::string& name,
                                                  std::shared_ptr<MessageCh> ch,
                                                  FilterFunc filter) {
  util::MutexLock lock(&channels_mu_);
  std::optional<VelmFilter> record;
  if (auto it = channels_.find(name); it != channels_.end()) record = it->second->filter();
  ReplaceChannel(name, MakeSink(name, std::move(ch), std::move(record), std::move(filter)));
}

void MqttTransport::UnregisterChannel(const std::string& name) {
  util::MutexLock lock(&channels_mu_);
  auto it = channels_.find(name);
  if (it == channels_.end()) return;
  it->second->Close();  // no delivery in progress or to come
  channels_.erase(it);
}

std::vector<std::string> MqttTransport::ChannelNames() const {
  util::MutexLock lock(&channels_mu_);
  std::vector<std::string> names;
  for (const auto& [n, c] : channels_) names.push_back(n);
  return names;
}

void MqttTransport::SetMessageHandler(MessageHandler handler) {
  util::MutexLock lock(&channels_mu_);
  msg_handler_ = std::move(handler);
}

void MqttTransport::DeliveryLoop(std::stop_token stop) {
  while (true) {
    Incoming in;
    uint64_t ended_episode = 0;
    {
      util::MutexLock lock(&queue_mu_);
      if (!queue_cv_.Wait(&queue_mu_, stop, [this] {
            queue_mu_.AssertHeld();
            return !incoming_.empty();
          })) {
        return;
      }
      in = std::move(incoming_.front());
      incoming_.pop_front();
      incoming_bytes_ -= in.topic.size() + in.payload.size();
      // The queue has drained: the overflow episode, if any, is over.
      if (incoming_.empty()) ended_episode = std::exchange(queue_episode_drops_, 0);
    }
    if (ended_episode > 0) {
      Log().Warnf("<MqttAd> Delivery queue was full: dropped %llu messages",
                  static_cast<unsigned long long>(ended_episode));
    }
    // Nothing thrown in delivery ends the task: the message is abandoned
    // and delivery goes on with the next one.
    try {
      Deliver(in.topic, in.payload);
    } catch (const std::exception& e) {
      Log().Errorf("<MqttAd> onMessage CRASHED with error :%s", e.what());
    } catch (...) {
      Log().Errorf("<MqttAd> onMessage CRASHED with error :unknown exception");
    }
  }
}

void MqttTransport::Deliver(const std::string& raw_topic, const std::string& payload) {
  if (Log().Enabled(log::Level::kTrace)) {
    Log().Log(log::Level::kTrace, "<MqttAd> New msg from TOPIC: " + raw_topic);
  }
  const std::string prefix = Prefix();
  std::string topic = prefix.empty() ? raw_topic : DetachGlobalPrefixFromTopic(raw_topic).second;
  auto addr = NewAddressFromString(topic);
  if (!addr.ok()) {
    Log().Errorf("<MqttAd> Error processing address :%s", addr.status().message().c_str());
    return;
  }
  auto [env, read_status] = NewMessageFromBytes(payload);
  auto shared_addr = std::make_shared<const Address>(std::move(*addr));
  auto shared_env = std::make_shared<const VelmMessage>(std::move(env));
  MessageHandler handler;
  {
    util::MutexLock lock(&channels_mu_);
    handler = msg_handler_;
  }
  if (handler) {
    if (!read_status.ok()) {
      Log().Debugf("<MqttAd> Payload: %s", payload.c_str());
      Log().Errorf("<MqttAd> Error processing payload :%s", read_status.message().c_str());
      return;
    }
    handler(topic, *shared_addr, *shared_env, payload);
  }
  // Offers never wait: a full channel keeps the message in its own backlog.
  const size_t bytes = raw_topic.size() + payload.size();
  util::MutexLock lock(&channels_mu_);
  for (const auto& [name, sink] : channels_) {
    if (!sink->channel() || !sink->Interested(topic, *shared_addr, *shared_env)) continue;
    sink->Offer(std::make_shared<const Message>(Message{topic, shared_addr, shared_env}), bytes);
  }
}

// ------------------------------------------------------------ settings

util::Status MqttTransport::ConfigureTls(const std::string& key_file, const std::string& cert_file,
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

void MqttTransport::SetGlobalTopicPrefix(const std::string& prefix) {
  util::MutexLock lock(&opts_mu_);
  global_topic_prefix_ = prefix;
}

void MqttTransport::SetCertDir(const std::string& folder) {
  util::MutexLock lock(&opts_mu_);
  cert_dir_ = folder;
}

void MqttTransport::SetStartFailRetryCount(int count) { start_fail_retry_count_ = count; }

void MqttTransport::SetReceiveChTimeout(int seconds) { receive_ch_timeout_ = seconds; }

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

}  // namespace waryfox::velmkit

#if defined(__SANITIZE_THREAD__)
// The Paho libraries are not built with ThreadSanitizer, so it cannot see
// the atomic reference counting by which Paho and our threads share a
// token; a token's destruction on one side then looks like a race with the
// other side's earlier use of it.
extern "C" const char* __tsan_default_suppressions() { return "race:mqtt::token\n"; }
#endif
