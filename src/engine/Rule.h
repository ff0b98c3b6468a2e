// Rule: what every monitoring rule is, whichever driver offers it subjects:
// a registry name and the cancellation operations. Rules end one another
// through cancellation: a rule that sees a condition end cancels the rules
// of its cancellation set that are active on the device, which closes the
// alerts they opened. A rule is either a DeviceRule (offered every device by
// the checking loop) or an EventRule (offered every delivered message by the
// listener); AsDeviceRule / AsEventRule tell which.
//
// Locking: drivers call IsMatch and Execute of one rule with MonDB's record
// lock held (db::RecordLock on records_mu()) and hand the rule that lock as
// `const db::RecordLock& held`, its witness. A rule tests and changes records
// without taking the lock itself (it is not recursive: taking it again would
// hang), passes `held` on to MonDB's record lookups, and never waits (no
// pause, no request/response exchange). Code that reads or changes a record
// is annotated REQUIRES(db::kRecords), so the Clang analysis checks the lock
// is held. Publishing an alert hands the envelope to the transport without
// waiting and happens under the lock; an answer that can go out after the
// lock is released goes out from EventRule::AfterExecute.
//
// A new rule: its class declares
//   bool IsMatch(const db::RecordLock& held, const DevicePtr& device, bool skip)
//       REQUIRES(db::kRecords) override;
//   util::Status Execute(const db::RecordLock& held, const DevicePtr& device)
//       REQUIRES(db::kRecords) override;
// (MessagePtr in place of DevicePtr, and no skip, for an event rule).
//
// Thread-safety: rules are built before the drivers start and keep no state
// of their own afterwards; see the locking rule above.
#pragma once

#include <set>
#include <string>

#include "engine/Subject.h"
#include "util/Status.h"

namespace waryfox::engine {

class DeviceRule;
class EventRule;

class Rule {
 public:
  virtual ~Rule() = default;
  // Adds a rule name to this rule's cancellation set (before the drivers start).
  virtual void AddCancelableRules(const std::string& rule_name) = 0;
  // Closes the open alerts of the device's entry under rule_name and removes
  // the entry. cancel_rule names the rule that closes them in the events.
  virtual util::Status Cancel(const DevicePtr& device, const std::string& cancel_rule,
                              const std::string& rule_name) REQUIRES(db::kRecords) = 0;
  // Cancels every rule of this rule's cancellation set active on the device.
  virtual void CancelCancelableRules(const DevicePtr& device, const std::string& calling_rule)
      REQUIRES(db::kRecords) = 0;
  virtual const std::set<std::string>& CancelableRules() const = 0;
  // The registry name, e.g. "isItTimeForPing".
  virtual std::string Name() const = 0;
  // This rule as the kind its driver offers subjects to, or nullptr.
  virtual DeviceRule* AsDeviceRule() { return nullptr; }
  virtual EventRule* AsEventRule() { return nullptr; }
};

}  // namespace waryfox::engine
