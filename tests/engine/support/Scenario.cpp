#include "Scenario.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/EngineSettings.h"
#include "db/RecordMutex.h"
#include "tests/support/Eventually.h"
#include "velmkit/Address.h"
#include "velmkit/VelmMessage.h"

namespace waryfox::engine::testing {

Settings SettingsFrom(app::Config config) {
  app::ApplyDefaults(config);
  return app::EngineSettings(config);
}

Settings DefaultSettings() { return SettingsFrom(app::Config()); }

Scenario::Scenario(Settings s) : settings(s) {
  store_path = dir_.path() + "/waryfox-store.db";
  Open();
}

Scenario::~Scenario() {
  if (availability) {
    // Stop waits out the interval of what is still due on the clock: move
    // it on meanwhile.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      availability->Stop();
      stopped = true;
    });
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          clock.Advance(AvailabilityPublisher::kMinInterval);
          return stopped.load();
        },
        std::chrono::seconds(10), "the availability publisher stops"));
    stopper.join();
  }
  registry.reset();
  api.reset();  // its tasks end before the store closes
  if (mdb) (void)mdb->Stop();
}

Dependencies Scenario::deps() {
  Dependencies d;
  d.velm = &velm;
  d.mdb = mdb.get();
  d.config = &settings;
  d.clock = &clock;
  d.availability = availability.get();
  d.blind = blind.get();
  return d;
}

AvailabilityPublisher& Scenario::EnableAvailability(const std::string& base) {
  availability = std::make_unique<AvailabilityPublisher>(&velm, base, &clock);
  registry.reset();
  api = std::make_unique<ServiceApi>(deps());
  registry = NewRuleRegistry(deps(), *api);
  return *availability;
}

void Scenario::Open() {
  auto db = db::MonDB::NewMonDB(store_path, &clock);
  if (!db.ok()) {
    ADD_FAILURE() << "store: " << db.status().message();
    return;
  }
  mdb = std::move(db).value();
  blind = std::make_unique<BlindTime>(&clock);
  api = std::make_unique<ServiceApi>(deps());
  registry = NewRuleRegistry(deps(), *api);
}

void Scenario::Restart(bool sync, util::Duration down) {
  if (sync) {
    mdb->SyncMemoryToDisk();
    (void)blind->Save(*mdb);
  }
  registry.reset();
  api.reset();
  (void)mdb->Stop();
  mdb.reset();
  clock.Advance(down);
  Open();
  if (mdb) blind->Resume(*mdb);
}

db::Device Scenario::Device(std::string address, std::string monitoring_type) {
  db::Device d;
  d.Address = std::move(address);
  d.Technology = "zw";
  d.Status = "online";
  d.PreviousStatus = "online";
  d.MonOpStatus = "nop";
  d.MonitoringType = std::move(monitoring_type);
  d.PowerSource = d.MonitoringType == "slp" ? "battery" : "ac";
  util::Time now = clock.Now();
  d.LastContact = d.LastPing = d.LastPingResponse = d.LastWakeup = now;
  d.LastBatteryRequest = d.LastBatteryResponse = now;
  d.ActiveRules = db::NewActiveRules();
  return d;
}

DevicePtr Scenario::Add(db::Device device) {
  auto d = std::make_shared<db::Device>(std::move(device));
  util::Status st = mdb->AddDevice(d);
  EXPECT_TRUE(st.ok()) << st.message();
  return Find(d->Address, d->Technology);
}

DevicePtr Scenario::Find(std::string_view address, std::string_view technology) {
  db::RecordLock lock(&mdb->records_mu());
  return mdb->GetDeviceByAddress(lock, address, technology);
}

MessagePtr Scenario::Received(const std::string& topic, const nlohmann::json& envelope) {
  auto msg = std::make_shared<velmkit::Message>();
  msg->Topic = topic;
  auto addr = velmkit::NewAddressFromString(topic);
  EXPECT_TRUE(addr.ok()) << topic;
  msg->Addr = std::make_shared<const velmkit::Address>(addr.ok() ? *addr : velmkit::Address{});
  auto [env, st] = velmkit::NewMessageFromBytes(envelope.dump());
  msg->Payload = std::make_shared<const velmkit::VelmMessage>(std::move(env));
  return msg;
}

MessagePtr Scenario::Event(const std::string& topic, const std::string& type,
                           const std::string& service, const std::string& value_type,
                           const nlohmann::json& value) {
  nlohmann::json env = {{"type", type}, {"serv", service},  {"val_t", value_type},
                        {"val", value}, {"props", nullptr}, {"tags", nullptr},
                        {"ver", "1"},   {"corid", ""},      {"ctime", "2024-01-01T00:00:00Z"},
                        {"uid", "u-1"}};
  return Received(topic, env);
}

Rule* Scenario::GetRule(std::string_view name) const {
  Rule* rule = registry ? registry->GetRule(name) : nullptr;
  EXPECT_NE(rule, nullptr) << "no rule " << name;
  return rule;
}

bool Scenario::Offer(std::string_view name, const DevicePtr& device, bool skip) {
  Rule* rule = GetRule(name);
  DeviceRule* device_rule = rule ? rule->AsDeviceRule() : nullptr;
  EXPECT_TRUE(rule == nullptr || device_rule != nullptr) << name << " is not a device rule";
  if (device_rule == nullptr) return false;
  db::RecordLock lock(&mdb->records_mu());
  if (!device_rule->IsMatch(lock, device, skip)) return false;
  last_status_ = device_rule->Execute(lock, device);
  return true;
}

bool Scenario::Deliver(std::string_view name, const MessagePtr& message) {
  Rule* rule = GetRule(name);
  EventRule* event_rule = rule ? rule->AsEventRule() : nullptr;
  EXPECT_TRUE(rule == nullptr || event_rule != nullptr) << name << " is not an event rule";
  if (event_rule == nullptr) return false;
  {
    db::RecordLock lock(&mdb->records_mu());
    if (!event_rule->IsMatch(lock, message)) return false;
    last_status_ = event_rule->Execute(lock, message);
  }
  event_rule->AfterExecute();
  return true;
}

std::map<std::string, std::vector<db::ActiveAlert>> Scenario::RecordedAlerts(const db::Device& d) {
  std::map<std::string, std::vector<db::ActiveAlert>> out;
  if (!d.ActiveRules || !d.ActiveRules->Rules) return out;
  for (const auto& [name, rule] : *d.ActiveRules->Rules) {
    if (rule.ActiveAlerts && !rule.ActiveAlerts->empty()) out[name] = *rule.ActiveAlerts;
  }
  return out;
}

std::map<std::string, std::vector<db::ActiveAlert>> Scenario::StoredAlerts(
    std::string_view address, std::string_view technology) {
  const std::string copy = dir_.path() + "/crash-copy.db";
  std::error_code ec;
  std::filesystem::copy_file(store_path, copy, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) {
    ADD_FAILURE() << "copying the store file: " << ec.message();
    return {};
  }
  auto db = db::MonDB::NewMonDB(copy, &clock);
  if (!db.ok()) {
    ADD_FAILURE() << "store copy: " << db.status().message();
    return {};
  }
  std::map<std::string, std::vector<db::ActiveAlert>> out;
  {
    db::RecordLock lock(&(*db)->records_mu());
    if (auto d = (*db)->GetDeviceByAddress(lock, address, technology)) out = RecordedAlerts(*d);
  }
  (void)(*db)->Stop();
  return out;
}

}  // namespace waryfox::engine::testing
