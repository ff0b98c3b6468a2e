#include "tests/support/FakeBus.h"

#include "tests/support/Eventually.h"
#include "velmkit/RouteUtils.h"

namespace waryfox::testsupport {
namespace {

velmkit::VelmMessage NodeListAnswer(const std::string& service, const std::string& value,
                                    const std::string& value_type) {
  std::string envelope = R"({"type":"evt.network.all_nodes_report","serv":")" + service +
                         R"(","val_t":")" + value_type + R"(","val":)" + value +
                         R"(,"props":null,"tags":null,"corid":"","uid":"a-1"})";
  return velmkit::NewMessageFromBytes(envelope).first;
}

}  // namespace

FakeBus::FakeBus(util::Clock* clock)
    : clock_(clock), stream_(std::make_shared<velmkit::MessageCh>(10, clock)) {}

util::Status FakeBus::Publish(const velmkit::Address& address, const velmkit::VelmMessage& msg) {
  auto text = msg.SerializeToJson();
  if (!text.ok()) return text.status();
  velmkit::Address a = address;
  util::MutexLock lock(&mu_);
  return RecordLocked(a.Serialize(), msg, std::move(*text));
}

util::Result<velmkit::Bus::Outgoing> FakeBus::Encode(const velmkit::Address& address,
                                                     const velmkit::VelmMessage& msg) {
  auto text = msg.SerializeToJson();
  if (!text.ok()) return text.status();
  velmkit::Address a = address;
  return Outgoing{a.Serialize(), std::move(*text)};
}

util::Status FakeBus::PublishAcknowledged(const std::string& topic, const std::string& payload,
                                          std::function<void()> acknowledged) {
  auto [msg, parsed] = velmkit::NewMessageFromBytes(payload);
  if (!parsed.ok()) return parsed;
  {
    util::MutexLock lock(&mu_);
    if (util::Status st = RecordLocked(topic, msg, payload); !st.ok()) return st;
    if (hold_acks_) {
      held_acks_.push_back(std::move(acknowledged));
      return util::Status::OK();
    }
  }
  acknowledged();
  return util::Status::OK();
}

util::Status FakeBus::RecordLocked(std::string topic, const velmkit::VelmMessage& msg,
                                   std::string text) {
  if (fail_ != 0 && fail_after_ > 0) {
    fail_after_--;
  } else if (fail_ != 0) {
    if (fail_ > 0) fail_--;
    failed_++;
    return util::Status::Error("publish failed");
  }
  last_size_ = text.size();
  if (only_sizes_) return util::Status::OK();
  Published p;
  p.topic = std::move(topic);
  p.msg = msg;
  p.json = std::move(text);
  auto parsed = nlohmann::json::parse(p.json, nullptr, false);
  if (parsed.is_object() && parsed.contains("val")) p.value = parsed["val"];
  if (on_publish_) on_publish_(p);
  published_.push_back(std::move(p));
  // A held publish waits (like one to a lost broker) until released; the
  // bounded wait keeps a failing test from hanging.
  (void)held_cv_.WaitFor(&mu_, std::stop_token{}, std::chrono::seconds(10),
                         [this]() NO_THREAD_SAFETY_ANALYSIS { return !hold_; });
  return util::Status::OK();
}

void FakeBus::HoldAcknowledgements() {
  util::MutexLock lock(&mu_);
  hold_acks_ = true;
}

size_t FakeBus::AcknowledgeHeld() {
  std::vector<std::function<void()>> acks;
  {
    util::MutexLock lock(&mu_);
    acks.swap(held_acks_);
  }
  for (auto& ack : acks) ack();
  return acks.size();
}

size_t FakeBus::ForgetHeldAcknowledgements() {
  util::MutexLock lock(&mu_);
  const size_t n = held_acks_.size();
  held_acks_.clear();
  return n;
}

void FakeBus::OnPublish(std::function<void(const Published&)> hook) {
  util::MutexLock lock(&mu_);
  on_publish_ = std::move(hook);
}

util::Status FakeBus::PublishRetained(const std::string& topic, const std::string& payload) {
  util::MutexLock lock(&mu_);
  HoldRetainedLocked(topic, payload);
  if (!only_sizes_) retained_.push_back({topic, payload, clock_->Monotonic()});
  return util::Status::OK();
}

util::Status FakeBus::WatchTopic(const std::string& topic,
                                 std::function<void(const std::string& payload)> on_payload) {
  util::MutexLock lock(&mu_);
  watched_[topic] = std::move(on_payload);
  return util::Status::OK();
}

std::vector<std::string> FakeBus::WatchedTopics() const {
  util::MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [topic, handler] : watched_) out.push_back(topic);
  return out;
}

bool FakeBus::SendPlain(const std::string& topic, const std::string& payload) {
  std::function<void(const std::string&)> handler;
  {
    util::MutexLock lock(&mu_);
    auto it = watched_.find(topic);
    if (it == watched_.end()) return false;
    handler = it->second;
  }
  handler(payload);
  return true;
}

void FakeBus::HoldRetainedLocked(const std::string& topic, const std::string& payload) {
  if (payload.empty()) {
    held_retained_.erase(topic);
  } else {
    held_retained_[topic] = payload;
  }
}

void FakeBus::HoldRetained(const std::string& topic, const std::string& payload) {
  util::MutexLock lock(&mu_);
  HoldRetainedLocked(topic, payload);
}

void FakeBus::Reconnect() {
  {
    util::MutexLock lock(&mu_);
    held_retained_.clear();
  }
  connections_++;
}

std::vector<std::string> FakeBus::HeldRetainedTopics() const {
  util::MutexLock lock(&mu_);
  std::vector<std::string> topics;
  for (const auto& [topic, payload] : held_retained_) topics.push_back(topic);
  return topics;
}

util::Result<std::vector<std::string>> FakeBus::RetainedTopics(const std::string& filter,
                                                               std::stop_token) {
  util::MutexLock lock(&mu_);
  std::vector<std::string> topics;
  for (const auto& [topic, payload] : held_retained_) {
    if (topics.size() == retained_reading_limit_) break;
    if (velmkit::utils::RouteIncludesTopic(filter, topic)) topics.push_back(topic);
  }
  return topics;
}

void FakeBus::LimitRetainedReading(size_t n) {
  util::MutexLock lock(&mu_);
  retained_reading_limit_ = n;
}

std::vector<FakeBus::Retained> FakeBus::RetainedPublishes() const {
  util::MutexLock lock(&mu_);
  return retained_;
}

void FakeBus::RegisterChannelWithFilter(const std::string& name,
                                        std::shared_ptr<velmkit::MessageCh> ch,
                                        const velmkit::VelmFilter& filter) {
  util::MutexLock lock(&mu_);
  name_ = name;
  filter_ = filter;
  ch_ = std::move(ch);
  registrations_++;
}

void FakeBus::UnregisterChannel(const std::string& name) {
  util::MutexLock lock(&mu_);
  if (name == name_) ch_.reset();
}

util::Result<velmkit::VelmMessage> FakeBus::Request(const std::string& request_topic,
                                                    const velmkit::VelmMessage& request,
                                                    const std::string& response_topic,
                                                    const std::string& response_service,
                                                    const std::string& response_type,
                                                    int64_t timeout_sec, std::stop_token stop) {
  {
    util::MutexLock lock(&mu_);
    requests_.push_back(
        {request_topic, request, response_topic, response_service, response_type, timeout_sec});
    if (!script_.empty()) {
      auto next = std::move(script_.front());
      script_.pop_front();
      return next;
    }
    auto standing = standing_.find(response_service);
    if (standing != standing_.end()) return standing->second;
  }
  // A silent peer.
  if (!clock_->SleepFor(std::chrono::seconds(timeout_sec), stop)) {
    return util::Status::Error("request stopped");
  }
  return util::Status::Error("request timed out");
}

void FakeBus::FailPublishes(int n, int after) {
  util::MutexLock lock(&mu_);
  fail_ = n;
  fail_after_ = after;
}

void FakeBus::HoldPublishes() {
  util::MutexLock lock(&mu_);
  hold_ = true;
}

void FakeBus::ReleasePublishes() {
  util::MutexLock lock(&mu_);
  hold_ = false;
  held_cv_.SignalAll();
}

std::vector<FakeBus::Published> FakeBus::All() const {
  util::MutexLock lock(&mu_);
  return published_;
}

std::vector<FakeBus::Published> FakeBus::OfType(std::string_view type) const {
  std::vector<Published> out;
  for (auto& p : All()) {
    if (p.msg.Type == type) out.push_back(std::move(p));
  }
  return out;
}

std::vector<nlohmann::json> FakeBus::Alerts() const {
  std::vector<nlohmann::json> out;
  for (auto& p : OfType("evt.alert.sys_report")) out.push_back(std::move(p.value));
  return out;
}

std::vector<std::string> FakeBus::Topics() const {
  util::MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& p : published_) out.push_back(p.topic);
  return out;
}

std::vector<velmkit::VelmMessage> FakeBus::Messages() const {
  util::MutexLock lock(&mu_);
  std::vector<velmkit::VelmMessage> out;
  for (const auto& p : published_) out.push_back(p.msg);
  return out;
}

size_t FakeBus::Count() const {
  util::MutexLock lock(&mu_);
  return published_.size();
}

int FakeBus::FailedCount() const {
  util::MutexLock lock(&mu_);
  return failed_;
}

void FakeBus::Clear() {
  util::MutexLock lock(&mu_);
  published_.clear();
  retained_.clear();
}

void FakeBus::KeepOnlySizes() {
  util::MutexLock lock(&mu_);
  only_sizes_ = true;
}

size_t FakeBus::LastSize() const {
  util::MutexLock lock(&mu_);
  return last_size_;
}

bool FakeBus::WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Count() >= n; }, timeout);
}

std::shared_ptr<velmkit::MessageCh> FakeBus::Channel() const {
  util::MutexLock lock(&mu_);
  return ch_;
}

std::string FakeBus::Name() const {
  util::MutexLock lock(&mu_);
  return name_;
}

velmkit::VelmFilter FakeBus::Filter() const {
  util::MutexLock lock(&mu_);
  return filter_;
}

int FakeBus::Registrations() const {
  util::MutexLock lock(&mu_);
  return registrations_;
}

bool FakeBus::CanRequest() {
  util::MutexLock lock(&mu_);
  return serving_;
}

void FakeBus::ServeRequests() {
  util::MutexLock lock(&mu_);
  serving_ = true;
}

void FakeBus::Answer(velmkit::VelmMessage answer) {
  util::MutexLock lock(&mu_);
  serving_ = true;
  script_.push_back(std::move(answer));
}

void FakeBus::AnswerNodes(const std::string& service, const std::string& value,
                          const std::string& value_type) {
  Answer(NodeListAnswer(service, value, value_type));
}

void FakeBus::AlwaysAnswerNodes(const std::string& service, const std::string& value) {
  util::MutexLock lock(&mu_);
  serving_ = true;
  standing_[service] = NodeListAnswer(service, value, "object");
}

void FakeBus::Fail(const std::string& error) {
  util::MutexLock lock(&mu_);
  serving_ = true;
  script_.push_back(util::Status::Error(error));
}

std::vector<FakeBus::SentRequest> FakeBus::requests() const {
  util::MutexLock lock(&mu_);
  return requests_;
}

}  // namespace waryfox::testsupport
