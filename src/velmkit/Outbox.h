// Outbox: the transport's way out. A publish is handed to the client at
// once when nothing older waits; while the transport is open but the broker
// is unreachable (or the client's window is full), QoS 1 publishes wait
// here, in order, and go out before anything newer. The queue is bounded in
// messages and bytes: past either the oldest are dropped, with one Warn line
// when an overflow starts and one with the count when it ends. With a clean
// session the publishes the broker has not acknowledged when the connection
// drops are sent again, first; one that the broker closes the connection
// for, again and again, is dropped. The outbox's task hands the waiting
// publishes over whenever it is woken (a connection change, a new publish),
// and publishes the birth message, when one is set, once per connection.
// A publish made with PublishAcknowledged is watched until the broker
// acknowledges it; the task then calls its callback. The link tells the
// outbox when a publish handed over has an outcome (Delivered), which wakes
// the task while any publish is watched: nothing is polled.
//
// Thread-safety: every public operation may be called from any thread;
// order is kept by handing everything to the link under one lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/Mutex.h"
#include "util/Status.h"
#include "velmkit/OutboxLink.h"
#include "velmkit/TransportOptions.h"

namespace waryfox::velmkit {

class Outbox {
 public:
  // `link` outlives the outbox; `qos` is the publish QoS (only QoS 1
  // publishes wait), `clean_session` whether unacknowledged ones are
  // tracked to be sent again. Uses the clock and bounds of `options`.
  Outbox(OutboxLink* link, uint8_t qos, bool clean_session, const MqttTransportOptions& options);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Hands the publish over or keeps it (see above). With `wait`, then waits
  // up to 5 s for the broker's acknowledgement ("publish timed out",
  // "publish dropped"; "publish stopped" once `stop` is requested). Errors:
  // the client's, "not connected" when it can be neither sent nor kept. A
  // `retained` publish asks the broker to keep it as the topic's last
  // message.
  util::Status Publish(const std::string& topic, std::string payload, bool wait,
                       bool retained = false, std::stop_token stop = {});
  // As Publish without waiting, for a QoS 1 publish with a clean session
  // only (else "acknowledgements are not tracked"): `acknowledged` is
  // called once, on the outbox's task (or in Close), when the broker has
  // acknowledged the publish; never when it is dropped or the outbox closed
  // first. It must not block.
  util::Status PublishAcknowledged(const std::string& topic, std::string payload,
                                   std::function<void()> acknowledged);
  // Publishes may wait from now on (the transport has connected).
  void Open();
  // Drops what waits (logged with its count) and forgets what is in flight;
  // nothing waits from now on. True when publishes may still be on their
  // way to the broker (the connection should be given its quiesce time).
  bool Close();
  // Has the task hand waiting publishes over (a connection change).
  void Wake();
  // The link's news that a publish handed over has its outcome (the broker
  // acknowledged it, or the client failed it): wakes the task when a
  // watched publish waits for its acknowledgement. Called on the client's
  // thread; never waits and takes no lock but the task's wake-up lock.
  void Delivered();
  // The birth message: the task publishes it (retained) once on every
  // connection from now on, the current one included, in order with the
  // rest. An empty topic removes it.
  void SetBirth(const std::string& topic, const std::string& payload);
  // Publishes waiting to be handed over.
  size_t Pending() const;
  // Publishes dropped so far: from the full queue, and those the broker
  // closed the connection for.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct SyncWait;
  struct Item {
    std::string topic;
    std::string payload;
    std::shared_ptr<SyncWait> waiter;  // a waiting publish only
    bool retained = false;
    std::function<void()> acknowledged;  // a watched publish only
    // Connections lost in a row right after this publish was handed over.
    int losses = 0;
    size_t bytes() const { return topic.size() + payload.size(); }
  };
  struct InFlight {
    Item item;
    std::shared_ptr<Delivery> delivery;
    uint64_t session = 0;      // the connection session it was handed over in
    util::Duration sent_at{};  // monotonic time it was handed over
  };
  using SendResult = OutboxLink::SendResult;

  util::Status Enqueue(Item item, std::stop_token stop);
  // Calls the callbacks of the watched publishes acknowledged so far.
  void NotifyAcknowledged();
  // Keeps the callback of an acknowledged publish for NotifyAcknowledged.
  void AcknowledgedLocked(Item& item) REQUIRES(mu_);
  util::Status WaitFor(const std::shared_ptr<SyncWait>& waiter, std::stop_token stop);
  void PublishLoop(std::stop_token stop);
  // Publishes the birth message on a connection that has not had it yet.
  void Announce();
  // Hands waiting publishes to the link until it refuses; true when it
  // refused for a full window (worth retrying soon).
  bool Flush();
  SendResult SendLocked(Item& item, util::Status* error) REQUIRES(mu_);
  void BufferLocked(Item item) REQUIRES(mu_);
  // Drops the oldest waiting publishes while the queue is over a bound.
  void TrimLocked() REQUIRES(mu_);
  void DropFrontLocked() REQUIRES(mu_);
  // Logs the count of an overflow episode that has ended, if any.
  void EndOverflowLocked() REQUIRES(mu_);
  void ReclaimLocked() REQUIRES(mu_);
  // Counts a lost connection against `f`, the oldest unacknowledged publish
  // of that connection; true when it is to be dropped.
  bool IsPoisonLocked(InFlight& f, uint64_t lost_session) REQUIRES(mu_);

  OutboxLink* const link_;
  const uint8_t qos_;
  const bool clean_session_;
  const MqttTransportOptions options_;
  const util::Duration sync_publish_timeout_ = std::chrono::seconds(5);
  std::atomic<uint64_t> dropped_{0};

  mutable util::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;  // between Open and Close
  std::deque<Item> queue_ GUARDED_BY(mu_);
  size_t queue_bytes_ GUARDED_BY(mu_) = 0;
  std::deque<InFlight> in_flight_ GUARDED_BY(mu_);
  size_t in_flight_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t reclaimed_session_ GUARDED_BY(mu_) = 0;
  // Watched publishes not acknowledged yet (changed under mu_, read by
  // Delivered without it), and the callbacks of those acknowledged, to be
  // called by the task.
  std::atomic<size_t> watched_{0};
  std::vector<std::function<void()>> acknowledged_ GUARDED_BY(mu_);
  bool outage_warned_ GUARDED_BY(mu_) = false;
  // The current overflow episode: publishes dropped and the first one's topic.
  uint64_t overflow_drops_ GUARDED_BY(mu_) = 0;
  std::string overflow_first_topic_ GUARDED_BY(mu_);
  // The birth message, and the connection session it was last published in.
  std::string birth_topic_ GUARDED_BY(mu_);
  std::string birth_payload_ GUARDED_BY(mu_);
  std::optional<uint64_t> announced_session_ GUARDED_BY(mu_);

  // Wake-ups of the task.
  util::Mutex wake_mu_;
  util::CondVar wake_cv_;
  uint64_t wakes_ GUARDED_BY(wake_mu_) = 0;

  std::jthread publish_thread_;  // last: stopped first
};

}  // namespace waryfox::velmkit
