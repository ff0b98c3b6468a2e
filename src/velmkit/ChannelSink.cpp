/*
 * Delivers messages to one channel without making the caller of Offer wait for a slow reader.
 * Offer tries the channel directly and otherwise queues the message, within limits on count and
 * bytes; the forwarder thread running Forward then sends the queue in order with a time limit.
 * Both sides share the backlog, its byte count and busy_ under mu_. To hand over to another sink,
 * Close comes first, then TakeBacklog, then Adopt on the successor.
 */
#include "velmkit/ChannelSink.h"

#include <chrono>

#include "log/Logger.h"
#include "velmkit/RouteUtils.h"

namespace waryfox::velmkit {
namespace {

log::Logger& Log() { return log::Logger::Library(); }

}  // namespace

ChannelSink::ChannelSink(std::string name, std::shared_ptr<MessageCh> ch,
                         std::optional<VelmFilter> filter, FilterFunc filter_func,
                         size_t backlog_limit, size_t backlog_bytes,
                         const std::atomic<int>* timeout_sec, std::atomic<uint64_t>* dropped)
    : name_(std::move(name)),
      ch_(std::move(ch)),
      filter_(std::move(filter)),
      filter_func_(std::move(filter_func)),
      backlog_limit_(backlog_limit),
      backlog_bytes_limit_(backlog_bytes),
      timeout_sec_(timeout_sec),
      dropped_(dropped) {
  // Started in the body, once every member is initialised, because Forward uses them at once.
  forwarder_ = std::jthread([this](std::stop_token stop) { Forward(stop); });
}

ChannelSink::~ChannelSink() { Close(); }

bool ChannelSink::Interested(const std::string& topic, const Address& addr,
                             const VelmMessage& env) const {
  // A filter function takes precedence over the filter record, and one that throws counts as not
  // interested.
  if (filter_func_) {
    try {
      return filter_func_(topic, addr, env);
    } catch (const std::exception& e) {
      Log().Errorf("<MqttAd> Filter CRASHED with error :%s", e.what());
    } catch (...) {
      Log().Errorf("<MqttAd> Filter CRASHED with error :unknown exception (channel %s)",
                   name_.c_str());
    }
    return false;
  }
  if (filter_) {
    const VelmFilter& f = *filter_;
    return utils::RouteIncludesTopic(f.Topic, topic) &&
           (f.Service == "*" || env.Service == f.Service) &&
           (f.Interface == "*" || env.Type == f.Interface);
  }
  return true;
}

void ChannelSink::Offer(std::shared_ptr<const Message> m, size_t bytes) {
  if (!ch_) return;
  util::MutexLock lock(&mu_);
  // busy_ covers a message already popped but still being sent; without it a new message could
  // overtake that one.
  if (backlog_.empty() && !busy_) {
    if (ch_->TrySend(m)) {
      EndDropEpisode();
      return;
    }
    if (ch_->IsClosed()) {
      // A channel closed while still registered, a fault of its owner: the
      // other channels still get the message.
      Log().Errorf("<MqttAd> onMessage CRASHED with error :send on closed channel (channel %s)",
                   name_.c_str());
      return;
    }
  }
  // The message in flight is not counted. With a limit of 100 bytes and 80 queued, one of 20 fits
  // and one of 30 is dropped.
  if (backlog_.size() >= backlog_limit_ || backlog_bytes_ + bytes > backlog_bytes_limit_) {
    episode_drops_++;
    dropped_->fetch_add(1, std::memory_order_relaxed);
    return;
  }
  backlog_.push_back(Waiting{std::move(m), bytes});
  backlog_bytes_ += bytes;
  cv_.Signal();
}

// Callers hold mu_. Drops are summed up in one warning per episode instead of one line each.
void ChannelSink::EndDropEpisode() {
  if (episode_drops_ == 0) return;
  Log().Warnf("<MqttAd> Channel %s was full: dropped %llu messages", name_.c_str(),
              static_cast<unsigned long long>(episode_drops_));
  episode_drops_ = 0;
}

void ChannelSink::Forward(std::stop_token stop) {
  while (true) {
    Waiting w;
    {
      util::MutexLock lock(&mu_);
      if (!cv_.Wait(&mu_, stop, [this] {
            mu_.AssertHeld();
            return !backlog_.empty();
          })) {
        return;
      }
      // Popped before sending so that mu_ is free during SendFor and Offer never waits for the
      // reader.
      w = std::move(backlog_.front());
      backlog_.pop_front();
      backlog_bytes_ -= w.bytes;
      busy_ = true;
      if (backlog_.empty()) EndDropEpisode();  // caught up
    }
    const int seconds = timeout_sec_->load();
    util::Status st = ch_->SendFor(w.message, std::chrono::seconds(seconds), stop);
    util::MutexLock lock(&mu_);
    busy_ = false;
    if (st.ok()) continue;
    if (stop.stop_requested()) {
      // Back at the front with its bytes restored, the unsent message keeps its place. After a
      // timeout or on a closed channel it is discarded instead.
      backlog_bytes_ += w.bytes;
      backlog_.push_front(std::move(w));  // for a sink that takes over
      return;
    }
    if (ch_->IsClosed()) {
      Log().Errorf("<MqttAd> onMessage CRASHED with error :%s (channel %s)", st.message().c_str(),
                   name_.c_str());
    } else {
      Log().Infof("<MqttAd> Channel is not read for %d", seconds);
    }
  }
}

void ChannelSink::Close() {
  if (forwarder_.joinable()) {
    // The join comes before taking mu_, since Forward needs that lock to finish. The joinable test
    // lets the destructor repeat an earlier Close.
    forwarder_.request_stop();
    forwarder_.join();
  }
  util::MutexLock lock(&mu_);
  EndDropEpisode();
}

std::deque<ChannelSink::Waiting> ChannelSink::TakeBacklog() {
  util::MutexLock lock(&mu_);
  backlog_bytes_ = 0;
  return std::exchange(backlog_, {});
}

// The adopted messages go ahead of those already queued here: 1, 2 before 3 gives 1, 2, 3. The
// limits are not applied, so Offer may drop until the queue shrinks.
void ChannelSink::Adopt(std::deque<Waiting> backlog) {
  util::MutexLock lock(&mu_);
  for (const auto& w : backlog) backlog_bytes_ += w.bytes;
  backlog.insert(backlog.end(), std::make_move_iterator(backlog_.begin()),
                 std::make_move_iterator(backlog_.end()));
  backlog_ = std::move(backlog);
  if (!backlog_.empty()) cv_.Signal();
}

}  // namespace waryfox::velmkit
