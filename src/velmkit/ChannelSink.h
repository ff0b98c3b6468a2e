// ChannelSink: one channel registered on the transport, with its filter and
// a backlog of its own. The dispatcher's delivery task offers each message
// to every interested sink without ever waiting: a sink with room hands it
// to the channel at once, a full one keeps it in its backlog (bounded in
// messages and bytes; beyond the bound new messages are dropped and
// counted, with one Warn line per overflow episode giving the count, when
// the backlog has drained or the channel is unregistered). The sink's forwarder task offers the
// backlog to the channel in order, each message for at most the channel
// time-out; a message not taken in that time is missed with the line
// "<MqttAd> Channel is not read for N". So a channel that is not read costs
// only itself: the other channels, and the connection, go on.
//
// Thread-safety: Offer is called by the dispatcher's delivery task, with the
// dispatcher's registry lock held; Close and TakeBacklog by the dispatcher
// under the same lock. Once Close returns nothing is or will be
// delivered to the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "util/Mutex.h"
#include "velmkit/ChannelFilter.h"
#include "velmkit/Message.h"

namespace waryfox::velmkit {

class ChannelSink {
 public:
  // `timeout_sec` (the dispatcher's channel time-out) and `dropped` (its
  // drop counter) outlive the sink.
  ChannelSink(std::string name, std::shared_ptr<MessageCh> ch, std::optional<VelmFilter> filter,
              FilterFunc filter_func, size_t backlog_limit, size_t backlog_bytes,
              const std::atomic<int>* timeout_sec, std::atomic<uint64_t>* dropped);
  ~ChannelSink();
  ChannelSink(const ChannelSink&) = delete;
  ChannelSink& operator=(const ChannelSink&) = delete;

  // Decides by the filter function, else the filter record, else true. A
  // throwing filter function counts as not interested.
  bool Interested(const std::string& topic, const Address& addr, const VelmMessage& env) const;
  // Hands `m` (`bytes` long on the wire) to the channel or its backlog;
  // never waits.
  void Offer(std::shared_ptr<const Message> m, size_t bytes);
  // Stops the forwarder; a message it was offering goes back to the front
  // of the backlog. Idempotent.
  void Close();
  // The backlog, after Close (for a sink replacing this one).
  struct Waiting {
    std::shared_ptr<const Message> message;
    size_t bytes = 0;
  };
  std::deque<Waiting> TakeBacklog();
  // Puts messages in front of the backlog (before anything offered).
  void Adopt(std::deque<Waiting> backlog);

  const std::shared_ptr<MessageCh>& channel() const { return ch_; }
  const std::optional<VelmFilter>& filter() const { return filter_; }
  const FilterFunc& filter_func() const { return filter_func_; }

 private:
  void Forward(std::stop_token stop);
  void EndDropEpisode() REQUIRES(mu_);

  const std::string name_;
  const std::shared_ptr<MessageCh> ch_;
  const std::optional<VelmFilter> filter_;
  const FilterFunc filter_func_;
  const size_t backlog_limit_;
  const size_t backlog_bytes_limit_;
  const std::atomic<int>* const timeout_sec_;
  std::atomic<uint64_t>* const dropped_;

  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<Waiting> backlog_ GUARDED_BY(mu_);
  size_t backlog_bytes_ GUARDED_BY(mu_) = 0;
  bool busy_ GUARDED_BY(mu_) = false;  // the forwarder is offering a message
  uint64_t episode_drops_ GUARDED_BY(mu_) = 0;

  std::jthread forwarder_;  // last: stopped first
};

}  // namespace waryfox::velmkit
