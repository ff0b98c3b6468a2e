// HomeAssistantDiscovery: the devices as Home Assistant's MQTT discovery
// sees them. Each device gets one retained device-based discovery message
// on "<prefix>/device/<object id>/config" (the object id
// "waryfox_<site>_<technology>_<address>", see ObjectId) whose entities all
// read the device's availability message ("<base>/<technology>/<address>",
// AvailabilityPublisher) through value templates:
//   - "connectivity": a connectivity binary sensor, on while the device is
//     online or asleep;
//   - "problem": a problem binary sensor, on while an alert is open; its
//     attributes list the open alerts;
//   - "battery": the battery level (devices on battery only);
//   - "last_contact": a timestamp sensor, diagnostic;
//   - "power", "tamper": binary sensors of smoke sensors, from their
//     power-outage and cover-removed alerts.
// Every entity is available while the service's own message
// ("<base>/service") says "online": the service's last will greys them out
// when it dies.
//
// Start sends every device's message; from then on the availability
// publisher hands on its notes (Note, Removed, NoteAll) and a device's
// message goes out again only when what it describes changed (name, model,
// battery or not, smoke sensor or not); a deleted device's is removed (an
// empty retained message). When Home Assistant says "online" on
// "<prefix>/status" (it has started, and may have lost what it knew) every
// device's message is sent again. Everything goes out paced: kBatch
// messages every kPause (10,000 devices in 100 s). At the stop what is not
// sent yet is left.
//
// Thread-safety: Note, Removed and NoteAll run with MonDB's record lock held
// (they only read the records), under the discovery's own lock taken after
// it; the status handler runs on the bus's receiving thread and only queues.
// The task publishes with no lock held. Start and Stop are called once
// each (by the availability publisher).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/MonDB.h"
#include "util/Clock.h"
#include "util/Mutex.h"
#include "velmkit/Bus.h"

namespace waryfox::engine {

class HomeAssistantDiscovery {
 public:
  // The pace: at most kBatch messages every kPause.
  static constexpr size_t kBatch = 50;
  static constexpr util::Duration kPause = std::chrono::milliseconds(500);

  struct Options {
    std::string prefix;             // Home Assistant's discovery prefix ("homeassistant")
    std::string availability_base;  // AvailabilityTopic
    std::string site;               // the site id (may be empty)
    std::string version;            // the service's version, for "origin"
  };

  // What one device's discovery message describes.
  struct Info {
    std::string technology;
    std::string address;
    std::string name;
    std::string model;  // empty when unknown
    bool battery = false;
    bool smoke_sensor = false;
    bool operator==(const Info&) const = default;
  };

  HomeAssistantDiscovery(velmkit::Bus* bus, Options options, util::Clock* clock);
  // Stops (see Stop).
  ~HomeAssistantDiscovery();
  HomeAssistantDiscovery(const HomeAssistantDiscovery&) = delete;
  HomeAssistantDiscovery& operator=(const HomeAssistantDiscovery&) = delete;

  // Takes every device of `mdb`, watches "<prefix>/status" and starts the
  // task that sends their messages.
  void Start(db::MonDB& mdb) EXCLUDES(mu_, db::kRecords);
  // Ends the task (what is not sent yet is left) and hears no status any
  // more. Idempotent.
  void Stop() EXCLUDES(mu_);

  // The device may have changed: its message goes out if it differs.
  void Note(const db::Device& device) REQUIRES(db::kRecords) EXCLUDES(mu_);
  // The device was deleted: its message is removed.
  void Removed(const db::Device& device) REQUIRES(db::kRecords) EXCLUDES(mu_);
  // These are all the devices now: others are removed.
  void NoteAll(const std::vector<std::shared_ptr<db::Device>>& devices) REQUIRES(db::kRecords)
      EXCLUDES(mu_);

  // A message on "<prefix>/status": "online" sends every device's message
  // again.
  void StatusReceived(const std::string& payload) EXCLUDES(mu_);

  // Nothing is due at the clock's current time and nothing is being
  // published.
  bool Settled() EXCLUDES(mu_);

  // The object id: "waryfox_<site>_<technology>_<address>" with every
  // character outside [a-zA-Z0-9_-] made "_"; when that changed anything,
  // "_" and 8 hex digits of a hash of the original follow, so ids stay
  // unique ("1.2" and "1_2" differ).
  static std::string ObjectId(const std::string& site, const std::string& technology,
                              const std::string& address);
  static Info InfoOf(const db::Device& device) REQUIRES(db::kRecords);
  std::string TopicOf(const Info& info) const;
  std::string Payload(const Info& info) const;

 private:
  struct Entry {
    std::optional<Info> want;  // nullopt: the device is gone
    std::optional<Info> sent;  // nullopt: nothing retained (never sent, or removed)
    bool again = false;        // send even if unchanged (Home Assistant restarted)
  };
  // Where the status handler reaches the discovery; `owner` is null once
  // stopped, so a late message on the bus's thread reaches nothing.
  struct Inbox {
    util::Mutex mu;
    HomeAssistantDiscovery* owner GUARDED_BY(mu) = nullptr;
  };

  void WantLocked(const std::string& id, std::optional<Info> want) REQUIRES(mu_);
  void QueueLocked(const std::string& id) REQUIRES(mu_);
  void Run();

  velmkit::Bus* const bus_;
  const Options options_;
  util::Clock* const clock_;
  const std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();

  util::Mutex mu_ ACQUIRED_AFTER(db::kRecords);
  util::CondVar cv_;
  bool started_ GUARDED_BY(mu_) = false;
  bool finishing_ GUARDED_BY(mu_) = false;
  bool publishing_ GUARDED_BY(mu_) = false;
  uint64_t wakes_ GUARDED_BY(mu_) = 0;
  // By object id.
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  // Ids to look at, oldest first, each once.
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::set<std::string> queued_ GUARDED_BY(mu_);
  // The next batch may go at this monotonic time.
  util::Duration next_at_ GUARDED_BY(mu_){};

  std::jthread task_;
};

}  // namespace waryfox::engine
