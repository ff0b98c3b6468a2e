#include "engine/HomeAssistantDiscovery.h"

#include <cstdio>
#include <utility>

#include "engine/EngineLog.h"
#include "velmkit/JsonWriter.h"

namespace waryfox::engine {

namespace {

bool IdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Open alerts that switch the smoke sensor's power and tamper sensors.
constexpr const char* kPowerTemplate =
    "{{ 'OFF' if 'smoke_sensor_ac_off' in value_json.alerts or "
    "'smoke_sensor_ac_off_60min' in value_json.alerts else 'ON' }}";
constexpr const char* kTamperTemplate =
    "{{ 'ON' if 'smoke_sensor_tempered_6h' in value_json.alerts or "
    "'smoke_sensor_tempered_12h' in value_json.alerts else 'OFF' }}";

// One entity of the device's message.
struct Component {
  const char* key;
  const char* platform;
  const char* name;
  const char* device_class;
  const char* value_template;
};

constexpr Component kConnectivity{
    "connectivity", "binary_sensor", "Connectivity", "connectivity",
    "{{ 'ON' if value_json.state in ('online', 'sleep') else 'OFF' }}"};
constexpr Component kProblem{"problem", "binary_sensor", "Problem", "problem",
                             "{{ 'ON' if value_json.alerts else 'OFF' }}"};
constexpr Component kBattery{"battery", "sensor", "Battery", "battery", "{{ value_json.battery }}"};
// The zero time (never heard from) reads as unknown.
constexpr Component kLastContact{
    "last_contact", "sensor", "Last contact", "timestamp",
    "{{ None if value_json.last_contact.startswith('0001-') else value_json.last_contact }}"};
constexpr Component kPower{"power", "binary_sensor", "Power", "power", kPowerTemplate};
constexpr Component kTamper{"tamper", "binary_sensor", "Tamper", "tamper", kTamperTemplate};

}  // namespace

HomeAssistantDiscovery::HomeAssistantDiscovery(velmkit::Bus* bus, Options options,
                                               util::Clock* clock)
    : bus_(bus), options_(std::move(options)), clock_(clock) {}

HomeAssistantDiscovery::~HomeAssistantDiscovery() { Stop(); }

std::string HomeAssistantDiscovery::ObjectId(const std::string& site, const std::string& technology,
                                             const std::string& address) {
  const std::string raw = "waryfox_" + site + "_" + technology + "_" + address;
  std::string id = raw;
  bool mapped = false;
  for (char& c : id) {
    if (!IdChar(c)) {
      c = '_';
      mapped = true;
    }
  }
  if (!mapped) return id;
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : raw) {
    h ^= c;
    h *= 16777619u;
  }
  char hex[10];
  std::snprintf(hex, sizeof hex, "_%08x", h);
  return id + hex;
}

HomeAssistantDiscovery::Info HomeAssistantDiscovery::InfoOf(const db::Device& device) {
  Info info;
  info.technology = device.Technology;
  info.address = device.Address;
  info.name = device.Name;
  if (info.name.empty()) {
    info.name = (device.Technology == db::kTechZigbee ? "Zigbee " : "Z-Wave ") + device.Address;
  }
  info.model = device.DeviceType;
  info.battery = device.PowerSource == db::kPowerBattery || device.PowerSource == db::kPowerFlir;
  info.smoke_sensor = device.MonitoringType == db::kMonTypeACClimaxSmoke ||
                      device.MonitoringType == db::kMonTypeFlirClimaxSmoke;
  return info;
}

std::string HomeAssistantDiscovery::TopicOf(const Info& info) const {
  return options_.prefix + "/device/" + ObjectId(options_.site, info.technology, info.address) +
         "/config";
}

std::string HomeAssistantDiscovery::Payload(const Info& info) const {
  const std::string id = ObjectId(options_.site, info.technology, info.address);
  const std::string state_topic =
      options_.availability_base + "/" + info.technology + "/" + info.address;
  std::string out;
  velmkit::JsonWriter w(&out);
  w.BeginObject();
  w.Key("device");
  w.BeginObject();
  w.Key("identifiers");
  w.BeginArray();
  w.String(id);
  w.EndArray();
  w.Member("name", info.name);
  if (!info.model.empty()) w.Member("model", info.model);
  w.EndObject();
  w.Key("origin");
  w.BeginObject();
  w.Member("name", "waryfox");
  w.Member("sw_version", options_.version);
  w.EndObject();
  // Shared by every entity.
  w.Member("state_topic", state_topic);
  w.Member("availability_topic", options_.availability_base + "/service");
  w.Member("payload_available", "online");
  w.Member("payload_not_available", "offline");
  w.Member("qos", int32_t{1});
  w.Key("cmps");
  w.BeginObject();
  auto component = [&](const Component& c, auto&& extra) {
    w.Key(c.key);
    w.BeginObject();
    w.Member("platform", c.platform);
    w.Member("unique_id", id + "_" + c.key);
    w.Member("name", c.name);
    w.Member("device_class", c.device_class);
    w.Member("value_template", c.value_template);
    extra();
    w.EndObject();
  };
  auto none = [] {};
  component(kConnectivity, none);
  component(kProblem, [&] {
    w.Member("json_attributes_topic", state_topic);
    w.Member("json_attributes_template", "{{ {'alerts': value_json.alerts} | tojson }}");
  });
  if (info.battery) {
    component(kBattery, [&] {
      w.Member("unit_of_measurement", "%");
      w.Member("state_class", "measurement");
    });
  }
  component(kLastContact, [&] { w.Member("entity_category", "diagnostic"); });
  if (info.smoke_sensor) {
    component(kPower, none);
    component(kTamper, none);
  }
  w.EndObject();
  w.EndObject();
  return out;
}

void HomeAssistantDiscovery::Start(db::MonDB& mdb) {
  {
    db::RecordLock lock(&mdb.records_mu());
    util::MutexLock hold(&mu_);
    if (started_ || finishing_) return;
    started_ = true;
    for (const auto& d : mdb.GetDevices(lock)) {
      WantLocked(ObjectId(options_.site, d->Technology, d->Address), InfoOf(*d));
    }
  }
  {
    util::MutexLock lock(&inbox_->mu);
    inbox_->owner = this;
  }
  const std::string status_topic = options_.prefix + "/status";
  std::weak_ptr<Inbox> inbox = inbox_;
  util::Status st = bus_->WatchTopic(status_topic, [inbox](const std::string& payload) {
    std::shared_ptr<Inbox> in = inbox.lock();
    if (!in) return;
    util::MutexLock lock(&in->mu);
    if (in->owner != nullptr) in->owner->StatusReceived(payload);
  });
  if (!st.ok()) {
    EngineLog().Warnf(
        "Could not subscribe to %s: %s; the discovery messages are not sent again when Home "
        "Assistant restarts",
        status_topic.c_str(), st.message().c_str());
  }
  task_ = std::jthread([this] { Run(); });
}

void HomeAssistantDiscovery::Stop() {
  {
    util::MutexLock lock(&inbox_->mu);
    inbox_->owner = nullptr;
  }
  {
    util::MutexLock lock(&mu_);
    if (finishing_) return;
    finishing_ = true;
    wakes_++;
  }
  cv_.SignalAll();
  if (task_.joinable()) task_.join();
}

void HomeAssistantDiscovery::Note(const db::Device& device) {
  std::string id = ObjectId(options_.site, device.Technology, device.Address);
  Info info = InfoOf(device);
  util::MutexLock lock(&mu_);
  if (!started_ || finishing_) return;
  WantLocked(id, std::move(info));
}

void HomeAssistantDiscovery::Removed(const db::Device& device) {
  std::string id = ObjectId(options_.site, device.Technology, device.Address);
  util::MutexLock lock(&mu_);
  if (!started_ || finishing_) return;
  WantLocked(id, std::nullopt);
}

void HomeAssistantDiscovery::NoteAll(const std::vector<std::shared_ptr<db::Device>>& devices) {
  std::map<std::string, Info> now;
  for (const auto& d : devices) {
    now.emplace(ObjectId(options_.site, d->Technology, d->Address), InfoOf(*d));
  }
  util::MutexLock lock(&mu_);
  if (!started_ || finishing_) return;
  for (auto& [id, entry] : entries_) {
    if (entry.want && !now.contains(id)) WantLocked(id, std::nullopt);
  }
  for (auto& [id, info] : now) WantLocked(id, std::move(info));
}

void HomeAssistantDiscovery::StatusReceived(const std::string& payload) {
  if (payload != "online") return;
  util::MutexLock lock(&mu_);
  if (!started_ || finishing_) return;
  size_t devices = 0;
  for (auto& [id, entry] : entries_) {
    if (!entry.want) continue;
    entry.again = true;
    QueueLocked(id);
    devices++;
  }
  EngineLog().Infof("Home Assistant is online: sending the discovery messages of %zu devices again",
                    devices);
}

void HomeAssistantDiscovery::WantLocked(const std::string& id, std::optional<Info> want) {
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    if (!want) return;  // never sent: nothing to remove
    it = entries_.emplace(id, Entry{}).first;
  }
  Entry& e = it->second;
  if (e.want == want) return;
  e.want = std::move(want);
  QueueLocked(id);
}

void HomeAssistantDiscovery::QueueLocked(const std::string& id) {
  if (!queued_.insert(id).second) return;
  queue_.push_back(id);
  wakes_++;
  cv_.SignalAll();
}

bool HomeAssistantDiscovery::Settled() {
  util::MutexLock lock(&mu_);
  if (publishing_) return false;
  return queue_.empty() || next_at_ > clock_->Monotonic();
}

void HomeAssistantDiscovery::Run() {
  while (true) {
    // The device of each message of the batch, and whether it is there
    // (else its message is removed).
    std::vector<std::pair<Info, bool>> batch;
    {
      util::MutexLock lock(&mu_);
      if (finishing_) return;
      const util::Duration now = clock_->Monotonic();
      if (queue_.empty() || next_at_ > now) {
        const uint64_t seen = wakes_;
        auto woken = [&] {
          mu_.AssertHeld();
          return wakes_ != seen;
        };
        if (queue_.empty()) {
          (void)cv_.Wait(&mu_, std::stop_token(), woken);
        } else {
          (void)clock_->WaitUntil(cv_, &mu_, next_at_, std::stop_token(), woken);
        }
        continue;
      }
      while (batch.size() < kBatch && !queue_.empty()) {
        const std::string id = std::move(queue_.front());
        queue_.pop_front();
        queued_.erase(id);
        Entry& e = entries_.at(id);
        if (e.want != e.sent || (e.again && e.want)) {
          // A removal names the device as it was sent.
          batch.emplace_back(e.want ? *e.want : *e.sent, e.want.has_value());
          e.sent = e.want;
        }
        e.again = false;
        if (!e.want && !e.sent) entries_.erase(id);
      }
      if (batch.empty()) continue;
      next_at_ = now + kPause;
      publishing_ = true;
    }
    // Published with no lock held; only this task publishes, so each
    // topic's messages leave in order.
    for (const auto& [info, present] : batch) {
      const std::string topic = TopicOf(info);
      const std::string payload = present ? Payload(info) : std::string();
      if (util::Status st = bus_->PublishRetained(topic, payload); !st.ok()) {
        EngineLog().Errorf("Could not publish the discovery message on %s: %s", topic.c_str(),
                           st.message().c_str());
      }
    }
    util::MutexLock lock(&mu_);
    publishing_ = false;
  }
}

}  // namespace waryfox::engine
