// Scenario: the small world an engine test runs in: a FakeClock, a
// recording FakeBus, settings with the configuration's defaults, a MonDB on
// a temporary store file, the engine's dependencies on them (deps(): the
// one way tests make them), and the service tasks and full rule registry
// built on those. Offer and
// Deliver drive one rule the way the drivers do (record lock held around
// IsMatch and Execute); Device and Event make the inputs.
//
// Thread-safety: for one test thread (the records themselves are guarded by
// the database's record lock as usual).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "SteppingClock.h"
#include "app/Config.h"
#include "db/MonDB.h"
#include "engine/AvailabilityPublisher.h"
#include "engine/BlindTime.h"
#include "engine/Dependencies.h"
#include "engine/DeviceRule.h"
#include "engine/EventRule.h"
#include "engine/RuleRegistry.h"
#include "engine/ServiceApi.h"
#include "engine/Settings.h"
#include "tests/support/FakeBus.h"
#include "tests/support/TempDir.h"

namespace waryfox::engine::testing {

// The settings the program makes from `config` (its defaults applied, the
// units turned into durations).
Settings SettingsFrom(app::Config config);
// The settings of a configuration that sets nothing: every default
// (PingInterval 180 minutes, PingTimeout 30 s, DeviceProbeInterval 10 s, ...).
Settings DefaultSettings();

class Scenario {
 public:
  explicit Scenario(Settings settings = DefaultSettings());
  ~Scenario();

  // The engine's dependencies on this scenario's bus, database, settings
  // and clock (no hub-core device source: set `nexus` where one is needed).
  Dependencies deps();

  // A Z-Wave device ("zw") as the inventory would store it: online, "nop",
  // with every time stamp at the current (fake) time. Change fields before
  // adding it.
  db::Device Device(std::string address, std::string monitoring_type = "ac");
  // Adds the record to the database and returns the stored one.
  DevicePtr Add(db::Device device);
  // The stored record (looked up by address and technology), or nullptr.
  DevicePtr Find(std::string_view address, std::string_view technology = "zw");

  // A received message on `topic` whose envelope is the given JSON object,
  // read as the transport reads it.
  static MessagePtr Received(const std::string& topic, const nlohmann::json& envelope);
  // A received event: type, service, value type and value.
  static MessagePtr Event(const std::string& topic, const std::string& type,
                          const std::string& service, const std::string& value_type,
                          const nlohmann::json& value);

  // The registered rule (fails the test when it is missing).
  Rule* GetRule(std::string_view name) const;
  // Offers the device to the checking loop's rule (or the message to the
  // listener's rule) as a driver does: with the record lock held, IsMatch
  // and, when it matches, Execute. Returns whether it matched; the outcome
  // of Execute is in last_status().
  bool Offer(std::string_view rule, const DevicePtr& device, bool skip = false);
  bool Deliver(std::string_view rule, const MessagePtr& message);
  const util::Status& last_status() const { return last_status_; }

  // The open alerts recorded on the device: {rule name -> [(id, alert name)]}.
  static std::map<std::string, std::vector<db::ActiveAlert>> RecordedAlerts(const db::Device& d);

  // The open alerts the store file holds for the device right now, as a
  // crash at this moment would leave them: read from a copy of the file
  // (the running database keeps the file locked). Empty when the file holds
  // no such device.
  std::map<std::string, std::vector<db::ActiveAlert>> StoredAlerts(
      std::string_view address, std::string_view technology = "zw");

  // Turns the availability messages on under `base`: the rules are built
  // again on dependencies that carry the publisher (not started yet).
  AvailabilityPublisher& EnableAvailability(const std::string& base = "waryfox/availability");

  // Closes the store and opens it again, as a restart of the daemon does
  // (after writing the changed records and the blind-time record when
  // `sync` is set, as a clean stop does), `down` later on the clock. The
  // blind time starts again from the store, as the core's start makes it.
  // Records held before are stale afterwards: look them up again.
  void Restart(bool sync = true, util::Duration down = {});

  SteppingClock clock;
  testsupport::FakeBus velm{&clock};
  Settings settings;
  std::unique_ptr<db::MonDB> mdb;
  // The service's blind time (a fresh one at every open; Restart resumes
  // it from the store).
  std::unique_ptr<BlindTime> blind;
  // The service tasks of `registry` (as a core owns its own).
  std::unique_ptr<ServiceApi> api;
  std::unique_ptr<RuleRegistry> registry;
  std::string store_path;
  // Null unless EnableAvailability was called.
  std::unique_ptr<AvailabilityPublisher> availability;

 private:
  void Open();
  testsupport::TempDir dir_;
  util::Status last_status_;
};

}  // namespace waryfox::engine::testing
