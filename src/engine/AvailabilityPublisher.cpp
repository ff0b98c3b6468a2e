#include "engine/AvailabilityPublisher.h"

#include <algorithm>
#include <map>
#include <utility>

#include "engine/EngineLog.h"
#include "engine/HomeAssistantDiscovery.h"
#include "velmkit/DeviceAddress.h"
#include "velmkit/JsonWriter.h"

namespace waryfox::engine {

AvailabilityPublisher::AvailabilityPublisher(velmkit::Bus* bus, std::string base,
                                             util::Clock* clock, int clears_per_second)
    : bus_(bus),
      base_(std::move(base)),
      clock_(clock),
      clear_gap_(std::chrono::nanoseconds(std::chrono::seconds(1)) /
                 std::max(1, clears_per_second)) {}

AvailabilityPublisher::~AvailabilityPublisher() { Stop(); }

bool AvailabilityPublisher::View::operator==(const View& o) const {
  return state == o.state && last_contact.unix_sec() == o.last_contact.unix_sec() &&
         last_contact.offset_sec() == o.last_contact.offset_sec() &&
         last_contact.is_utc() == o.last_contact.is_utc() && monitoring_type == o.monitoring_type &&
         battery == o.battery && alerts == o.alerts;
}

bool AvailabilityPublisher::View::SameButContact(const View& o) const {
  return state == o.state && monitoring_type == o.monitoring_type && battery == o.battery &&
         alerts == o.alerts;
}

std::string AvailabilityPublisher::KeyOf(const db::Device& device) {
  return device.Technology + "/" + device.Address;
}

namespace {

// The message's "state": the device's status when it is one of those two.
std::string_view StateOf(const db::Device& device) REQUIRES(db::kRecords) {
  if (device.Status == db::kStatusOnline) return db::kStatusOnline;
  if (device.Status == db::kStatusSleep) return db::kStatusSleep;
  return db::kStatusOffline;
}

// The message's "battery". The loaders start a device at level 0 before it
// has reported anything: a 0 counts once a level was asked for.
std::optional<int64_t> BatteryOf(const db::Device& device) REQUIRES(db::kRecords) {
  const bool on_battery =
      device.PowerSource == db::kPowerBattery || device.PowerSource == db::kPowerFlir;
  if (on_battery && (device.BatteryLevel != 0 || !device.LastBatteryRequest.IsZero())) {
    return device.BatteryLevel;
  }
  return std::nullopt;
}

// FNV-1a, fed field by field; each text ends with a byte no text holds
// here, so ("ab","c") and ("a","bc") differ.
class Fingerprint {
 public:
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
      h_ ^= b[i];
      h_ *= 1099511628211ULL;
    }
  }
  void Text(std::string_view s) {
    Bytes(s.data(), s.size());
    const unsigned char end = 0xff;
    Bytes(&end, 1);
  }
  template <typename T>
  void Value(T v) {
    Bytes(&v, sizeof v);
  }
  uint64_t Done() const { return h_ == 0 ? 1 : h_; }

 private:
  uint64_t h_ = 14695981039346656037ULL;
};

}  // namespace

AvailabilityPublisher::View AvailabilityPublisher::ViewOf(const db::Device& device) {
  View v;
  v.state = StateOf(device);
  v.last_contact = device.LastContact;
  v.monitoring_type = device.MonitoringType;
  v.battery = BatteryOf(device);
  if (device.ActiveRules) {
    device.ActiveRules->ForEachAlert(
        [&](const db::ActiveAlert& alert) { v.alerts.push_back(alert.Name); });
  }
  return v;
}

uint64_t AvailabilityPublisher::FingerprintOf(const db::Device& device) {
  // What View::operator== compares, and the key.
  Fingerprint f;
  f.Text(device.Technology);
  f.Text(device.Address);
  f.Text(StateOf(device));
  f.Value(device.LastContact.unix_sec());
  f.Value(device.LastContact.offset_sec());
  f.Value(device.LastContact.is_utc());
  f.Text(device.MonitoringType);
  const std::optional<int64_t> battery = BatteryOf(device);
  f.Value(battery.has_value());
  f.Value(battery.value_or(0));
  if (device.ActiveRules) {
    device.ActiveRules->ForEachAlert([&](const db::ActiveAlert& alert) { f.Text(alert.Name); });
  }
  return f.Done();
}

std::string AvailabilityPublisher::Payload(const View& view) {
  std::string out;
  velmkit::JsonWriter w(&out);
  // Keys in ascending order, as everything the service writes.
  w.BeginObject();
  w.Key("alerts");
  w.BeginArray();
  for (const std::string& a : view.alerts) w.String(a);
  w.EndArray();
  w.Key("battery");
  if (view.battery) {
    w.Int(*view.battery);
  } else {
    w.Null();
  }
  w.Member("last_contact", util::ToTimeString(view.last_contact));
  w.Member("monitoring_type", view.monitoring_type);
  w.Member("state", view.state);
  w.EndObject();
  return out;
}

void AvailabilityPublisher::Start(db::MonDB& mdb) {
  const uint64_t connections = bus_->Connections();
  {
    db::RecordLock lock(&mdb.records_mu());
    util::MutexLock hold(&mu_);
    if (started_ || finishing_) return;
    started_ = true;
    mdb_ = &mdb;
    connections_ = connections;  // this picture goes to the current one
    check_at_ = clock_->Monotonic() + kConnectionCheck;
    for (const auto& d : mdb.GetDevices(lock)) {
      WantLocked(KeyOf(*d), ViewOf(*d));
      d->NotedFingerprint = FingerprintOf(*d);
    }
  }
  task_ = std::jthread([this] { Run(); });
  if (discovery_ != nullptr) discovery_->Start(mdb);
}

void AvailabilityPublisher::Stop() {
  {
    util::MutexLock lock(&mu_);
    if (finishing_) return;
    finishing_ = true;
    wakes_++;
  }
  sweep_stop_.request_stop();
  cv_.SignalAll();
  if (discovery_ != nullptr) discovery_->Stop();
  if (task_.joinable()) task_.join();
}

void AvailabilityPublisher::Note(db::Device& device) {
  // Kept only for a note taken (after Start), so equal means this view is
  // the one wanted.
  const uint64_t fingerprint = FingerprintOf(device);
  if (fingerprint == device.NotedFingerprint) return;
  if (discovery_ != nullptr) discovery_->Note(device);
  std::string key = KeyOf(device);
  View view = ViewOf(device);
  util::MutexLock lock(&mu_);
  if (!started_ || finishing_) return;
  WantLocked(key, std::move(view));
  device.NotedFingerprint = fingerprint;
}

void AvailabilityPublisher::Removed(db::Device& device) {
  std::string key = KeyOf(device);
  device.NotedFingerprint = 0;
  if (discovery_ != nullptr) discovery_->Removed(device);
  util::MutexLock lock(&mu_);
  if (!started_ || finishing_) return;
  WantLocked(key, std::nullopt);
}

void AvailabilityPublisher::NoteAll(db::MonDB& mdb) {
  std::map<std::string, View> now;
  db::RecordLock held(&mdb.records_mu());
  const std::vector<std::shared_ptr<db::Device>> devices = mdb.GetDevices(held);
  if (discovery_ != nullptr) discovery_->NoteAll(devices);
  util::MutexLock lock(&mu_);
  if (!started_ || finishing_) return;
  for (const auto& d : devices) {
    now.emplace(KeyOf(*d), ViewOf(*d));
    d->NotedFingerprint = FingerprintOf(*d);
  }
  for (auto& [key, entry] : entries_) {
    if (entry.want && !now.contains(key)) WantLocked(key, std::nullopt);
  }
  for (auto& [key, view] : now) WantLocked(key, std::move(view));
}

void AvailabilityPublisher::WantLocked(const std::string& key, std::optional<View> want) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (!want) return;  // never published: nothing to clear
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  if (e.want == want) return;
  const bool waited_long = ContactOnlyLocked(e);
  e.want = std::move(want);
  if (e.want == e.sent) {
    dirty_.erase(key);  // back to what the broker holds
    return;
  }
  // New, or due sooner than it was: the task may be waiting past it.
  if (dirty_.insert(key).second || (waited_long && !ContactOnlyLocked(e))) {
    wakes_++;
    cv_.SignalAll();
  }
}

bool AvailabilityPublisher::ContactOnlyLocked(const Entry& e) const {
  return !finishing_ && e.want && e.sent && e.want->SameButContact(*e.sent);
}

void AvailabilityPublisher::ForgetClearedLocked(util::Duration now) {
  while (!cleared_.empty() && cleared_.front().first + kMinInterval <= now) {
    auto it = entries_.find(cleared_.front().second);
    if (it != entries_.end() && !it->second.want && !it->second.sent &&
        !dirty_.contains(it->first)) {
      entries_.erase(it);
    }
    cleared_.pop_front();
  }
}

util::Duration AvailabilityPublisher::DueAtLocked(const Entry& e) const {
  if (!e.ever_sent) return util::Duration::min();
  return e.sent_at + (ContactOnlyLocked(e) ? kContactInterval : kMinInterval);
}

bool AvailabilityPublisher::Settled() {
  util::MutexLock lock(&mu_);
  const util::Duration now = clock_->Monotonic();
  if (publishing_) return false;
  // A reading to make, or a clear due (one waiting for its pace is not).
  if (started_ && !swept_ && (stale_.empty() || clear_at_ <= now)) return false;
  if (started_ && !finishing_ && check_at_ <= now) return false;
  if (!refresh_.empty() && refresh_at_ <= now) return false;
  for (const std::string& key : dirty_) {
    if (DueAtLocked(entries_.at(key)) <= now) return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::optional<AvailabilityPublisher::View>>>
AvailabilityPublisher::TakeDueLocked(util::Duration now, util::Duration* next) {
  ForgetClearedLocked(now);
  std::vector<std::pair<std::string, std::optional<View>>> due;
  *next = util::Duration::max();
  for (auto it = dirty_.begin(); it != dirty_.end();) {
    Entry& e = entries_.at(*it);
    const util::Duration at = DueAtLocked(e);
    if (at > now) {
      *next = std::min(*next, at);
      ++it;
      continue;
    }
    due.emplace_back(*it, e.want);
    e.sent = e.want;
    e.ever_sent = true;
    e.sent_at = now;
    // A cleared device is remembered for one interval (it may come back).
    if (!e.want) cleared_.emplace_back(now, *it);
    it = dirty_.erase(it);
  }
  TakeRefreshLocked(now, next, &due);
  return due;
}

void AvailabilityPublisher::QueueRefreshLocked(util::Duration now) {
  refresh_.clear();
  for (const auto& [key, e] : entries_) {
    if (e.want) refresh_.push_back(key);
  }
  refresh_since_ = now;
  refresh_at_ = now;
  if (!refresh_.empty()) {
    EngineLog().Infof(
        "Connected to the broker again: publishing the availability messages of %zu devices "
        "again",
        refresh_.size());
  }
}

void AvailabilityPublisher::TakeRefreshLocked(
    util::Duration now, util::Duration* next,
    std::vector<std::pair<std::string, std::optional<View>>>* due) {
  if (finishing_) refresh_.clear();
  if (refresh_.empty()) return;
  if (refresh_at_ > now) {
    *next = std::min(*next, refresh_at_);
    return;
  }
  for (size_t taken = 0; taken < kRefreshBatch && !refresh_.empty();) {
    const std::string key = std::move(refresh_.front());
    refresh_.pop_front();
    auto it = entries_.find(key);
    if (it == entries_.end() || !it->second.want) continue;  // deleted meanwhile
    Entry& e = it->second;
    // Sent on this connection already, and still what the device shows.
    if (e.ever_sent && e.sent_at >= refresh_since_ && e.sent == e.want) continue;
    due->emplace_back(key, e.want);
    e.sent = e.want;
    e.ever_sent = true;
    e.sent_at = now;
    dirty_.erase(key);
    taken++;
  }
  refresh_at_ = now + kRefreshPause;
  if (!refresh_.empty()) *next = std::min(*next, refresh_at_);
}

namespace {

// Whether `key` ("<technology>/<address>") names a device topic the service
// could have published: a known technology and an accepted address.
bool IsDeviceKey(std::string_view key) {
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view technology = key.substr(0, slash);
  if (technology != db::kTechZWave && technology != db::kTechZigbee) return false;
  return velmkit::CheckDeviceAddress(key.substr(slash + 1)).ok();
}

}  // namespace

bool AvailabilityPublisher::ReadStale() {
  const std::string prefix = base_ + "/";
  // Two levels below the base: a device's "<technology>/<address>", not
  // the service's own topic.
  util::Result<std::vector<std::string>> topics =
      sweep_stop_.stop_requested()
          ? util::Result<std::vector<std::string>>(util::Status::Error("stopped"))
          : bus_->RetainedTopics(prefix + "+/+", sweep_stop_.get_token());
  util::MutexLock lock(&mu_);
  if (finishing_) return false;
  if (!topics.ok()) {
    EngineLog().Warnf(
        "Could not read the retained availability messages: %s; a message left for a device "
        "deleted while the service was down stays",
        topics.status().message().c_str());
    return false;
  }
  size_t stale = 0;
  size_t foreign = 0;
  for (const std::string& topic : *topics) {
    if (!topic.starts_with(prefix)) continue;
    std::string key = topic.substr(prefix.size());
    if (!IsDeviceKey(key)) {
      foreign++;
      continue;
    }
    // A device that exists, or one whose clearing is on its way or done.
    auto it = entries_.find(key);
    if ((it != entries_.end() && it->second.want) || dirty_.contains(key)) continue;
    if (!stale_seen_.insert(key).second) continue;
    stale_.push_back(std::move(key));
    stale++;
  }
  if (foreign > 0) {
    EngineLog().Debugf("Left %zu retained messages under %s alone: not a device's availability",
                       foreign, prefix.c_str());
  }
  if (stale > 0) {
    EngineLog().Infof("Clearing the availability messages of %zu devices that no longer exist",
                      stale);
  }
  return stale > 0;
}

std::optional<std::string> AvailabilityPublisher::TakeStaleLocked(util::Duration now,
                                                                  util::Duration* next) {
  while (!stale_.empty()) {
    if (clear_at_ > now) {
      *next = std::min(*next, clear_at_);
      return std::nullopt;
    }
    std::string key = std::move(stale_.front());
    stale_.pop_front();
    auto it = entries_.find(key);
    if (it != entries_.end() && (it->second.want || dirty_.contains(key))) continue;
    clear_at_ = now + clear_gap_;
    return key;
  }
  return std::nullopt;
}

void AvailabilityPublisher::Run() {
  while (true) {
    std::vector<std::pair<std::string, std::optional<View>>> due;
    util::Duration next;
    uint64_t seen = 0;
    bool swept = false;
    const uint64_t connections = bus_->Connections();
    {
      // Between rule executions only: a rule's changes are noted one by
      // one under the record lock it holds throughout.
      db::RecordLock records(&mdb_->records_mu());
      util::MutexLock lock(&mu_);
      const util::Duration now = clock_->Monotonic();
      if (connections != connections_) {
        connections_ = connections;
        QueueRefreshLocked(now);
      }
      check_at_ = now + kConnectionCheck;
      due = TakeDueLocked(now, &next);
      // The lowest priority: a clear goes only when no message is due.
      if (due.empty() && !finishing_) {
        if (std::optional<std::string> key = TakeStaleLocked(now, &next)) {
          due.emplace_back(std::move(*key), std::nullopt);
        }
      }
      publishing_ = !due.empty();
      seen = wakes_;
      // Read again once the clears found so far have gone out.
      swept = swept_ || !stale_.empty();
    }
    if (due.empty() && !swept) {
      // After the first messages, which it need not wait for.
      const bool more = ReadStale();
      util::MutexLock lock(&mu_);
      if (!more) swept_ = true;
      continue;
    }
    if (due.empty()) {
      util::MutexLock lock(&mu_);
      if (finishing_ && dirty_.empty()) return;
      auto woken = [&] {
        mu_.AssertHeld();
        return wakes_ != seen;
      };
      // Stop does not cut the wait short: what is due still goes out. The
      // wait ends for the next look at the connections too.
      const util::Duration until = finishing_ ? next : std::min(next, check_at_);
      if (until == util::Duration::max()) {
        (void)cv_.Wait(&mu_, std::stop_token(), woken);
      } else {
        (void)clock_->WaitUntil(cv_, &mu_, until, std::stop_token(), woken);
      }
      continue;
    }
    // Published with no lock held; only this task publishes, so each
    // topic's messages leave in order.
    for (const auto& [key, view] : due) {
      const std::string topic = base_ + "/" + key;
      const std::string payload = view ? Payload(*view) : std::string();
      if (util::Status st = bus_->PublishRetained(topic, payload); !st.ok()) {
        EngineLog().Errorf("Could not publish the availability on %s: %s", topic.c_str(),
                           st.message().c_str());
      }
    }
    util::MutexLock lock(&mu_);
    publishing_ = false;
  }
}

}  // namespace waryfox::engine
