// AvailabilityPublisher: the per-device availability messages. Each device
// has one retained message on "<base>/<technology>/<address>" (technology
// and address as the bus's device topics spell them: "zw/12",
// "zigbee/5") holding one small JSON object:
//   {"alerts":["contact_lost"],"battery":87,"last_contact":"2024-01-01T00:00:00Z",
//    "monitoring_type":"slp","state":"offline"}
// "state" follows the device's status ("online", "sleep"; any other status
// reads "offline"), "battery" is null unless the device runs on battery and
// has reported a level, "alerts" names the open alerts of its active rules.
//
// Start publishes every device of the database; the task then reads which
// device topics the broker holds a retained message on and clears those of
// devices that no longer exist (deleted while the service was down, or just
// before it died, with their clearing still unsent). Only topics of the form
// "<base>/<technology>/<address>" for a technology the service knows ("zw",
// "zigbee") and an address that passes the device-address check are
// cleared; anything else under the base is left alone. The bus reads at
// QoS 0, which a broker's queue for the client does not cut short; should
// a reading still end early (its time limit, a broker that drops), it is
// made again after the clears it found have gone out, until one finds
// nothing new. The clears are paced (`clears_per_second`) and go only
// when no device message is due; at the stop those not yet sent are left
// for the next start. From then on the
// rules, actions and loaders Note a device they changed (Removed one they
// deleted, NoteAll after an inventory load), and the publisher's task
// sends a device's message only when one of those values differs from what
// it sent last, at most once per kMinInterval per device: changes within
// the interval are coalesced and the latest goes out when it has passed.
// A change of last_contact alone (a sign of life) waits for
// kContactInterval after the device's last message instead, so a device
// that talks all the time costs one message in that time; any other change
// takes the latest last_contact with it. A deleted device's message is
// cleared (an empty retained payload). Stop sends what is still due
// (waiting out kMinInterval, so at most that long) and ends the task.
//
// A new connection to the broker (the bus's Connections() moved on, seen
// within kConnectionCheck) may be to a broker that lost its retained
// messages: every device's message is published again, kRefreshBatch every
// kRefreshPause behind what falls due meanwhile (2,000 devices in 20 s), a
// device sent since the connection excepted.
//
// Note is called for every change a rule makes, most of which leave the
// message as it was (a sign of life within the same second): it first
// compares a fingerprint of the device's view with the one it kept on the
// record when it last took it, and stops there when they are equal, with no
// lock taken and nothing allocated. (A 64-bit fingerprint: a change that
// kept it would wait for the device's next change, odds of 2^-64.)
//
// With Home Assistant discovery attached (AttachDiscovery), Start and
// Stop start and stop it too, and the notes that change a device's message
// (and every Removed and NoteAll) are handed on to it.
//
// Thread-safety: Note and Removed run with MonDB's record lock held, NoteAll
// takes it; they only read the records (and write the record's kept
// fingerprint) and compare, under the publisher's own lock (taken after the
// record lock). The task takes what is due with both held, so that it never
// sees a rule's change half made, and publishes with neither. Start and
// Stop are called once each, by the core and the entry.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/MonDB.h"
#include "util/Clock.h"
#include "util/Mutex.h"
#include "velmkit/Bus.h"

namespace waryfox::engine {

class HomeAssistantDiscovery;

class AvailabilityPublisher {
 public:
  // At most one message per device in this time.
  static constexpr util::Duration kMinInterval = std::chrono::seconds(1);
  // A message whose last_contact alone changed waits this long after the
  // device's last message.
  static constexpr util::Duration kContactInterval = std::chrono::minutes(10);
  // How often the task looks for a new connection to the broker.
  static constexpr util::Duration kConnectionCheck = std::chrono::seconds(1);
  // The pace of publishing every device again after a new connection.
  static constexpr size_t kRefreshBatch = 50;
  static constexpr util::Duration kRefreshPause = std::chrono::milliseconds(500);
  // The pace of clearing the messages of devices that no longer exist.
  static constexpr int kClearsPerSecond = 100;

  // What one device's message says, as the record holds it (formatted
  // only for publishing, so a comparison costs no text).
  struct View {
    std::string_view state;  // one of the status constants
    util::Time last_contact;
    std::string monitoring_type;
    std::optional<int64_t> battery;
    std::vector<std::string> alerts;
    // Equal when the messages would be: last_contact as shown, in whole
    // seconds and its zone.
    bool operator==(const View& o) const;
    // Equal but for last_contact.
    bool SameButContact(const View& o) const;
  };

  // `base` is the configured topic prefix (no "/" at its end).
  AvailabilityPublisher(velmkit::Bus* bus, std::string base, util::Clock* clock,
                        int clears_per_second = kClearsPerSecond);
  // Stops (see Stop).
  ~AvailabilityPublisher();
  AvailabilityPublisher(const AvailabilityPublisher&) = delete;
  AvailabilityPublisher& operator=(const AvailabilityPublisher&) = delete;

  // Hands the notes on to `discovery` as well (before Start; it must
  // outlive the publisher).
  void AttachDiscovery(HomeAssistantDiscovery* discovery) { discovery_ = discovery; }

  // Takes every device of `mdb` as it is now and starts the task that
  // publishes them. Notes made before are of no account (they are part of
  // this picture).
  void Start(db::MonDB& mdb) EXCLUDES(mu_, db::kRecords);
  // Publishes what is still due, then ends the task; later notes are
  // ignored. Idempotent.
  void Stop() EXCLUDES(mu_);

  // The device may have changed: its message goes out if it differs.
  void Note(db::Device& device) REQUIRES(db::kRecords) EXCLUDES(mu_);
  // The device was deleted: its retained message is cleared.
  void Removed(db::Device& device) REQUIRES(db::kRecords) EXCLUDES(mu_);
  // Every device may have changed, and some may be gone (after an
  // inventory load). Takes the record lock.
  void NoteAll(db::MonDB& mdb) EXCLUDES(mu_, db::kRecords);

  // The start's reading of retained topics is done, nothing is due at the
  // clock's current time (a look for a new connection included) and
  // nothing is being published (what waits, waits for its interval).
  bool Settled() EXCLUDES(mu_);

  // The device's topic below the base ("zw/12") and its message.
  static std::string KeyOf(const db::Device& device) REQUIRES(db::kRecords);
  static View ViewOf(const db::Device& device) REQUIRES(db::kRecords);
  // A fingerprint of KeyOf and ViewOf together, never 0; made without
  // allocating.
  static uint64_t FingerprintOf(const db::Device& device) REQUIRES(db::kRecords);
  static std::string Payload(const View& view);

 private:
  struct Entry {
    std::optional<View> want;  // nullopt: the device is gone
    std::optional<View> sent;  // nullopt: nothing retained (never sent, or cleared)
    bool ever_sent = false;
    util::Duration sent_at{};  // monotonic time of the last message
  };

  // Records the wanted view of a device (by its key).
  void WantLocked(const std::string& key, std::optional<View> want) REQUIRES(mu_);
  void Run();
  // Reads the retained device topics and queues for clearing those of no
  // existing device not queued before; false when there was none (or the
  // reading failed): the reading is done.
  bool ReadStale() EXCLUDES(mu_);
  // Takes the next stale key to clear when its time has come (a device
  // made meanwhile under it keeps its message), else sets `*next`.
  std::optional<std::string> TakeStaleLocked(util::Duration now, util::Duration* next)
      REQUIRES(mu_);
  // Forgets the devices cleared more than an interval ago.
  void ForgetClearedLocked(util::Duration now) REQUIRES(mu_);
  // Whether the entry's next message differs from the one sent only in
  // last_contact, and so waits kContactInterval (not at the stop).
  bool ContactOnlyLocked(const Entry& e) const REQUIRES(mu_);
  // The time the entry's next message may go out (at the stop
  // kMinInterval after the last).
  util::Duration DueAtLocked(const Entry& e) const REQUIRES(mu_);
  // Takes the messages due at `now` (marking them sent), then the next
  // batch of the refresh when its time has come, and the time the next one
  // falls due.
  std::vector<std::pair<std::string, std::optional<View>>> TakeDueLocked(util::Duration now,
                                                                         util::Duration* next)
      REQUIRES(mu_);
  // Starts publishing every device again (a new connection).
  void QueueRefreshLocked(util::Duration now) REQUIRES(mu_);
  // Adds the refresh's next batch to `due`.
  void TakeRefreshLocked(util::Duration now, util::Duration* next,
                         std::vector<std::pair<std::string, std::optional<View>>>* due)
      REQUIRES(mu_);

  velmkit::Bus* const bus_;
  const std::string base_;
  util::Clock* const clock_;
  db::MonDB* mdb_ = nullptr;                     // set by Start, before the task
  HomeAssistantDiscovery* discovery_ = nullptr;  // set before Start

  util::Mutex mu_ ACQUIRED_AFTER(db::kRecords);
  util::CondVar cv_;
  bool started_ GUARDED_BY(mu_) = false;
  bool finishing_ GUARDED_BY(mu_) = false;
  uint64_t wakes_ GUARDED_BY(mu_) = 0;
  bool publishing_ GUARDED_BY(mu_) = false;
  bool swept_ GUARDED_BY(mu_) = false;  // the readings of stale topics are done
  const util::Duration clear_gap_;
  // Stale keys to clear, oldest first, and every key queued since the start.
  std::deque<std::string> stale_ GUARDED_BY(mu_);
  std::set<std::string> stale_seen_ GUARDED_BY(mu_);
  util::Duration clear_at_ GUARDED_BY(mu_){};
  std::stop_source sweep_stop_;  // ends its reading (Stop)
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  // Entries by key. Keys whose wanted view differs from the one sent.
  std::set<std::string> dirty_ GUARDED_BY(mu_);
  // Keys cleared, with the time, oldest first.
  std::deque<std::pair<util::Duration, std::string>> cleared_ GUARDED_BY(mu_);
  // The bus's connections when last looked at, and when to look again.
  uint64_t connections_ GUARDED_BY(mu_) = 0;
  util::Duration check_at_ GUARDED_BY(mu_){};
  // Keys still to publish again since the last new connection, which was
  // seen at refresh_since_; the next batch goes at refresh_at_.
  std::deque<std::string> refresh_ GUARDED_BY(mu_);
  util::Duration refresh_since_ GUARDED_BY(mu_){};
  util::Duration refresh_at_ GUARDED_BY(mu_){};

  std::jthread task_;
};

}  // namespace waryfox::engine
