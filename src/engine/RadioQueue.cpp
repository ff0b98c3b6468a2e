#include "engine/RadioQueue.h"

#include <algorithm>
#include <unordered_set>

#include "engine/EngineLog.h"
#include "metrics/ServiceMetrics.h"
#include "util/Liveness.h"

namespace waryfox::engine {

RadioQueue::RadioQueue(db::MonDB* mdb, util::Clock* clock, util::Duration gap,
                       metrics::ServiceMetrics* metrics)
    : mdb_(mdb),
      clock_(clock),
      gap_(std::max<util::Duration>(gap, std::chrono::seconds(1)) + kSlack),
      metrics_(metrics),
      removals_seen_(mdb->Removals()) {}

bool RadioQueue::Enqueue(const db::RecordLock& held, const DevicePtr& device, ProbeKind kind,
                         util::Time due, ProbeSender* sender, bool ahead) {
  mdb_->records_mu().AssertHeld(held);
  Key key{device.get(), kind};
  if (by_key_.contains(key)) return false;
  const uint64_t seq = next_seq_++;
  Order order{!ahead, due.UnixNano(), seq};
  entries_.emplace(seq, Entry{device, kind, sender, order, clock_->Monotonic()});
  order_.insert(order);
  by_key_.emplace(key, seq);
  UpdateGauges(clock_->Monotonic());
  return true;
}

bool RadioQueue::Queued(const db::Device& device, ProbeKind kind) const {
  return by_key_.contains(Key{&device, kind});
}

void RadioQueue::PingEnded(const db::Device& device) {
  if (in_flight_.get() == &device) in_flight_.reset();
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
  if (in_flight_ && !live.contains(in_flight_.get())) in_flight_.reset();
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
  if (sent_any_ && now - last_sent_ < gap_) return std::min(kPoll, last_sent_ + gap_ - now);
  if (in_flight_) {
    if (in_flight_->MonOpStatus == db::kMonOpPingInProgress) return kPoll;
    in_flight_.reset();
  }
  while (!order_.empty()) {
    const uint64_t seq = std::get<2>(*order_.begin());
    Entry entry = entries_.at(seq);
    Erase(seq);
    // A probe its device no longer needs goes without costing the gap.
    if (!entry.sender->StillDue(lock, entry.device)) continue;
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
      in_flight_ = entry.device;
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
  in_flight_.reset();
  UpdateGauges(clock_->Monotonic());
}

}  // namespace waryfox::engine
