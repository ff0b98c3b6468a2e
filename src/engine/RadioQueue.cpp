#include "engine/RadioQueue.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "engine/EngineLog.h"
#include "metrics/ServiceMetrics.h"
#include "util/Liveness.h"

namespace waryfox::engine {

RadioQueue::RadioQueue(db::MonDB* mdb, velmkit::Bus* bus, util::Clock* clock, util::Duration gap,
                       metrics::ServiceMetrics* metrics)
    : mdb_(mdb),
      bus_(bus),
      clock_(clock),
      gap_(std::max<util::Duration>(gap, std::chrono::seconds(1)) + kSlack),
      metrics_(metrics),
      removals_seen_(mdb->Removals()) {}

bool RadioQueue::Enqueue(const db::RecordLock& held, const DevicePtr& device, ProbeKind kind,
                         util::Time due, ProbeSender* sender, bool ahead) {
  mdb_->records_mu().AssertHeld(held);
  Key key{device.get(), kind};
  if (by_key_.contains(key)) return false;
  Insert(NewEntry(device, kind, sender, due, ahead));
  UpdateGauges(clock_->Monotonic());
  return true;
}

RadioQueue::Entry RadioQueue::NewEntry(const DevicePtr& device, ProbeKind kind, ProbeSender* sender,
                                       util::Time due, bool ahead) const {
  Entry entry;
  entry.device = device;
  entry.kind = kind;
  entry.sender = sender;
  entry.order = Order{!ahead, due.UnixNano(), 0};
  entry.enqueued_at = clock_->Monotonic();
  return entry;
}

uint64_t RadioQueue::Insert(Entry entry) {
  const uint64_t seq = next_seq_++;
  std::get<2>(entry.order) = seq;
  order_.insert(entry.order);
  by_key_.emplace(Key{entry.device.get(), entry.kind}, seq);
  entries_.emplace(seq, std::move(entry));
  return seq;
}

bool RadioQueue::Queued(const db::Device& device, ProbeKind kind) const {
  return by_key_.contains(Key{&device, kind});
}

void RadioQueue::PingEnded(const db::Device& device) {
  if (in_flight_.device.get() == &device) in_flight_ = {};
}

void RadioQueue::TakeBack() {
  auto idle = [this](Entry& entry) REQUIRES(db::kRecords) {
    entry.again = true;
    entry.taken_back_ping = entry.device->LastPing;
    entry.device->IsDirty = true;
    mdb_->MarkDirty();
    EngineLog().Infof(
        "Radio queue: ping to device [%s] taken back; sent again once the bus is back",
        entry.device->Address.c_str());
  };
  // A retry waiting its turn continues a ping under way: its device is
  // "pip" too.
  for (auto& [seq, entry] : entries_) {
    if (entry.kind != ProbeKind::kPing || entry.again ||
        entry.device->MonOpStatus != db::kMonOpPingInProgress) {
      continue;
    }
    entry.device->MonOpStatus = std::string(db::kMonOpNoOperation);
    idle(entry);
  }
  InFlight ping = std::exchange(in_flight_, {});
  if (!ping.device || ping.device->MonOpStatus != db::kMonOpPingInProgress) return;
  ping.device->MonOpStatus = ping.op_before == db::kMonOpPingInProgress
                                 ? std::string(db::kMonOpNoOperation)
                                 : ping.op_before;
  ping.device->PingAttempt = ping.attempt_before;
  Key key{ping.device.get(), ProbeKind::kPing};
  if (auto it = by_key_.find(key); it != by_key_.end()) Erase(it->second);
  Entry again = NewEntry(ping.device, ProbeKind::kPing, ping.sender, util::Time(), true);
  idle(again);
  Insert(std::move(again));
}

bool RadioQueue::StillDue(const db::RecordLock& held, const Entry& entry) {
  if (!entry.again) return entry.sender->StillDue(held, entry.device);
  // Anything else that changed the ping cycle meanwhile supersedes it.
  return entry.device->LastPing.Equal(entry.taken_back_ping) &&
         entry.device->MonOpStatus != db::kMonOpPingInProgress;
}

void RadioQueue::Erase(uint64_t seq) {
  auto it = entries_.find(seq);
  if (it == entries_.end()) return;
  order_.erase(it->second.order);
  by_key_.erase(Key{it->second.device.get(), it->second.kind});
  entries_.erase(it);
}

void RadioQueue::DropRemoved(const db::RecordLock& held) {
  const uint64_t removals = mdb_->Removals();
  if (removals == removals_seen_) return;
  removals_seen_ = removals;
  std::unordered_set<const db::Device*> live;
  for (const DevicePtr& d : mdb_->GetDevices(held)) live.insert(d.get());
  std::vector<uint64_t> gone;
  for (const auto& [seq, entry] : entries_) {
    if (!live.contains(entry.device.get())) gone.push_back(seq);
  }
  for (uint64_t seq : gone) Erase(seq);
  if (in_flight_.device && !live.contains(in_flight_.device.get())) in_flight_ = {};
}

void RadioQueue::UpdateGauges(util::Duration now) {
  if (metrics_ == nullptr) return;
  metrics_->radio_queue_probes->Set(static_cast<double>(entries_.size()));
  double age = 0;
  if (!entries_.empty()) {
    age = std::chrono::duration<double>(now - entries_.begin()->second.enqueued_at).count();
  }
  metrics_->radio_queue_oldest_age->Set(age);
}

util::Duration RadioQueue::Turn() {
  const util::Duration now = clock_->Monotonic();
  db::RecordLock lock(&mdb_->records_mu());
  DropRemoved(lock);
  UpdateGauges(now);
  if (bus_ != nullptr && !bus_->Connected()) {
    if (!bus_down_) {
      bus_down_ = true;
      down_since_ = now;
      EngineLog().Warnf("Radio queue: the bus is down; %zu probes held until it is back",
                        entries_.size());
    }
    TakeBack();
    return kPoll;
  }
  if (bus_down_) {
    bus_down_ = false;
    EngineLog().Infof("Radio queue: the bus is back after %s; %zu probes resume, the gap apart",
                      util::FormatDuration(
                          std::chrono::duration_cast<std::chrono::milliseconds>(now - down_since_))
                          .c_str(),
                      entries_.size());
    // What the outbox held leaves now: the next probe waits the gap.
    sent_any_ = true;
    last_sent_ = now;
  }
  if (sent_any_ && now - last_sent_ < gap_) return std::min(kPoll, last_sent_ + gap_ - now);
  if (in_flight_.device) {
    if (in_flight_.device->MonOpStatus == db::kMonOpPingInProgress) return kPoll;
    in_flight_ = {};
  }
  while (!order_.empty()) {
    const uint64_t seq = std::get<2>(*order_.begin());
    Entry entry = entries_.at(seq);
    Erase(seq);
    // A probe its device no longer needs goes without costing the gap.
    if (!StillDue(lock, entry)) continue;
    const std::string op_before = entry.device->MonOpStatus;
    const int32_t attempt_before = entry.device->PingAttempt;
    util::Status st = entry.sender->Send(lock, entry.device);
    if (!st.ok()) {
      EngineLog().Errorf("Failed to send the queued %s to device [%s]. Error: %s",
                         entry.kind == ProbeKind::kPing ? "ping" : "battery request",
                         entry.device->Address.c_str(), st.message().c_str());
    }
    // A send that could not be published still spends the gap, as the
    // pause does under the other pacings.
    sent_any_ = true;
    last_sent_ = now;
    if (entry.kind == ProbeKind::kPing && entry.device->MonOpStatus == db::kMonOpPingInProgress) {
      in_flight_ = InFlight{entry.device, entry.sender, op_before, attempt_before};
    }
    UpdateGauges(now);
    return std::min(kPoll, gap_);
  }
  return kPoll;
}

void RadioQueue::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const util::Duration wait = Turn();
    util::Liveness::Beat();
    if (!clock_->SleepFor(wait, stop)) break;
  }
  Clear();
  EngineLog().Infof("Exited radio queue");
}

void RadioQueue::Clear() {
  db::RecordLock lock(&mdb_->records_mu());
  entries_.clear();
  order_.clear();
  by_key_.clear();
  in_flight_ = {};
  UpdateGauges(clock_->Monotonic());
}

}  // namespace waryfox::engine
