// RuleCommon: the shared state of one rule (the engine's dependencies, the
// registry it belongs to, and its own cancellation set) with the steps every rule shares: value
// maps, finding the device of a message, the active-rule bookkeeping (mark active, record alert,
// remove, cancel) and marking a changed record.
//
// Active-rule bookkeeping keeps every open alert recorded until it is
// closed: MarkActive and RemoveRule never drop the alerts of an entry (a
// replaced entry carries them over; an entry that still holds alerts stays),
// and a Cancel that fails part-way keeps exactly the alerts not yet closed.
// An alert's opening or closing reaches the store file (CommitAlertChange)
// before its event is published: after a crash at any moment, the store
// holds every alert whose opening left and none whose closing left.
//
// Thread-safety: the cancellation set is filled before the drivers start and
// read-only afterwards. The operations on devices run with MonDB's record
// lock held by the driver (see Rule.h).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "db/MonDB.h"
#include "engine/Dependencies.h"
#include "engine/Subject.h"
#include "util/Result.h"
#include "util/ValueMap.h"

namespace waryfox::engine {

class RuleRegistry;

class RuleCommon {
 public:
  RuleCommon(const Dependencies& deps, const RuleRegistry* registry)
      : deps_(deps), registry_(registry) {}

  const Dependencies& deps() const { return deps_; }
  db::MonDB& mdb() const { return *deps_.mdb; }
  const Settings& config() const { return *deps_.config; }
  velmkit::Bus* velm() const { return deps_.velm; }
  util::Clock* clock() const { return deps_.clock; }
  // The registry this rule is registered in (for looking up other rules and
  // reaching the service's tasks).
  const RuleRegistry* registry() const { return registry_; }

  // The message's value as a value map ("object" or "str_map" values); the
  // map is returned (empty or partly filled) also with an error.
  std::pair<util::ValueMap, util::Status> ToValueMap(const velmkit::Message& message) const;
  // The device named by the map's "address" field, looked up by address and
  // technology (the ResourceName of the message's topic). An address the
  // device-address check refuses is an error, with a warning naming `source`
  // (see SourceOf).
  util::Result<DevicePtr> ExtractDevice(const db::RecordLock& held, const util::ValueMap& value_map,
                                        std::string_view technology,
                                        std::string_view source = "device message") const
      REQUIRES(db::kRecords);
  // A message as the source of a log line: its type and its topic, escaped
  // ("evt.thing.inclusion_report on \"pt:j1/mt:evt/rt:ad/rn:zw/ad:1\"").
  static std::string SourceOf(const velmkit::Message& message);

  // Closes the alerts of the device's entry under rule_name (one closing
  // event each, naming cancel_rule) and removes the entry. No entry: OK,
  // nothing changes. A failed closing event is logged and returned; the
  // entry then keeps the alerts not yet closed.
  util::Status Cancel(const DevicePtr& device, const std::string& cancel_rule,
                      const std::string& rule_name) const REQUIRES(db::kRecords);
  // Cancels each rule of this cancellation set that is active on the device
  // (through that rule's own Cancel); failures are logged and skipped.
  void CancelCancelableRules(const DevicePtr& device, const std::string& calling_rule) const
      REQUIRES(db::kRecords);
  // Removes the entry under rule_name without closing alerts. An entry that
  // still records open alerts stays, so a later cancellation closes them.
  void RemoveRule(const DevicePtr& device, const std::string& rule_name) const
      REQUIRES(db::kRecords);
  // Stores a fresh entry under rule_name; the alerts an earlier entry records
  // are carried over.
  void MarkActive(const DevicePtr& device, const std::string& rule_name) const
      REQUIRES(db::kRecords);
  // Appends an alert to the entry under rule_name (created if missing).
  void RecordAlert(const DevicePtr& device, const std::string& rule_name,
                   db::ActiveAlert alert) const REQUIRES(db::kRecords);
  bool IsActive(const db::Device& device, const std::string& rule_name) const
      REQUIRES(db::kRecords);
  // Marks the record and the database changed, so the next sync writes it.
  void MarkChanged(db::Device& device) const REQUIRES(db::kRecords);
  // Marks the record changed and writes it to the store file at once: the
  // opening (or closing) of `alert` on it is stored before its event leaves.
  // A failed write is logged ("Alert <name> <id> of device <address> not
  // stored before its event ..."); the record stays marked for the next sync
  // and the event still goes out. Counted with the store writes (metrics).
  void CommitAlertChange(db::Device& device, const db::ActiveAlert& alert, bool open) const
      REQUIRES(db::kRecords);

  // The monitoring type of a Z-Wave or hub-core device under the configured
  // product policies.
  std::string ResolveMonitoringType(const db::Device& device) const REQUIRES(db::kRecords);

  // True when more than `threshold` has passed since `since` (a zero time
  // passes every threshold).
  bool Elapsed(const util::Time& since, util::Duration threshold) const;
  // For the silence rules: true when more than `threshold` of the time the
  // service could hear has passed since `since` (BlindTime; wall time
  // without one).
  bool SilentFor(const util::Time& since, util::Duration threshold) const;
  // A fresh correlation id (random UUID, canonical lower-case form).
  static std::string NewCorrelationId();

  void AddCancelableRules(const std::string& rule_name) { cancelable_rules_.insert(rule_name); }
  const std::set<std::string>& CancelableRules() const { return cancelable_rules_; }

 private:
  const Dependencies deps_;
  const RuleRegistry* registry_;
  std::set<std::string> cancelable_rules_;
};

}  // namespace waryfox::engine
