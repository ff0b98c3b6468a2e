/*
 * Offers messages and devices to the rules in slot order and runs those that match. Rule pointers
 * and their execution counters sit in parallel vectors filled at construction. DispatchMessage
 * takes one message through the listener rules; CheckingPass takes a list of devices through the
 * checking rules, carrying a ping-in-progress flag from device to device. IsMatch and Execute of a
 * rule share one hold of the record lock, which is released before hooks run and the next rule
 * starts, so other threads can change records in between.
 */
#include "engine/RuleDriver.h"

#include <cstdint>
#include <unordered_set>

#include "db/RecordMutex.h"
#include "engine/EngineLog.h"
#include "engine/RuleCommon.h"
#include "engine/RuleDeclaration.h"
#include "engine/actions/ProbeAction.h"
#include "util/Liveness.h"
#include "velmkit/DeviceAddress.h"

namespace waryfox::engine {

namespace {

std::vector<EventRule*> EventRules(const RuleRegistry* registry) {
  std::vector<EventRule*> rules;
  for (std::string_view name : ListenerRules()) {
    // An unfilled slot is pushed as null rather than left out, so the index stays slot minus one
    // and matches the counter vector.
    rules.push_back(registry ? registry->GetEventRule(name) : nullptr);
  }
  return rules;
}

std::vector<DeviceRule*> DeviceRules(const RuleRegistry* registry) {
  std::vector<DeviceRule*> rules;
  for (std::string_view name : CheckingRules()) {
    rules.push_back(registry ? registry->GetDeviceRule(name) : nullptr);
  }
  return rules;
}

// The execution counter of each rule of `rules` (nullptr for an empty slot,
// or for all without metrics).
template <class R>
std::vector<metrics::Counter*> ExecutionCounters(const std::vector<R*>& rules,
                                                 metrics::ServiceMetrics* metrics) {
  std::vector<metrics::Counter*> counters(rules.size(), nullptr);
  if (metrics == nullptr) return counters;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i]) counters[i] = metrics->rule_executions->With({rules[i]->Name()});
  }
  return counters;
}

// The removal check of a pass: whether a record of the pass has left the
// database. The set of live records is rebuilt only when something was
// removed since it was last looked at.
class RemovalCheck {
 public:
  explicit RemovalCheck(db::MonDB& mdb) : removals_(mdb.Removals()) {}
  bool Removed(const db::RecordLock& held, db::MonDB& mdb, const DevicePtr& device) {
    uint64_t now = mdb.Removals();
    // Say the count was 4 at construction. While it stays 4 no set is built; a removal makes it 5,
    // the live set is rebuilt once, and further calls at 5 just search it.
    if (now != removals_) {
      removals_ = now;
      live_.clear();
      for (const DevicePtr& r : mdb.GetDevices(held)) live_.insert(r.get());
      known_ = true;
    }
    // Until the first rebuild live_ is empty, and without known_ every device would look removed.
    return known_ && !live_.contains(device.get());
  }

 private:
  uint64_t removals_;
  std::unordered_set<const db::Device*> live_;
  bool known_ = false;
};

}  // namespace

// Members initialise in declaration order, so both rule vectors must be declared ahead of the
// counter vectors built from them.
RuleDriver::RuleDriver(db::MonDB* mdb, const RuleRegistry* registry,
                       metrics::ServiceMetrics* metrics)
    : mdb_(mdb),
      listener_rules_(EventRules(registry)),
      checking_rules_(DeviceRules(registry)),
      listener_executions_(ExecutionCounters(listener_rules_, metrics)),
      checking_executions_(ExecutionCounters(checking_rules_, metrics)) {}

void RuleDriver::DispatchMessage(const MessagePtr& message,
                                 const std::function<void(const Execution&)>& executed) const {
  if (DebugEnabled()) {
    if (message->Payload) {
      EngineLog().Debugf("Message [ %s ] [ %s ] from Topic: %s", message->Payload->Service.c_str(),
                         message->Payload->Type.c_str(), message->Topic.c_str());
    } else {
      EngineLog().Debugf("Message from Topic: %s", message->Topic.c_str());
    }
  }
  // A device event names its device by the topic's service address; one
  // the device-address check refuses reaches no rule.
  if (message->Addr && message->Addr->ResourceType == "dev" &&
      !message->Addr->ServiceAddress.empty()) {
    if (util::Status refused = velmkit::CheckServiceAddress(message->Addr->ServiceAddress);
        !refused.ok()) {
      EngineLog().Warnf("%s: %s; nothing changed", RuleCommon::SourceOf(*message).c_str(),
                        refused.message().c_str());
      return;
    }
  }
  for (size_t slot = 0; slot < listener_rules_.size(); ++slot) {
    EventRule* rule = listener_rules_[slot];
    if (rule == nullptr) continue;  // quietly: a slot no rule fills
    util::Status st;
    // Read afresh for each rule and compared after the run, so the hook is not told of a probe
    // that an earlier rule sent.
    const uint64_t probes_before = actions::ProbeAction::SentOnThisThread();
    {
      db::RecordLock lock(&mdb_->records_mu());
      // Continuing from here releases the lock and skips AfterExecute, the hook and Print, so
      // those follow only a rule that executed.
      if (!rule->IsMatch(lock, message)) continue;
      st = rule->Execute(lock, message);
      // Counted with the rule's changes, so whoever sees those sees it.
      if (metrics::Counter* executions = listener_executions_[slot]) executions->Inc();
    }
    // Placed outside the block so the lock is free while an answer goes out. It is called after a
    // failed Execute as well.
    rule->AfterExecute();
    if (!st.ok()) {
      EngineLog().Debugf("Failed to execute Rule [ %s ]. Error: %s", rule->Name().c_str(),
                         st.message().c_str());
    }
    if (executed) {
      executed({*rule, st, actions::ProbeAction::SentOnThisThread() != probes_before});
    }
    mdb_->Print();
  }
}

bool RuleDriver::PingInProgress(const std::vector<DevicePtr>& devices) const {
  db::RecordLock lock(&mdb_->records_mu());
  for (const DevicePtr& d : devices) {
    if (d->MonOpStatus == db::kMonOpPingInProgress) return true;
  }
  return false;
}

bool RuleDriver::CheckingPass(std::stop_token stop, const PassHooks& hooks) const {
  // Counted before the list is taken, so a removal in between is seen too.
  RemovalCheck removal(*mdb_);
  // A snapshot: devices added during the pass wait for a later one, and removed ones are caught by
  // the check before each rule.
  const std::vector<DevicePtr> devices = mdb_->GetDevices();
  bool pip = PingInProgress(devices);

  for (const DevicePtr& device : devices) {
    util::Liveness::Beat();
    for (size_t slot = 0; slot < checking_rules_.size(); ++slot) {
      DeviceRule* rule = checking_rules_[slot];
      // A stop takes effect between rules, not inside one; false tells the caller the pass did not
      // finish.
      if (stop.stop_requested()) return false;
      if (rule == nullptr) {
        std::string address;
        {
          db::RecordLock lock(&mdb_->records_mu());
          address = device->Address;
        }
        EngineLog().Warnf("Rules for device [%s] was nil, skipped", address.c_str());
        continue;
      }
      util::Status st;
      const uint64_t probes_before = actions::ProbeAction::SentOnThisThread();
      {
        db::RecordLock lock(&mdb_->records_mu());
        // Tested anew for each rule because the lock was free since the last one. A removal ends
        // this device's remaining rules, while the pass goes on.
        if (removal.Removed(lock, *mdb_, device)) break;
        if (!rule->IsMatch(lock, device, pip)) continue;
        st = rule->Execute(lock, device);
        if (metrics::Counter* executions = checking_executions_[slot]) executions->Inc();
      }
      if (!st.ok()) {
        EngineLog().Errorf("Failed to execute Rule %s. Error: %s", rule->Name().c_str(),
                           st.message().c_str());
      }
      if (hooks.after_rule &&
          !hooks.after_rule(
              {*rule, st, actions::ProbeAction::SentOnThisThread() != probes_before})) {
        return false;
      }
    }
    {
      db::RecordLock lock(&mdb_->records_mu());
      // The flag is raised but not lowered during a pass. If the second of three devices enters
      // this state, its own rules all got the earlier value, and the third device's rules get true
      // as their skip argument.
      if (device->MonOpStatus == db::kMonOpPingInProgress) pip = true;
    }
    if (hooks.after_device) hooks.after_device(device);
  }
  return true;
}

}  // namespace waryfox::engine
