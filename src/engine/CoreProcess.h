// CoreProcess: the monitoring core. Start launches the stop fan-out and the
// message listener (every delivered message offered to the twelve event
// rules in order), then the device checking loop (every device offered to
// the fifteen timed rules in order on each tick, 5 seconds of pause after
// every executed rule, or under the "probes" pacing only after a rule that
// sent a ping or a battery request, the skip flag that keeps one ping in
// flight, and the periodic write of changed records). Under the
// "radio-queue" pacing the pass never pauses: the core makes the radio
// queue the probing rules hand their probes to, and runs its sending task
// after the checking loop (RadioQueue). One value on the core
// stop channel stops every loop through the fan-out; Wait returns once all
// have ended.
//
// Ownership: the core is built on the engine's dependencies; it owns the
// service's long-lived tasks (ServiceApi) and the rule registry it builds on
// both, and stops those tasks with its loops.
//
// Decisions: how a message or a device is offered to the rules (the record
// lock, the skip flag, the removal check, the slots the registry lacks) is
// the RuleDriver's, shared with the rule tests; the core keeps the ticker,
// the pauses and the flush. Nothing waits under the record lock; the
// checking loop looks at the stop between rules and during its pause.
// The core keeps the service's blind time (BlindTime, made here unless the
// dependencies bring one): Start counts the downtime before it from the
// store, the checking loop looks at the bus at each tick and after each
// device and writes the record at least every DiskFlushInterval, and the
// stop writes it once more.
// Given a util::Liveness (WatchLoops), every loop task registers with it under
// its name: the listener's wait for a message counts as rest, each device of
// a pass as progress, and the waits through a util::WatchedClock as rest
// until their end. The loops also recount the device gauges in their steps
// (CensusSchedule), so a scrape never takes the record lock.
//
// Thread-safety: Start is called once, from one task; Wait and StopAndWait
// from any task. The loops run on their own threads.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "db/MonDB.h"
#include "engine/BlindTime.h"
#include "engine/CensusSchedule.h"
#include "engine/Dependencies.h"
#include "engine/RadioQueue.h"
#include "engine/Rule.h"
#include "engine/RuleDriver.h"
#include "engine/RuleRegistry.h"
#include "engine/ServiceApi.h"
#include "util/Channel.h"
#include "util/Clock.h"
#include "util/Liveness.h"
#include "util/Mutex.h"

namespace waryfox::engine {

// Builds the rules of a core on its dependencies and its service tasks
// (NewRuleRegistry: every rule of the list).
using RuleSetBuilder =
    std::function<std::unique_ptr<RuleRegistry>(const Dependencies& deps, ServiceApi& api)>;

class CoreProcess {
 public:
  // Pause after every rule the checking loop executes (after every probe
  // under the "probes" pacing).
  static constexpr util::Duration kRulePause = std::chrono::seconds(5);

  explicit CoreProcess(const Dependencies& deps, const RuleSetBuilder& rules = NewRuleRegistry);
  // Stops whatever still runs and waits for it.
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // Starts the stop fan-out on
  // `stop` and the message listener, then the device checking loop (unless
  // a stop came first), and prints the device table.
  void Start(std::shared_ptr<util::Channel<bool>> stop);
  // Blocks until the fan-out has stopped every loop (after a value or the
  // close of the core stop channel).
  void Wait();
  // Stops the loops as a value on the core stop channel would, and waits.
  void StopAndWait();
  // Registers every loop task started from now on with `liveness` (under
  // its name), so a stuck loop shows there. Call before Start.
  void WatchLoops(util::Liveness* liveness) { liveness_ = liveness; }
  // Requested as soon as the core stop arrives: long start-up work (the
  // initial inventory loads) ends on it.
  std::stop_token stop_token() const { return stopping_.get_token(); }

  // The radio queue under the "radio-queue" pacing, or null.
  RadioQueue* radio_queue() const { return deps_.radio; }

  // The rules the loops offer subjects to, and the service's tasks.
  const RuleRegistry& registry() const { return *registry_; }
  ServiceApi& service_api() { return api_; }

  // True when some device of the list has a ping in progress ("pip").
  bool isPipStatusPresent(const std::vector<DevicePtr>& devices);

  // One pass of the checking loop and one message through the listener's
  // rules, as the loops make them (for measurements).
  bool RunCheckingPass(std::stop_token stop = {}) { return CheckingPass(stop); }
  void Dispatch(const MessagePtr& message) { driver_.DispatchMessage(message); }

 private:
  // The loop threads in start order; the fan-out stops them in this order.
  void StartLoop(const char* name, void (CoreProcess::*body)(std::stop_token));
  void StartTask(const char* name, std::function<void(std::stop_token)> body);
  void FanOut(std::stop_token stop);
  void StopLoops();
  void MessageListener(std::stop_token stop);
  void DeviceCheckingLoop(std::stop_token stop);
  // Whether the pass pauses after an executed rule (`sent_probe`: the rule
  // sent a command over the radio).
  bool PausesAfter(bool sent_probe) const;
  // One pass; false when the stop was seen before the pass ended.
  bool CheckingPass(std::stop_token stop);
  // Notes a loss or return of the broker connection; writes the blind-time
  // record when due.
  void LookAtBus();

  // Made under the "radio-queue" pacing unless the dependencies bring one.
  std::unique_ptr<RadioQueue> own_radio_;
  // Made unless the dependencies bring one.
  std::unique_ptr<BlindTime> own_blind_;
  // The dependencies with the radio queue, as the rules get them.
  const Dependencies deps_;
  db::MonDB* const mdb_;
  const Settings* const config_;
  util::Clock* const clock_;
  util::Liveness* liveness_ = nullptr;
  ServiceApi api_;
  // Built on deps_ and api_, complete before the loops start.
  const std::unique_ptr<RuleRegistry> registry_;
  // Offers messages and devices to the rules.
  const RuleDriver driver_;
  // The device gauges, recounted in the loops' steps.
  CensusSchedule census_;

  std::shared_ptr<util::Channel<bool>> core_stop_;
  std::stop_source stopping_;
  util::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  // Start counted the downtime: the stop writes the blind-time record.
  bool resumed_ GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<std::jthread>> loops_ GUARDED_BY(mu_);
  std::jthread fan_out_;
  util::Mutex wait_mu_;
  util::CondVar done_cv_;
  bool done_ GUARDED_BY(wait_mu_) = false;
};

// The core on the engine's dependencies, with the rules `rules` builds.
std::unique_ptr<CoreProcess> NewCoreProcess(const Dependencies& deps,
                                            const RuleSetBuilder& rules = NewRuleRegistry);

}  // namespace waryfox::engine
