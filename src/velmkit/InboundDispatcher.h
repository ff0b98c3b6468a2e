// InboundDispatcher: the transport's way in. The client library's callback
// hands each received message (raw topic and payload) to Enqueue, which
// never waits: the message goes into a bounded queue (past its bounds it is
// dropped and counted, with one Warn line per overflow episode) that the
// dispatcher's delivery task empties in arrival order. The task removes the
// global prefix, reads the address and the envelope, calls the message
// handler, and offers the message to every interested channel sink (see
// ChannelSink.h), so a channel that is not read costs only itself.
//
// Thread-safety: every public operation may be called from any thread;
// Enqueue never waits. Once UnregisterChannel returns nothing is or will be
// delivered to that channel. A filter function or handler runs on the
// delivery task and must not register channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/Mutex.h"
#include "velmkit/ChannelFilter.h"
#include "velmkit/Message.h"
#include "velmkit/TransportOptions.h"

namespace waryfox::velmkit {

class ChannelSink;

class InboundDispatcher {
 public:
  // Uses the queue and channel bounds of `options`.
  explicit InboundDispatcher(const MqttTransportOptions& options);
  // Stops the delivery task and closes every sink (never the channels).
  ~InboundDispatcher();
  InboundDispatcher(const InboundDispatcher&) = delete;
  InboundDispatcher& operator=(const InboundDispatcher&) = delete;

  // Queues a received message for delivery, or drops and counts it when
  // the queue is full. Never waits and never throws.
  void Enqueue(std::string topic, std::string payload);

  // Registers a channel under a name (replacing one of that name; a filter
  // stored under the name stays in force). The dispatcher never closes it.
  void RegisterChannel(const std::string& name, std::shared_ptr<MessageCh> ch);
  void RegisterChannelWithFilter(const std::string& name, std::shared_ptr<MessageCh> ch,
                                 const VelmFilter& filter);
  void RegisterChannelWithFilterFunc(const std::string& name, std::shared_ptr<MessageCh> ch,
                                     FilterFunc filter);
  void UnregisterChannel(const std::string& name);
  std::vector<std::string> ChannelNames() const;
  // With a handler, payloads that read with an error are dropped (logged).
  void SetMessageHandler(MessageHandler handler);

  // Received topics carry a global prefix, removed before delivery.
  void SetPrefixed(bool prefixed) { prefixed_ = prefixed; }
  // Seconds a channel's forwarder offers one message (0 is taken as given).
  void SetReceiveChTimeout(int seconds) { receive_ch_timeout_ = seconds; }
  // Messages dropped so far: queue full, or a channel's backlog full (a
  // message dropped for two channels counts twice).
  uint64_t Dropped() const { return dropped_.load(); }
  // Messages received from the client so far (dropped ones included).
  uint64_t Received() const { return received_.load(std::memory_order_relaxed); }

 private:
  struct Incoming {
    std::string topic;
    std::string payload;
  };

  void DeliveryLoop(std::stop_token stop);
  void Deliver(const std::string& raw_topic, const std::string& payload);
  std::shared_ptr<ChannelSink> MakeSink(const std::string& name, std::shared_ptr<MessageCh> ch,
                                        std::optional<VelmFilter> filter, FilterFunc func);
  void ReplaceChannel(const std::string& name, std::shared_ptr<ChannelSink> sink)
      REQUIRES(channels_mu_);

  const size_t queue_messages_;
  const size_t queue_bytes_;
  const size_t channel_backlog_;
  const size_t channel_backlog_bytes_;
  std::atomic<bool> prefixed_{false};
  std::atomic<int> receive_ch_timeout_{10};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> received_{0};

  mutable util::Mutex channels_mu_;
  std::map<std::string, std::shared_ptr<ChannelSink>> channels_ GUARDED_BY(channels_mu_);
  MessageHandler msg_handler_ GUARDED_BY(channels_mu_);

  util::Mutex queue_mu_;
  util::CondVar queue_cv_;
  std::deque<Incoming> incoming_ GUARDED_BY(queue_mu_);
  size_t incoming_bytes_ GUARDED_BY(queue_mu_) = 0;
  uint64_t queue_episode_drops_ GUARDED_BY(queue_mu_) = 0;

  std::jthread delivery_thread_;  // last: stopped first
};

}  // namespace waryfox::velmkit
