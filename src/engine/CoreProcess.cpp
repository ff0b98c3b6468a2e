#include "engine/CoreProcess.h"

#include <unordered_set>

#include "db/RecordMutex.h"
#include "engine/EngineLog.h"
#include "engine/InventoryLoops.h"
#include "engine/RuleCommon.h"
#include "engine/actions/MarkAction.h"
#include "engine/actions/ProbeAction.h"
#include "engine/rules/InventoryRules.h"
#include "util/Ticker.h"
#include "velmkit/DeviceAddress.h"

namespace waryfox::engine {

namespace {

// The rules of `names` from the registry, nullptr where it has none.
template <size_t N>
std::vector<Rule*> RulesByName(const RuleRegistry* registry,
                               const std::array<std::string_view, N>& names) {
  std::vector<Rule*> rules;
  for (std::string_view name : names) rules.push_back(registry ? registry->GetRule(name) : nullptr);
  return rules;
}

}  // namespace

CoreProcess::CoreProcess(db::MonDB* mdb, Settings* config, client::VelmClient* velm,
                         client::NexusClient* vc, const RuleRegistry* registry, util::Clock* clock)
    : mdb_(mdb),
      config_(config),
      velm_(velm),
      vc_(vc),
      registry_(registry ? registry : Registry()),
      clock_(clock),
      listener_rules_(RulesByName(registry_, kListenerRules)),
      checking_rules_(RulesByName(registry_, kCheckingRules)) {}

CoreProcess::~CoreProcess() {
  if (fan_out_.joinable()) {
    fan_out_.request_stop();
    fan_out_.join();
  } else {
    StopLoops();
  }
}

std::unique_ptr<CoreProcess> NewCoreProcess(db::MonDB* mdb, Settings* config,
                                            client::VelmClient* velm, client::NexusClient* vc,
                                            const RuleRegistry* registry, util::Clock* clock) {
  return std::make_unique<CoreProcess>(mdb, config, velm, vc, registry, clock);
}

void CoreProcess::Start(std::shared_ptr<util::Channel<bool>> stop) {
  if (config_->BatteryReportInterval == 0) config_->BatteryReportInterval = 720;
  core_stop_ = std::move(stop);
  fan_out_ = std::jthread([this](std::stop_token st) { FanOut(st); });
  StartLoop("message listener", &CoreProcess::MessageListener);
  const RuleContext inventory = InventoryContext(registry_, mdb_, config_, velm_, vc_, clock_);
  RunInitialLoads(inventory, stopping_.get_token());
  StartLoop("device checking loop", &CoreProcess::DeviceCheckingLoop);
  for (auto& loop : InventoryLoops(inventory)) StartTask(loop.name, std::move(loop.body));
  mdb_->Print();
}

void CoreProcess::StartLoop(const char* name, void (CoreProcess::*body)(std::stop_token)) {
  StartTask(name, [this, body](std::stop_token st) { (this->*body)(st); });
}

void CoreProcess::StartTask(const char* name, std::function<void(std::stop_token)> body) {
  util::MutexLock lock(&mu_);
  // After the stop nothing new starts: the fan-out has already passed.
  if (stopped_) return;
  loops_.push_back(std::make_unique<std::jthread>(
      [liveness = liveness_, name, body = std::move(body)](std::stop_token st) {
        util::Liveness::Loop watched(liveness, name);
        body(st);
      }));
}

void CoreProcess::FanOut(std::stop_token stop) {
  // A value, the close of the channel, or the core going away: stop all.
  if (core_stop_) (void)core_stop_->Receive(stop);
  StopLoops();
  util::MutexLock lock(&wait_mu_);
  done_ = true;
  done_cv_.SignalAll();
}

void CoreProcess::StopLoops() {
  std::vector<std::jthread*> loops;
  {
    // Closed to new loops before the start is told to stop, so a start
    // that ends its initial loads now starts nothing more.
    util::MutexLock lock(&mu_);
    stopped_ = true;
    for (auto& loop : loops_) loops.push_back(loop.get());
  }
  stopping_.request_stop();
  if (registry_) StopInventoryTasks(*registry_);
  // One after the other, in start order: each finishes the message or the
  // rule in hand and logs its exit line.
  for (std::jthread* loop : loops) {
    loop->request_stop();
    if (loop->joinable()) loop->join();
  }
}

void CoreProcess::Wait() {
  util::MutexLock lock(&wait_mu_);
  while (!done_) done_cv_.Wait(&wait_mu_);
}

void CoreProcess::StopAndWait() {
  if (fan_out_.joinable()) {
    fan_out_.request_stop();
    Wait();
  } else {
    StopLoops();
  }
}

// ---- message listener ----

void CoreProcess::MessageListener(std::stop_token stop) {
  const std::vector<Rule*>& rules = listener_rules_;
  while (!stop.stop_requested()) {
    std::shared_ptr<velmkit::MessageCh> stream = velm_->MessageStream();
    std::optional<MessagePtr> message;
    if (stream) {
      // Waiting for the next message, however long, is the listener's
      // normal rest.
      util::Liveness::Waiting idle(util::Duration::max());
      message = stream->Receive(stop);
    }
    if (stop.stop_requested()) break;
    if (!message) {
      // No stream (yet) or a closed one: ask again shortly.
      clock_->SleepFor(std::chrono::seconds(1), stop);
      continue;
    }
    if (*message) HandleMessage(*message, rules);
  }
  EngineLog().Infof("Closed message stream processing");
}

void CoreProcess::HandleMessage(const MessagePtr& message, const std::vector<Rule*>& rules) {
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
  const Subject subject(message);
  static const Flags kNoFlags;
  for (Rule* rule : rules) {
    if (rule == nullptr) continue;  // built with a later issue
    util::Status st;
    {
      db::RecordLock lock(&mdb_->records_mu());
      if (!rule->IsMatch(subject, kNoFlags)) continue;
      st = rule->Execute(subject);
    }
    if (!st.ok()) {
      EngineLog().Debugf("Failed to execute Rule [ %s ]. Error: %s", rule->Name().c_str(),
                         st.message().c_str());
    }
    mdb_->Print();
  }
}

// ---- device checking loop ----

bool CoreProcess::isPipStatusPresent(const std::vector<DevicePtr>& devices) {
  db::RecordLock lock(&mdb_->records_mu());
  for (const DevicePtr& d : devices) {
    if (d->MonOpStatus == db::kMonOpPingInProgress) return true;
  }
  return false;
}

void CoreProcess::DeviceCheckingLoop(std::stop_token stop) {
  const std::vector<Rule*>& rules = checking_rules_;
  util::Duration period = config_->DeviceProbeInterval > 0
                              ? util::Duration(std::chrono::seconds(config_->DeviceProbeInterval))
                              : kDefaultProbePeriod;
  util::Ticker ticker(clock_, period);
  while (ticker.Wait(stop)) {
    if (!CheckingPass(stop, rules)) break;
  }
  EngineLog().Infof("Exited device probe loop");
}

bool CoreProcess::PausesAfter(bool sent_probe) const {
  return config_->PacingMode == Pacing::kEveryRule || sent_probe;
}

bool CoreProcess::CheckingPass(std::stop_token stop, const std::vector<Rule*>& rules) {
  std::vector<DevicePtr> devices = mdb_->GetDevices();
  bool pip = isPipStatusPresent(devices);
  const util::Duration flush_age = std::chrono::seconds(config_->DiskFlushInterval);
  // Removal check: the records still in the database, rebuilt only when
  // something was removed since it was last looked at.
  uint64_t removals = mdb_->Removals();
  std::unordered_set<const db::Device*> live;
  bool live_known = false;
  auto removed = [&](const DevicePtr& d) {
    uint64_t now = mdb_->Removals();
    if (now != removals) {
      removals = now;
      live.clear();
      for (const DevicePtr& r : mdb_->GetDevices()) live.insert(r.get());
      live_known = true;
    }
    return live_known && !live.contains(d.get());
  };
  static const Flags kSkip{"true"};
  static const Flags kNoSkip{"false"};

  for (const DevicePtr& device : devices) {
    util::Liveness::Beat();
    for (Rule* rule : rules) {
      if (stop.stop_requested()) return false;
      if (rule == nullptr) {
        EngineLog().Warnf("Rules for device [%s] was nil, skipped", device->Address.c_str());
        continue;
      }
      util::Status st;
      const uint64_t probes_before = actions::ProbeAction::SentOnThisThread();
      {
        db::RecordLock lock(&mdb_->records_mu());
        if (removed(device)) break;
        if (!rule->IsMatch(device, pip ? kSkip : kNoSkip)) continue;
        st = rule->Execute(device);
      }
      if (!st.ok()) {
        EngineLog().Errorf("Failed to execute Rule %s. Error: %s", rule->Name().c_str(),
                           st.message().c_str());
      }
      if (!PausesAfter(actions::ProbeAction::SentOnThisThread() != probes_before)) continue;
      if (!clock_->SleepFor(kRulePause, stop)) return false;
    }
    {
      db::RecordLock lock(&mdb_->records_mu());
      if (device->MonOpStatus == db::kMonOpPingInProgress) pip = true;
    }
    if (mdb_->IsDirty() && clock_->Now().Sub(mdb_->SyncTime()) > flush_age) {
      (void)actions::SyncMemDbToFs(mdb_).ExecuteOn({}, {});
    }
  }
  return true;
}

}  // namespace waryfox::engine
