#include "velmkit/MqttTransport.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <mqtt/async_client.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/Logger.h"
#include "velmkit/RouteUtils.h"

namespace waryfox::velmkit {
namespace {

log::Logger& Log() { return log::Logger::Library(); }

constexpr int kSubAckFailure = 0x80;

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

util::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Status::Error("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return util::Status::Error("read " + path + ": failed");
  return ss.str();
}

std::string OpenSslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Appends every PEM certificate found in `pem` to `out` (re-encoded).
void AppendCertsFromPEM(const std::string& pem, std::string* out) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) return;
  while (true) {
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem != nullptr && PEM_write_bio_X509(mem, cert) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(mem, &data);
      out->append(data, static_cast<size_t>(n));
    }
    BIO_free(mem);
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the input reads as an error
  BIO_free(in);
}

// Loads the certificate and key pair the way the client will at connect
// time, so a bad pair is reported now.
util::Status CheckKeyPair(const std::string& certPath, const std::string& keyPath) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return util::Status::Error(OpenSslError());
  util::Status st;
  if (SSL_CTX_use_certificate_chain_file(ctx, certPath.c_str()) != 1) {
    st = util::Status::Error("load certificate " + certPath + ": " + OpenSslError());
  } else if (SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    st = util::Status::Error("load key " + keyPath + ": " + OpenSslError());
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    st = util::Status::Error("private key does not match certificate: " + OpenSslError());
  }
  SSL_CTX_free(ctx);
  return st;
}

std::string JoinPath(const std::string& folder, const std::string& file) {
  if (file.empty()) return "";
  return (std::filesystem::path(folder) / file).string();
}

}  // namespace

MqttTransport::MqttTransport(const std::string& serverURI, const std::string& clientID,
                             const std::string& username, const std::string& password,
                             bool cleanSession, uint8_t subQos, uint8_t pubQos,
                             const MqttTransportOptions& options)
    : options_(options), subQos_(subQos), pubQos_(pubQos) {
  auto opts = std::make_unique<mqtt::connect_options>();
  opts->set_mqtt_version(MQTTVERSION_3_1_1);
  opts->set_keep_alive_interval(
      std::chrono::duration_cast<std::chrono::seconds>(options_.keep_alive));
  opts->set_connect_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(options_.connect_timeout));
  opts->set_clean_session(cleanSession);
  opts->set_automatic_reconnect(options_.min_reconnect_interval, options_.max_reconnect_interval);
  // MQTT 3.1.1 allows a password only together with a user name.
  if (!username.empty()) {
    opts->set_user_name(username);
    if (!password.empty()) opts->set_password(password);
  }
  {
    util::MutexLock lock(&optsMu_);
    mqttOptions_ = std::move(opts);
  }
  try {
    // No persistence: the session is clean and QoS 1 messages in flight at a
    // crash are not replayed.
    client_ = std::make_unique<mqtt::async_client>(serverURI, clientID,
                                                   mqtt::create_options(MQTTVERSION_3_1_1));
    // Every handler is in place before the first connection.
    client_->set_message_callback([this](mqtt::const_message_ptr m) { onMessage(m); });
    client_->set_connected_handler([this](const std::string&) { onConnect(); });
    client_->set_connection_lost_handler(
        [this](const std::string& cause) { onConnectionLost(cause); });
  } catch (const std::exception& e) {
    client_.reset();
    createStatus_ = util::Status::Wrap("cannot create MQTT client", FromException(e));
    Log().Errorf("<MqttAd> %s", createStatus_.message().c_str());
  }
  resubThread_ = std::jthread([this](std::stop_token stop) { ResubscribeLoop(stop); });
}

MqttTransport::~MqttTransport() {
  {
    util::MutexLock lock(&cbMu_);
    closing_ = true;
  }
  deliveryStop_.request_stop();  // a delivery blocked on a full channel gives up
  WaitForCallbacks();
  resubThread_.request_stop();
  resubCv_.notify_all();
  if (resubThread_.joinable()) resubThread_.join();
  if (client_) {
    try {
      client_->disconnect(0)->wait_for(Millis(options_.stop_quiesce) + std::chrono::seconds(5));
    } catch (const std::exception&) {
      // Not connected: nothing to close.
    }
    client_.reset();
  }
  util::MutexLock lock(&optsMu_);
  if (!trustFile_.empty()) unlink(trustFile_.c_str());
}

void MqttTransport::WaitForCallbacks() {
  std::unique_lock lock(cbMu_.native());
  while (activeCallbacks_ != 0) cbCv_.wait(lock);
}

bool MqttTransport::TakeResubRequest(std::stop_token stop) {
  std::unique_lock lock(resubMu_.native());
  resubCv_.wait(lock, stop, [this]() NO_THREAD_SAFETY_ANALYSIS { return resubPending_; });
  if (stop.stop_requested()) return false;
  resubPending_ = false;
  return true;
}

bool MqttTransport::EnterCallback() {
  util::MutexLock lock(&cbMu_);
  if (closing_) return false;
  activeCallbacks_++;
  return true;
}

void MqttTransport::LeaveCallback() {
  util::MutexLock lock(&cbMu_);
  activeCallbacks_--;
  cbCv_.notify_all();
}

// ---------------------------------------------------------------- connecting

util::Status MqttTransport::ConnectOnce() {
  if (!client_) return createStatus_;
  mqtt::connect_options opts;
  {
    util::MutexLock lock(&optsMu_);
    opts = *mqttOptions_;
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
  } catch (const std::exception& e) {
    return FromException(e);
  }
}

util::Status MqttTransport::Start() {
  Log().Infof("<MqttAd> Connecting to MQTT broker ");
  if (!client_) return createStatus_;  // a bad address does not get better
  const int bound = startFailRetryCount_.load();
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

void MqttTransport::Stop() {
  if (!client_) return;
  try {
    // Also ends the client's own reconnection when the link is down (the
    // library then reports "not connected", which is fine here).
    client_->disconnect(Millis(options_.stop_quiesce))
        ->wait_for(Millis(options_.stop_quiesce) + std::chrono::seconds(5));
  } catch (const std::exception& e) {
    Log().Debugf("<MqttAd> Disconnect: %s", e.what());
  }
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
  util::MutexLock lock(&optsMu_);
  return globalTopicPrefix_;
}

util::Status MqttTransport::Subscribe(const std::string& topic) {
  if (topic.empty()) return util::Status::OK();
  util::MutexLock lock(&subMutex_);
  return SubscribeLocked(AddGlobalPrefixToTopic(Prefix(), topic));
}

util::Status MqttTransport::SubscribeLocked(const std::string& full) {
  Log().Debugf("<MqttAd> Subscribing to topic:%s", full.c_str());
  util::Status st;
  try {
    if (!client_) {
      st = createStatus_;
    } else {
      auto tok = client_->subscribe(full, subQos_);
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
  subs_[full] = subQos_;
  return st;
}

util::Status MqttTransport::Unsubscribe(const std::string& topic) {
  if (topic.empty()) return util::Status::OK();
  return UnsubscribeFull(AddGlobalPrefixToTopic(Prefix(), topic));
}

util::Status MqttTransport::UnsubscribeFull(const std::string& full) {
  util::MutexLock lock(&subMutex_);
  Log().Debugf("<MqttAd> Unsubscribing from topic:%s", full.c_str());
  if (!client_) return createStatus_;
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
  std::vector<std::string> topics;
  {
    util::MutexLock lock(&subMutex_);
    for (const auto& [t, q] : subs_) topics.push_back(t);
  }
  // Best effort: a topic that cannot be unsubscribed does not keep the others.
  for (const auto& t : topics) (void)UnsubscribeFull(t);
}

std::map<std::string, int> MqttTransport::Subscriptions() const {
  util::MutexLock lock(&subMutex_);
  return subs_;
}

void MqttTransport::onConnect() {
  if (!EnterCallback()) return;
  Log().Infof("<MqttAd> Connection established with MQTT broker .");
  {
    util::MutexLock lock(&resubMu_);
    resubPending_ = true;
  }
  resubCv_.notify_all();
  LeaveCallback();
}

void MqttTransport::ResubscribeLoop(std::stop_token stop) {
  while (true) {
    if (!TakeResubRequest(stop)) return;
    // Held until the broker has answered, like every other subscription
    // change: an Unsubscribe made meanwhile must not be undone by a request
    // built from an older record. Callbacks never take this lock.
    util::MutexLock lock(&subMutex_);
    std::vector<std::string> topics;
    mqtt::iasync_client::qos_collection qos;
    for (const auto& [t, q] : subs_) {
      topics.push_back(t);
      qos.push_back(q);
    }
    if (topics.empty() || !client_) continue;
    util::Status st;
    try {
      auto tok = client_->subscribe(mqtt::string_collection::create(topics), qos);
      if (!tok->wait_for(Millis(options_.operation_timeout))) {
        st = util::Status::Error("subscribe timed out");
      } else {
        st = CheckSubAck(*tok);
      }
    } catch (const std::exception& e) {
      st = FromException(e);
    }
    if (!st.ok()) Log().Errorf("Can't subscribe. Error :%s", st.message().c_str());
  }
}

void MqttTransport::onConnectionLost(const std::string& cause) {
  if (!EnterCallback()) return;
  Log().Errorf("<MqttAd> Connection lost with MQTT broker . Error : %s", cause.c_str());
  LeaveCallback();
}

// --------------------------------------------------------------- publishing

util::Status MqttTransport::PublishRaw(const std::string& topic, const VelmMessage& msg,
                                       bool wait) {
  auto payload = msg.SerializeToJson();
  if (!payload.ok()) return payload.status();
  if (Log().Enabled(log::Level::kTrace)) {
    Log().Log(log::Level::kTrace, "<MqttAd> Publishing msg to topic:" + topic);
  }
  if (!client_) return createStatus_;
  try {
    auto tok = client_->publish(topic, payload->data(), payload->size(), pubQos_, false);
    if (wait && !tok->wait_for(Millis(syncPublishTimeout_))) {
      return util::Status::Error("publish timed out");
    }
  } catch (const std::exception& e) {
    return FromException(e);
  }
  return util::Status::OK();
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

void MqttTransport::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
  util::MutexLock lock(&channelRegMux_);
  channels_[name].ch = std::move(ch);
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name,
                                              std::shared_ptr<MessageCh> ch,
                                              const VelmFilter& filter) {
  util::MutexLock lock(&channelRegMux_);
  auto& c = channels_[name];
  c.ch = std::move(ch);
  c.filter = filter;
}

void MqttTransport::RegisterChannelWithFilterFunc(const std::string& name,
                                                  std::shared_ptr<MessageCh> ch,
                                                  FilterFunc filter) {
  util::MutexLock lock(&channelRegMux_);
  auto& c = channels_[name];
  c.ch = std::move(ch);
  c.filterFunc = std::move(filter);
}

void MqttTransport::UnregisterChannel(const std::string& name) {
  util::MutexLock lock(&channelRegMux_);
  channels_.erase(name);
}

std::vector<std::string> MqttTransport::ChannelNames() const {
  util::MutexLock lock(&channelRegMux_);
  std::vector<std::string> names;
  for (const auto& [n, c] : channels_) names.push_back(n);
  return names;
}

void MqttTransport::SetMessageHandler(MessageHandler handler) {
  util::MutexLock lock(&channelRegMux_);
  msgHandler_ = std::move(handler);
}

bool MqttTransport::isChannelInterested(const std::string& name, const Channel& c,
                                        const std::string& topic, const Address& addr,
                                        const VelmMessage& env) {
  if (c.filterFunc) {
    try {
      return c.filterFunc(topic, addr, env);
    } catch (const std::exception& e) {
      Log().Errorf("<MqttAd> Filter CRASHED with error :%s", e.what());
    } catch (...) {
      Log().Errorf("<MqttAd> Filter CRASHED with error :unknown exception (channel %s)",
                   name.c_str());
    }
    return false;
  }
  if (c.filter) {
    const VelmFilter& f = *c.filter;
    return utils::RouteIncludesTopic(f.Topic, topic) &&
           (f.Service == "*" || env.Service == f.Service) &&
           (f.Interface == "*" || env.Type == f.Interface);
  }
  return true;
}

void MqttTransport::onMessage(const std::shared_ptr<const mqtt::message>& raw) {
  if (!raw || !EnterCallback()) return;
  // Nothing may leave the library's callback thread by an exception: the
  // message is abandoned and delivery goes on with the next one.
  try {
    Deliver(raw->get_topic(), raw->get_payload_str());
  } catch (const std::exception& e) {
    Log().Errorf("<MqttAd> onMessage CRASHED with error :%s", e.what());
  } catch (...) {
    Log().Errorf("<MqttAd> onMessage CRASHED with error :unknown exception");
  }
  LeaveCallback();
}

void MqttTransport::Deliver(const std::string& rawTopic, const std::string& payload) {
  if (Log().Enabled(log::Level::kTrace)) {
    Log().Log(log::Level::kTrace, "<MqttAd> New msg from TOPIC: " + rawTopic);
  }
  const std::string prefix = Prefix();
  std::string topic = prefix.empty() ? rawTopic : DetachGlobalPrefixFromTopic(rawTopic).second;
  auto addr = NewAddressFromString(topic);
  if (!addr.ok()) {
    Log().Errorf("<MqttAd> Error processing address :%s", addr.status().message().c_str());
    return;
  }
  auto [env, readStatus] = NewMessageFromBytes(payload);
  auto sharedAddr = std::make_shared<const Address>(std::move(*addr));
  auto sharedEnv = std::make_shared<const VelmMessage>(std::move(env));
  MessageHandler handler;
  {
    util::MutexLock lock(&channelRegMux_);
    handler = msgHandler_;
  }
  if (handler) {
    if (!readStatus.ok()) {
      Log().Debugf("<MqttAd> Payload: %s", payload.c_str());
      Log().Errorf("<MqttAd> Error processing payload :%s", readStatus.message().c_str());
      return;
    }
    handler(topic, *sharedAddr, *sharedEnv, payload);
  }
  const auto timeout = std::chrono::seconds(receiveChTimeout_.load());
  util::MutexLock lock(&channelRegMux_);
  for (const auto& [name, c] : channels_) {
    if (!c.ch || !isChannelInterested(name, c, topic, *sharedAddr, *sharedEnv)) continue;
    auto m = std::make_shared<const Message>(Message{topic, sharedAddr, sharedEnv});
    util::Status st = c.ch->SendFor(std::move(m), timeout, deliveryStop_.get_token());
    if (st.ok()) continue;
    if (c.ch->IsClosed()) {
      // A channel closed while still registered, a fault of its owner: the
      // other channels still get the message.
      Log().Errorf("<MqttAd> onMessage CRASHED with error :%s (channel %s)", st.message().c_str(),
                   name.c_str());
    } else {
      Log().Infof("<MqttAd> Channel is not read for %lld", static_cast<long long>(timeout.count()));
    }
  }
}

// ------------------------------------------------------------ settings

util::Status MqttTransport::ConfigureTls(const std::string& keyFile, const std::string& certFile,
                                         const std::string& folder, bool isAws) {
  const std::string keyPath = JoinPath(folder, keyFile);
  const std::string certPath = JoinPath(folder, certFile);
  {
    util::MutexLock lock(&optsMu_);
    certDir_ = folder;
  }
  mqtt::ssl_options ssl;
  if (isAws) ssl.set_alpn_protos({"x-amzn-mqtt-ca"});
  // Trusted authorities: the three CA files as one trust file.
  std::string trusted;
  auto first = ReadWholeFile(JoinPath(folder, "root-ca-1.pem"));
  if (!first.ok()) return first.status();
  AppendCertsFromPEM(*first, &trusted);
  for (const char* name : {"root-ca-2.pem", "root-ca-3.pem"}) {
    auto more = ReadWholeFile(JoinPath(folder, name));
    if (more.ok()) AppendCertsFromPEM(*more, &trusted);
  }
  Log().Infof("CA certificates are loaded.");
  if (!certPath.empty()) {
    auto cert = ReadWholeFile(certPath);
    if (!cert.ok()) return cert.status();
    Log().Infof("Certificate is loaded.");
  }
  if (!keyPath.empty()) {
    if (certPath.empty()) return util::Status::Error("key specified but cert is not specified");
    if (auto st = CheckKeyPair(certPath, keyPath); !st.ok()) return st;
    ssl.set_key_store(certPath);
    ssl.set_private_key(keyPath);
  }
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "waryfox-trusted-ca-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return util::Status::Error(std::string("trust file: ") + std::strerror(errno));
  const char* p = trusted.data();
  size_t left = trusted.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) {
      close(fd);
      unlink(tmpl.c_str());
      return util::Status::Error(std::string("trust file: ") + std::strerror(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  ssl.set_trust_store(tmpl);
  ssl.set_enable_server_cert_auth(true);
  ssl.set_verify(true);  // the server's name must match its certificate
  util::MutexLock lock(&optsMu_);
  if (!trustFile_.empty()) unlink(trustFile_.c_str());
  trustFile_ = tmpl;
  mqttOptions_->set_ssl(std::move(ssl));
  return util::Status::OK();
}

void MqttTransport::SetGlobalTopicPrefix(const std::string& prefix) {
  util::MutexLock lock(&optsMu_);
  globalTopicPrefix_ = prefix;
}

void MqttTransport::SetCertDir(const std::string& folder) {
  util::MutexLock lock(&optsMu_);
  certDir_ = folder;
}

void MqttTransport::SetStartFailRetryCount(int count) { startFailRetryCount_ = count; }

void MqttTransport::SetReceiveChTimeout(int seconds) { receiveChTimeout_ = seconds; }

// ------------------------------------------------------------ construction

std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI,
                                                const std::string& clientID,
                                                const std::string& username,
                                                const std::string& password, bool cleanSession,
                                                uint8_t subQos, uint8_t pubQos,
                                                const MqttTransportOptions& options) {
  return std::make_shared<MqttTransport>(serverURI, clientID, username, password, cleanSession,
                                         subQos, pubQos, options);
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
