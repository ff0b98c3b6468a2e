// RadioQueue: the one queue of probes (pings and battery requests) for the
// whole hub under the "radio-queue" pacing. The probing rules only decide
// that a device needs a probe and queue it; the queue's own task sends the
// probes over the radio:
//  - one at a time, at least the probe gap apart (plus kSlack, so that the
//    jitter of delivery never shows two probes closer than the gap on the
//    radio's side, nor 13 of them in a minute at a 5 s gap);
//  - never while a ping it sent is still in flight (its device still
//    "pip": until it is answered, fails or times out);
//  - most overdue first (the time the probe became due; equal ones in the
//    order they were queued), except that a probe queued "ahead" (the
//    retry of a ping that failed, which continues a ping under way) goes
//    before all others.
// A device is queued at most once per probe kind. Just before sending, the
// probe's rule looks at the device again (StillDue): a probe its device no
// longer needs, or one whose device left the database, is dropped without
// spending the gap. The rule's Send makes the record changes of the probe
// (the operation "pip", LastPing, the attempt count) at that moment, under
// the record lock, so a ping's time-out counts from its real send. At stop
// the queue is emptied.
//
// While it has nothing to send the task looks at the queue every second
// (kPoll): enqueuing needs no wake-up, and every wait is one stoppable
// sleep on the clock.
//
// Thread-safety: the entries belong to the device records: Enqueue, Queued
// and PingEnded run under MonDB's record lock (rules call them from
// IsMatch and Execute), and the sending task takes that lock for each of
// its turns. Run is called once, on the queue's own task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <tuple>
#include <unordered_map>

#include "db/MonDB.h"
#include "engine/Subject.h"
#include "util/Clock.h"
#include "util/Status.h"
#include "util/Time.h"
#include "velmkit/Bus.h"

namespace waryfox::metrics {
struct ServiceMetrics;
}

namespace waryfox::engine {

enum class ProbeKind : uint8_t { kPing, kBattery };

// What a probing rule gives the queue with each probe.
class ProbeSender {
 public:
  virtual ~ProbeSender() = default;
  // Whether the device still needs the probe, just before it is sent.
  virtual bool StillDue(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) = 0;
  // Sends it: the record changes of the probe and the command.
  virtual util::Status Send(const db::RecordLock& held, const DevicePtr& device)
      REQUIRES(db::kRecords) = 0;
};

class RadioQueue {
 public:
  // How often the task looks at the queue while it waits.
  static constexpr util::Duration kPoll = std::chrono::seconds(1);
  // What the task waits beyond the gap.
  static constexpr util::Duration kSlack = std::chrono::milliseconds(100);

  // `gap`: the least time between two probes (at least a second). A null
  // bus is taken for always connected; null metrics count nothing.
  RadioQueue(db::MonDB* mdb, velmkit::Bus* bus, util::Clock* clock, util::Duration gap,
             metrics::ServiceMetrics* metrics = nullptr);
  RadioQueue(const RadioQueue&) = delete;
  RadioQueue& operator=(const RadioQueue&) = delete;

  // Queues a probe of `kind` for the device, due since `due` (or ahead of
  // all others), unless one of that kind is queued for it already. True
  // when queued.
  bool Enqueue(const db::RecordLock& held, const DevicePtr& device, ProbeKind kind, util::Time due,
               ProbeSender* sender, bool ahead = false) REQUIRES(db::kRecords);
  bool Queued(const db::Device& device, ProbeKind kind) const REQUIRES(db::kRecords);
  // The ping in flight on the device has ended without an answer to wait
  // for (its failure was reported): the radio is free for the next probe.
  void PingEnded(const db::Device& device) REQUIRES(db::kRecords);
  size_t Size() const REQUIRES(db::kRecords) { return entries_.size(); }

  // The sending task: turns until `stop`, then empties the queue.
  void Run(std::stop_token stop) EXCLUDES(db::kRecords);
  // One turn at the current time: sends the next probe when the gap has
  // passed and no ping is in flight. Returns how long to wait before the
  // next turn.
  util::Duration Turn() EXCLUDES(db::kRecords);

 private:
  struct Key {
    const db::Device* device;
    ProbeKind kind;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.device) * 2 + static_cast<size_t>(k.kind);
    }
  };
  // (not ahead, due in Unix nanoseconds, sequence): the sending order.
  using Order = std::tuple<bool, int64_t, uint64_t>;
  struct Entry {
    DevicePtr device;
    ProbeKind kind = ProbeKind::kPing;
    ProbeSender* sender = nullptr;
    Order order;
    util::Duration enqueued_at{};  // Monotonic(), for the oldest probe's age
    // A ping taken back at a loss of the bus: sent again while its device
    // stays as the taking back left it (same LastPing, not "pip").
    bool again = false;
    util::Time taken_back_ping;
  };
  // The ping in flight: its device and sender, and the device's state
  // before the send (restored when it is taken back).
  struct InFlight {
    DevicePtr device;
    ProbeSender* sender = nullptr;
    std::string op_before;
    int32_t attempt_before = 0;
  };

  // Drops the entries (and the ping in flight) of records that have left
  // the database since the last look.
  void DropRemoved(const db::RecordLock& held) REQUIRES(db::kRecords);
  void Erase(uint64_t seq) REQUIRES(db::kRecords);
  Entry NewEntry(const DevicePtr& device, ProbeKind kind, ProbeSender* sender, util::Time due,
                 bool ahead) const;
  // Adds it under the next sequence number.
  uint64_t Insert(Entry entry) REQUIRES(db::kRecords);
  // The bus is down: the ping in flight, if any, is taken back.
  void TakeBack() REQUIRES(db::kRecords);
  bool StillDue(const db::RecordLock& held, const Entry& entry) REQUIRES(db::kRecords);
  void Clear() EXCLUDES(db::kRecords);
  void UpdateGauges(util::Duration now) REQUIRES(db::kRecords);

  db::MonDB* const mdb_;
  velmkit::Bus* const bus_;
  util::Clock* const clock_;
  const util::Duration gap_;
  metrics::ServiceMetrics* const metrics_;

  uint64_t next_seq_ GUARDED_BY(db::kRecords) = 0;
  // By sequence, which is the order of enqueuing.
  std::map<uint64_t, Entry> entries_ GUARDED_BY(db::kRecords);
  std::set<Order> order_ GUARDED_BY(db::kRecords);
  std::unordered_map<Key, uint64_t, KeyHash> by_key_ GUARDED_BY(db::kRecords);
  uint64_t removals_seen_ GUARDED_BY(db::kRecords) = 0;
  // The last ping sent, while it may be in flight (device null: none).
  InFlight in_flight_ GUARDED_BY(db::kRecords);
  // The sending task's own: when it last sent (Monotonic()), and whether
  // the bus was down at its last look.
  bool sent_any_ = false;
  util::Duration last_sent_{};
  bool bus_down_ = false;
  util::Duration down_since_{};
};

}  // namespace waryfox::engine
