/*
 * Passes received messages from the caller of Enqueue to the handler and the channel sinks through
 * one queue and one thread. Enqueue touches only the queue under queue_mu_, while DeliveryLoop
 * takes one message at a time and runs Deliver with that lock released, so slow delivery does not
 * hold up the caller. The sinks and the handler are guarded by channels_mu_, which registration
 * and the offering loop both take, so a sink is never swapped in the middle of a round of offers.
 * Replacing a registration builds a new sink and closes the old one before the new one takes its
 * place.
 */
#include "velmkit/InboundDispatcher.h"

#include <utility>

#include "log/Logger.h"
#include "velmkit/ChannelSink.h"
#include "velmkit/RouteUtils.h"

namespace waryfox::velmkit {
namespace {

log::Logger& Log() { return log::Logger::Library(); }

}  // namespace

InboundDispatcher::InboundDispatcher(const MqttTransportOptions& options)
    : queue_messages_(options.delivery_queue_messages),
      queue_bytes_(options.delivery_queue_bytes),
      channel_backlog_(options.channel_backlog),
      channel_backlog_bytes_(options.channel_backlog_bytes) {
  // Started in the body, when the mutexes, the queue and the bounds it uses are already
  // constructed.
  delivery_thread_ = std::jthread([this](std::stop_token stop) { DeliveryLoop(stop); });
}

InboundDispatcher::~InboundDispatcher() {
  // Joined before channels_mu_ is taken: Deliver needs that lock, so joining while holding it
  // could wait forever.
  delivery_thread_.request_stop();
  if (delivery_thread_.joinable()) delivery_thread_.join();
  util::MutexLock lock(&channels_mu_);
  for (auto& [name, sink] : channels_) sink->Close();
  channels_.clear();
}

void InboundDispatcher::Enqueue(std::string topic, std::string payload) {
  // Summed before the moves below empty the strings. DeliveryLoop subtracts the same sum when it
  // takes the message out.
  const size_t bytes = topic.size() + payload.size();
  received_.fetch_add(1, std::memory_order_relaxed);
  util::MutexLock lock(&queue_mu_);
  // Either bound is enough to drop. With a byte bound of 1000 and 900 bytes queued, a message of
  // 100 bytes still fits and one of 101 is dropped.
  if (incoming_.size() >= queue_messages_ || incoming_bytes_ + bytes > queue_bytes_) {
    queue_episode_drops_++;
    dropped_++;
    return;
  }
  incoming_.push_back(Incoming{std::move(topic), std::move(payload)});
  incoming_bytes_ += bytes;
  queue_cv_.Signal();
}

void InboundDispatcher::ReplaceChannel(const std::string& name, std::shared_ptr<ChannelSink> sink) {
  auto it = channels_.find(name);
  if (it != channels_.end()) {
    // The old forwarder stops first; messages waiting for the same channel
    // stay waiting for it.
    it->second->Close();
    // Close has to come first, as it puts a message still being offered back into the backlog. For
    // a different channel the old backlog is not carried over.
    if (it->second->channel() == sink->channel()) sink->Adopt(it->second->TakeBacklog());
    it->second = std::move(sink);
  } else {
    channels_.emplace(name, std::move(sink));
  }
}

std::shared_ptr<ChannelSink> InboundDispatcher::MakeSink(const std::string& name,
                                                         std::shared_ptr<MessageCh> ch,
                                                         std::optional<VelmFilter> filter,
                                                         FilterFunc func) {
  // The time-out and the drop counter go in by address, so sinks share the dispatcher's current
  // time-out and add to the same total as Enqueue.
  return std::make_shared<ChannelSink>(name, std::move(ch), std::move(filter), std::move(func),
                                       channel_backlog_, channel_backlog_bytes_,
                                       &receive_ch_timeout_, &dropped_);
}

void InboundDispatcher::RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch) {
  util::MutexLock lock(&channels_mu_);
  std::optional<VelmFilter> filter;
  FilterFunc func;
  if (auto it = channels_.find(name); it != channels_.end()) {
    // Returning here leaves the running sink, its forwarder and its backlog untouched.
    if (it->second->channel() == ch) return;  // nothing changes
    filter = it->second->filter();
    func = it->second->filter_func();
  }
  ReplaceChannel(name, MakeSink(name, std::move(ch), std::move(filter), std::move(func)));
}

void InboundDispatcher::RegisterChannelWithFilter(const std::string& name,
                                                  std::shared_ptr<MessageCh> ch,
                                                  const VelmFilter& filter) {
  util::MutexLock lock(&channels_mu_);
  FilterFunc func;
  // A filter function stored under the name is carried over, and Interested asks it before the new
  // record.
  if (auto it = channels_.find(name); it != channels_.end()) func = it->second->filter_func();
  ReplaceChannel(name, MakeSink(name, std::move(ch), filter, std::move(func)));
}

void InboundDispatcher::RegisterChannelWithFilterFunc(const std::string& name,
                                                      std::shared_ptr<MessageCh> ch,
                                                      FilterFunc filter) {
  util::MutexLock lock(&channels_mu_);
  std::optional<VelmFilter> record;
  // The stored record is kept beside the new function and decides again if the sink's function is
  // empty.
  if (auto it = channels_.find(name); it != channels_.end()) record = it->second->filter();
  ReplaceChannel(name, MakeSink(name, std::move(ch), std::move(record), std::move(filter)));
}

void InboundDispatcher::UnregisterChannel(const std::string& name) {
  util::MutexLock lock(&channels_mu_);
  auto it = channels_.find(name);
  if (it == channels_.end()) return;
  it->second->Close();  // no delivery in progress or to come
  channels_.erase(it);
}

std::vector<std::string> InboundDispatcher::ChannelNames() const {
  util::MutexLock lock(&channels_mu_);
  std::vector<std::string> names;
  for (const auto& [n, c] : channels_) names.push_back(n);
  return names;
}

void InboundDispatcher::SetMessageHandler(MessageHandler handler) {
  util::MutexLock lock(&channels_mu_);
  // Deliver works on a copy, so a call already under way can still finish in the old handler after
  // this returns.
  msg_handler_ = std::move(handler);
}

void InboundDispatcher::DeliveryLoop(std::stop_token stop) {
  while (true) {
    Incoming in;
    uint64_t ended_episode = 0;
    {
      util::MutexLock lock(&queue_mu_);
      // A false result is the task's only way out of the loop.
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
    // Logged after queue_mu_ is released, so that writing the line cannot hold up Enqueue.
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

void InboundDispatcher::Deliver(const std::string& raw_topic, const std::string& payload) {
  if (Log().Enabled(log::Level::kTrace)) {
    Log().Log(log::Level::kTrace, "<MqttAd> New msg from TOPIC: " + raw_topic);
  }
  std::string prefix;
  std::string topic = raw_topic;
  // From here on the address, the handler and the filters see the topic without its prefix, which
  // travels on only inside the Message.
  if (prefixed_) std::tie(prefix, topic) = DetachGlobalPrefixFromTopic(raw_topic);
  auto addr = NewAddressFromString(topic);
  if (!addr.ok()) {
    // A topic that gives no address ends here, so neither the handler nor a channel sees the
    // message.
    Log().Errorf("<MqttAd> Error processing address :%s", addr.status().message().c_str());
    return;
  }
  auto [env, read_status] = NewMessageFromBytes(payload);
  // Parsed once and shared as const: each interested sink gets its own Message, but they all point
  // to the same address and envelope.
  auto shared_addr = std::make_shared<const Address>(std::move(*addr));
  auto shared_env = std::make_shared<const VelmMessage>(std::move(env));
  MessageHandler handler;
  {
    util::MutexLock lock(&channels_mu_);
    // Copied so that the handler runs without channels_mu_, and registration need not wait for it.
    handler = msg_handler_;
  }
  if (handler) {
    // The return also keeps the message from the channels. Without a handler, read_status is not
    // looked at and the envelope is offered as it was read.
    if (!read_status.ok()) {
      Log().Debugf("<MqttAd> Payload: %s", payload.c_str());
      Log().Errorf("<MqttAd> Error processing payload :%s", read_status.message().c_str());
      return;
    }
    // If the handler throws, the exception goes up to DeliveryLoop and no channel is offered this
    // message.
    handler(topic, *shared_addr, *shared_env, payload);
  }
  // Offers never wait: a full channel keeps the message in its own backlog.
  const size_t bytes = raw_topic.size() + payload.size();
  // Held over the whole round, filter functions included. A filter function that registered a
  // channel would ask for this lock again on the same thread.
  util::MutexLock lock(&channels_mu_);
  for (const auto& [name, sink] : channels_) {
    if (!sink->channel() || !sink->Interested(topic, *shared_addr, *shared_env)) continue;
    sink->Offer(std::make_shared<const Message>(Message{topic, shared_addr, shared_env, prefix}),
                bytes);
  }
}

}  // namespace waryfox::velmkit
