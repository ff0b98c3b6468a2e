#include "velmkit/Outbox.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "log/Logger.h"
#include "velmkit/TopicCheck.h"

namespace waryfox::velmkit {
namespace {

log::Logger& Log() { return log::Logger::Library(); }

// Pause before handing waiting publishes to a client whose window is full.
constexpr util::Duration kWindowFullPause = std::chrono::milliseconds(5);
// Step of a waiting publish's wait for it to leave the queue.
constexpr util::Duration kSyncPollStep = std::chrono::milliseconds(2);

}  // namespace

// What a waiting publish waits on: the client's delivery once it has been
// handed over, or the news that it was dropped.
struct Outbox::SyncWait {
  util::Mutex mu;
  std::shared_ptr<Delivery> delivery GUARDED_BY(mu);
  bool dropped GUARDED_BY(mu) = false;

  void Drop() {
    util::MutexLock lock(&mu);
    dropped = true;
  }
};

Outbox::Outbox(OutboxLink* link, uint8_t qos, bool clean_session,
               const MqttTransportOptions& options)
    : link_(link), qos_(qos), clean_session_(clean_session), options_(options) {
  publish_thread_ = std::jthread([this](std::stop_token stop) { PublishLoop(stop); });
}

Outbox::~Outbox() {
  publish_thread_.request_stop();
  if (publish_thread_.joinable()) publish_thread_.join();
}

void Outbox::Open() {
  {
    util::MutexLock lock(&mu_);
    running_ = true;
  }
  Wake();
}

bool Outbox::Close() {
  size_t unsent = 0;
  bool in_progress = true;
  {
    util::MutexLock lock(&mu_);
    ReclaimLocked();
    // Known only where acknowledgements are tracked (QoS 1, clean session);
    // QoS 0 publishes are never waited for.
    in_progress = qos_ > 0 && (!clean_session_ || !in_flight_.empty());
    running_ = false;
    unsent = queue_.size();
    for (auto& p : queue_) {
      if (p.waiter) p.waiter->Drop();
    }
    queue_.clear();
    queue_bytes_ = 0;
    in_flight_.clear();
    in_flight_bytes_ = 0;
    watched_ = 0;
    EndOverflowLocked();
  }
  NotifyAcknowledged();
  if (unsent > 0) Log().Warnf("<MqttAd> %zu publishes were not sent before the stop", unsent);
  return in_progress;
}

void Outbox::Wake() {
  {
    util::MutexLock lock(&wake_mu_);
    wakes_++;
  }
  wake_cv_.SignalAll();
}

void Outbox::Delivered() {
  // A watched publish counts from its Enqueue (which wakes the task itself
  // afterwards) until the task has seen its outcome, so an outcome it waits
  // for always wakes the task. The outcome of an earlier publish may be
  // what it waits for: the task takes the outcomes in the order the
  // publishes were handed over.
  if (watched_.load() > 0) Wake();
}

void Outbox::SetBirth(const std::string& topic, const std::string& payload) {
  {
    util::MutexLock lock(&mu_);
    birth_topic_ = topic;
    birth_payload_ = payload;
    announced_session_.reset();
  }
  Wake();
}

void Outbox::Announce() {
  std::string topic;
  std::string payload;
  {
    util::MutexLock lock(&mu_);
    if (birth_topic_.empty() || !running_ || !link_->IsConnected()) return;
    // Sessions count every loss and stop: a new one is a new connection.
    const uint64_t session = link_->Session();
    if (announced_session_ == session) return;
    announced_session_ = session;
    topic = birth_topic_;
    payload = birth_payload_;
  }
  if (util::Status st = Publish(topic, std::move(payload), /*wait=*/false, /*retained=*/true);
      !st.ok()) {
    Log().Errorf("<MqttAd> Could not publish the birth message on %s: %s",
                 PrintableTopic(topic).c_str(), st.message().c_str());
  }
}

size_t Outbox::Pending() const {
  util::MutexLock lock(&mu_);
  return queue_.size();
}

util::Status Outbox::Publish(const std::string& topic, std::string payload, bool wait,
                             bool retained, std::stop_token stop) {
  return Enqueue(
      Item{topic, std::move(payload), wait ? std::make_shared<SyncWait>() : nullptr, retained, {}},
      stop);
}

util::Status Outbox::PublishAcknowledged(const std::string& topic, std::string payload,
                                         std::function<void()> acknowledged) {
  if (qos_ == 0 || !clean_session_) {
    return util::Status::Error("acknowledgements are not tracked");
  }
  return Enqueue(Item{topic, std::move(payload), nullptr, false, std::move(acknowledged)}, {});
}

util::Status Outbox::Enqueue(Item item, std::stop_token stop) {
  std::shared_ptr<SyncWait> waiter = item.waiter;
  const bool watched = static_cast<bool>(item.acknowledged);
  bool buffered = false;
  {
    util::MutexLock lock(&mu_);
    ReclaimLocked();
    util::Status error = util::Status::Error("not connected");
    SendResult result = SendResult::kDisconnected;
    if (queue_.empty()) result = SendLocked(item, &error);
    if (result == SendResult::kFailed) return error;
    if (result != SendResult::kSent) {
      // Kept in order for the connection to come back (QoS 1 only; nothing
      // is kept before Open or after Close).
      if (!running_ || qos_ == 0) return error;
      BufferLocked(std::move(item));
      buffered = true;
    }
    if (watched) watched_++;
  }
  // The task looks at the acknowledgement of a watched publish.
  if (buffered || watched) Wake();
  if (!waiter) return util::Status::OK();
  return WaitFor(waiter, stop);
}

void Outbox::AcknowledgedLocked(Item& item) {
  if (!item.acknowledged) return;
  acknowledged_.push_back(std::move(item.acknowledged));
  item.acknowledged = nullptr;
  watched_--;
}

void Outbox::NotifyAcknowledged() {
  std::vector<std::function<void()>> ready;
  {
    util::MutexLock lock(&mu_);
    ReclaimLocked();
    ready.swap(acknowledged_);
  }
  for (auto& fn : ready) fn();
}

util::Status Outbox::WaitFor(const std::shared_ptr<SyncWait>& waiter, std::stop_token stop) {
  util::Clock* clock = options_.clock;
  const util::Duration deadline = clock->Monotonic() + sync_publish_timeout_;
  std::shared_ptr<Delivery> delivery;
  while (true) {
    {
      util::MutexLock lock(&waiter->mu);
      if (waiter->dropped) return util::Status::Error("publish dropped");
      delivery = waiter->delivery;
    }
    if (delivery) break;
    if (clock->Monotonic() >= deadline) return util::Status::Error("publish timed out");
    if (!clock->SleepFor(kSyncPollStep, stop)) return util::Status::Error("publish stopped");
  }
  if (stop.stop_possible()) {
    // The client's wait cannot be stopped: looked at in steps instead.
    while (!delivery->IsComplete()) {
      if (clock->Monotonic() >= deadline) return util::Status::Error("publish timed out");
      if (!clock->SleepFor(kSyncPollStep, stop)) return util::Status::Error("publish stopped");
    }
  }
  return delivery->Wait(std::max(deadline - clock->Monotonic(), util::Duration::zero()));
}

bool Outbox::Flush() {
  while (true) {
    util::MutexLock lock(&mu_);
    ReclaimLocked();
    if (queue_.empty()) {
      EndOverflowLocked();  // the outage, if any, is over
      return false;
    }
    if (!running_) return false;
    util::Status error;
    const size_t bytes = queue_.front().bytes();  // the item is moved out when sent
    switch (SendLocked(queue_.front(), &error)) {
      case SendResult::kSent:
        queue_bytes_ -= bytes;
        queue_.pop_front();
        break;
      case SendResult::kDisconnected:
        return false;
      case SendResult::kRetryLater:
        return true;
      case SendResult::kFailed:
        Log().Errorf("<MqttAd> Publish to %s dropped: %s",
                     PrintableTopic(queue_.front().topic).c_str(), error.message().c_str());
        DropFrontLocked();
        break;
    }
  }
}

void Outbox::PublishLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    uint64_t seen = 0;
    {
      util::MutexLock lock(&wake_mu_);
      seen = wakes_;
    }
    Announce();
    const bool retry = Flush();
    NotifyAcknowledged();
    if (retry) {
      options_.clock->SleepFor(kWindowFullPause, stop);
      continue;
    }
    util::MutexLock lock(&wake_mu_);
    wake_cv_.Wait(&wake_mu_, stop, [&] {
      wake_mu_.AssertHeld();
      return wakes_ != seen;
    });
  }
}

Outbox::SendResult Outbox::SendLocked(Item& item, util::Status* error) {
  const bool tracked = qos_ > 0 && clean_session_;
  // The bytes the broker has not acknowledged yet are bounded; one publish
  // always goes out, however large.
  if (tracked && !in_flight_.empty() &&
      in_flight_bytes_ + item.bytes() > options_.in_flight_bytes) {
    *error = util::Status::Error("too many bytes waiting for the broker's acknowledgement");
    return SendResult::kRetryLater;
  }
  // Read before handing over: a connection lost meanwhile (the broker may
  // close it at once) must count as lost after this publish.
  const uint64_t session = link_->Session();
  const util::Duration sent_at = options_.clock->Monotonic();
  std::shared_ptr<Delivery> delivery;
  const SendResult result = link_->Send(item.topic, item.payload, item.retained, &delivery, error);
  if (result != SendResult::kSent) return result;
  if (item.waiter) {
    util::MutexLock lock(&item.waiter->mu);
    item.waiter->delivery = delivery;
  }
  // With a clean session the client forgets what the broker had not
  // acknowledged when the link drops: keep it to send it again.
  if (tracked) {
    in_flight_bytes_ += item.bytes();
    in_flight_.push_back(InFlight{std::move(item), std::move(delivery), session, sent_at});
  }
  return SendResult::kSent;
}

void Outbox::BufferLocked(Item item) {
  queue_bytes_ += item.bytes();
  queue_.push_back(std::move(item));
  TrimLocked();
}

void Outbox::TrimLocked() {
  while (!queue_.empty() &&
         (queue_.size() > options_.outage_buffer || queue_bytes_ > options_.outage_buffer_bytes)) {
    if (!outage_warned_) {
      outage_warned_ = true;
      Log().Warnf("<MqttAd> %zu publishes are waiting for the broker: dropping the oldest",
                  queue_.size());
    }
    if (overflow_drops_++ == 0) overflow_first_topic_ = queue_.front().topic;
    DropFrontLocked();
  }
}

void Outbox::DropFrontLocked() {
  if (queue_.front().waiter) queue_.front().waiter->Drop();
  if (queue_.front().acknowledged) watched_--;
  queue_bytes_ -= queue_.front().bytes();
  queue_.pop_front();
  dropped_++;
}

void Outbox::EndOverflowLocked() {
  outage_warned_ = false;
  if (overflow_drops_ == 0) return;
  Log().Warnf("<MqttAd> Outgoing queue was full: dropped %llu publishes, the first on %s",
              static_cast<unsigned long long>(overflow_drops_),
              PrintableTopic(overflow_first_topic_).c_str());
  overflow_drops_ = 0;
  overflow_first_topic_.clear();
}

bool Outbox::IsPoisonLocked(InFlight& f, uint64_t lost_session) {
  const util::Duration lost_at = link_->LostAt();
  // Only the loss that ended the connection it went out on, and soon after.
  const bool right_after = f.session + 1 == lost_session && lost_at >= f.sent_at &&
                           lost_at - f.sent_at <= options_.poison_window;
  f.item.losses = right_after ? f.item.losses + 1 : 0;
  return f.item.losses >= options_.poison_losses;
}

void Outbox::ReclaimLocked() {
  const uint64_t session = link_->Session();
  if (session == reclaimed_session_) {
    // The client fails the deliveries of a dropped connection before it
    // reports the loss: such a publish is kept until the loss is counted
    // (below), else it would be lost, neither sent again nor counted as a
    // poison publish's try.
    while (!in_flight_.empty() && in_flight_.front().delivery->IsComplete() &&
           (in_flight_.front().delivery->IsAcknowledged() ||
            (link_->IsConnected() && link_->Session() == session))) {
      Item& done = in_flight_.front().item;
      if (in_flight_.front().delivery->IsAcknowledged()) {
        AcknowledgedLocked(done);
      } else if (done.acknowledged) {
        watched_--;  // failed by the client: never acknowledged
      }
      in_flight_bytes_ -= in_flight_.front().item.bytes();
      in_flight_.pop_front();
    }
    return;
  }
  // The connection was lost: what the broker had not acknowledged goes out
  // again, before anything published since.
  reclaimed_session_ = session;
  std::deque<Item> again;
  bool first = true;
  for (auto& f : in_flight_) {
    if (f.delivery->IsAcknowledged()) {
      AcknowledgedLocked(f.item);
      continue;
    }
    // A broker that closes the connection for a publish does so before
    // acknowledging it: the oldest unacknowledged one is the suspect. Sent
    // again each time, it would take the service off the bus for good.
    if (std::exchange(first, false) && IsPoisonLocked(f, session)) {
      Log().Errorf(
          "<MqttAd> Publish to %s dropped: the broker closed the connection right after it %d "
          "times in a row",
          PrintableTopic(f.item.topic).c_str(), f.item.losses);
      if (f.item.waiter) f.item.waiter->Drop();
      if (f.item.acknowledged) watched_--;
      dropped_++;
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
  for (const auto& p : again) queue_bytes_ += p.bytes();
  queue_.insert(queue_.begin(), std::make_move_iterator(again.begin()),
                std::make_move_iterator(again.end()));
  TrimLocked();
}

}  // namespace waryfox::velmkit
