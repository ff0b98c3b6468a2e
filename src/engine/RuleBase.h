// RuleBase: the base of DeviceRule and EventRule. It forwards the
// cancellation operations to the rule's RuleCommon and gives the rules their
// common steps under the rule's own name: the already-active guard, the skip
// flag, the execution log lines, the device a message names, mark-active and
// raise-and-record. A rule class implements Execute and IsMatch (and, where
// it differs, Cancel).
//
// Thread-safety: as Rule (drivers hold MonDB's record lock around IsMatch
// and Execute).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/Rule.h"
#include "engine/RuleCommon.h"
#include "util/Time.h"

namespace waryfox::engine {

class RuleBase;

// The start and completion lines around one Execute. Make it first thing in
// Execute (the elapsed time counts from there); call Start once the device is
// known. The completion line is written when it goes out of scope, on every
// path after Start:
//   "Executing [ <rule> ] for device [ <address> ][ <technology> ] start"
//   "Executing [ <rule> ] for device [ <address> ][ <technology> ] complete at <elapsed>"
// StartWithoutDevice gives "Executing [ <rule> ] for start" and
// "Executing [ <rule> ] complete at <elapsed>" for rules that work on no
// single device.
class ExecutionLog {
 public:
  explicit ExecutionLog(const RuleBase& rule);
  ~ExecutionLog();
  ExecutionLog(const ExecutionLog&) = delete;
  ExecutionLog& operator=(const ExecutionLog&) = delete;

  void Start(const db::Device& device) REQUIRES(db::kRecords);
  void StartWithoutDevice();

 private:
  const RuleBase& rule_;
  util::Duration start_;
  enum class State { kNone, kDevice, kNoDevice } state_ = State::kNone;
  std::string address_;
  std::string technology_;
};

// Whether a rule records its alert when raising it failed.
enum class RecordOn { kSuccess, kAlways };

class RuleBase : public Rule {
 public:
  RuleBase(std::shared_ptr<RuleCommon> common, std::string name)
      : common_(std::move(common)), name_(std::move(name)) {}

  void AddCancelableRules(const std::string& rule_name) override {
    common_->AddCancelableRules(rule_name);
  }
  util::Status Cancel(const DevicePtr& device, const std::string& cancel_rule,
                      const std::string& rule_name) REQUIRES(db::kRecords) override {
    return common_->Cancel(device, cancel_rule, rule_name);
  }
  void CancelCancelableRules(const DevicePtr& device, const std::string& calling_rule)
      REQUIRES(db::kRecords) override {
    common_->CancelCancelableRules(device, calling_rule);
  }
  const std::set<std::string>& CancelableRules() const override {
    return common_->CancelableRules();
  }
  std::string Name() const override { return name_; }
  const std::string& name() const { return name_; }

  RuleCommon& common() const { return *common_; }

 protected:
  // The already-active guard: true (after the debug line "Rule [<rule>]
  // execution for device [<address>] skipped, because rule is active
  // already") when this rule's entry is on the device.
  bool ActiveAlready(const db::Device& device) const REQUIRES(db::kRecords);
  // The skip flag: true (after the debug line "Rule [<rule>] execution for
  // device [<address>] skipped, because core passed skip flag true") when
  // it is set.
  bool SkipFlagged(const db::Device& device, bool skip) const REQUIRES(db::kRecords);

  // Execute of an event rule, steps shared by most: the message's value map
  // and the device it names (technology = the topic's ResourceName). The
  // first error is returned.
  util::Result<DevicePtr> DeviceOfMessage(const db::RecordLock& held,
                                          const velmkit::Message& message) const
      REQUIRES(db::kRecords);

  // Marks this rule active on the device (alerts of an earlier entry kept)
  // and the record changed.
  void MarkActive(const DevicePtr& device) const REQUIRES(db::kRecords) {
    common_->MarkActive(device, name_);
  }
  void MarkChanged(db::Device& device) const REQUIRES(db::kRecords) {
    common_->MarkChanged(device);
  }

  // Marks this rule active and records the alert {fresh correlation id,
  // alert_name} in its entry, writes the record to the store file, then
  // raises it (RiseAlert with this rule as TriggerRule). When raising fails
  // and `record` is RecordOn::kSuccess, the entry is put back as it was (and
  // stored so). Returns the outcome of raising.
  util::Status RaiseAndRecord(const DevicePtr& device, const std::string& alert_name,
                              const std::string& alert_text,
                              RecordOn record = RecordOn::kSuccess) const REQUIRES(db::kRecords);

 private:
  std::shared_ptr<RuleCommon> common_;
  std::string name_;
};

}  // namespace waryfox::engine
