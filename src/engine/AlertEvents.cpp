#include "engine/AlertEvents.h"

#include <vector>

#include "engine/EngineLog.h"

namespace waryfox::engine {
namespace {

// Acknowledged keys waiting for the task; past this the rest stay stored
// and go out again at the next start.
constexpr size_t kWaitingKeys = 4096;
// Keys removed in one transaction at most.
constexpr size_t kKeysPerRemoval = 64;

}  // namespace

AlertEvents::AlertEvents(db::MonDB* mdb, velmkit::Bus* bus, util::Clock* clock)
    : mdb_(mdb),
      bus_(bus),
      clock_(clock),
      outstanding_(std::make_shared<Outstanding>()),
      acknowledged_(std::make_shared<util::Channel<uint64_t>>(kWaitingKeys, clock)) {
  task_ = std::jthread([this](std::stop_token stop) { RemoveLoop(stop); });
}

AlertEvents::~AlertEvents() {
  acknowledged_->Close();  // the task removes what is queued, then ends
  if (task_.joinable()) task_.join();
}

void AlertEvents::Outstanding::Add(int64_t n) {
  {
    util::MutexLock lock(&mu);
    count += n;
  }
  cv.SignalAll();
}

std::function<void()> AlertEvents::OnAcknowledged(uint64_t key) {
  outstanding_->Add(1);
  return [keys = acknowledged_, outstanding = outstanding_, key] {
    if (!keys->TrySend(key)) {
      EngineLog().Warnf(
          "Alert event %llu acknowledged but kept in the store: it is sent again at the next start",
          static_cast<unsigned long long>(key));
    }
    outstanding->Add(-1);
  };
}

bool AlertEvents::AwaitAcknowledgements(util::Duration limit, std::stop_token stop) {
  Outstanding& o = *outstanding_;
  util::MutexLock lock(&o.mu);
  return clock_->WaitUntil(o.cv, &o.mu, clock_->Monotonic() + limit, stop, [&] {
    o.mu.AssertHeld();
    return o.count <= 0;
  });
}

util::Status AlertEvents::Publish(const db::MonDB::StoredEvent& event) {
  std::function<void()> on_ack = [] {};
  if (event.key != 0) on_ack = OnAcknowledged(event.key);
  util::Status st = bus_->PublishAcknowledged(event.topic, event.payload, std::move(on_ack));
  if (!st.ok() && event.key != 0) {
    outstanding_->Add(-1);
    if (util::Status removed = mdb_->RemoveEvents({event.key}); !removed.ok()) {
      EngineLog().Errorf("Alert event %llu not published but still stored. Error: %s",
                         static_cast<unsigned long long>(event.key), removed.message().c_str());
    }
  }
  return st;
}

size_t AlertEvents::PublishStored() {
  auto stored = mdb_->StoredEvents();
  if (!stored.ok()) {
    EngineLog().Errorf("Can't read the stored alert events. Error: %s",
                       stored.status().message().c_str());
    return 0;
  }
  if (stored->empty()) return 0;
  EngineLog().Infof("Publishing again %zu alert events the broker may not have had",
                    stored->size());
  for (const auto& event : *stored) {
    util::Status st =
        bus_->PublishAcknowledged(event.topic, event.payload, OnAcknowledged(event.key));
    if (!st.ok()) {
      outstanding_->Add(-1);
      EngineLog().Errorf(
          "Failed to publish stored alert event %llu; kept for the next start. "
          "Error: %s",
          static_cast<unsigned long long>(event.key), st.message().c_str());
    }
  }
  return stored->size();
}

void AlertEvents::RemoveLoop(std::stop_token stop) {
  // Ends when the channel is closed and drained (the stop only ends a wait
  // early when the owner is gone without closing).
  while (auto key = acknowledged_->Receive(stop)) {
    std::vector<uint64_t> keys{*key};
    uint64_t more = 0;
    while (keys.size() < kKeysPerRemoval && acknowledged_->TryReceive(&more)) keys.push_back(more);
    if (util::Status st = mdb_->RemoveEvents(keys); !st.ok()) {
      EngineLog().Errorf(
          "Can't remove %zu acknowledged alert events from the store; they are "
          "sent again at the next start. Error: %s",
          keys.size(), st.message().c_str());
    }
  }
}

}  // namespace waryfox::engine
