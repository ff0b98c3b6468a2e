#include "engine/CoreProcess.h"

#include <algorithm>
#include <utility>

#include "engine/AvailabilityPublisher.h"
#include "engine/EngineLog.h"
#include "engine/InventoryLoops.h"
#include "engine/actions/MarkAction.h"
#include "metrics/ServiceMetrics.h"
#include "util/Ticker.h"

namespace waryfox::engine {

namespace {

// The dependencies with the radio queue the pacing asks for: the one they
// bring, or a new one kept in `own`.
Dependencies WithRadioQueue(const Dependencies& deps, std::unique_ptr<RadioQueue>& own) {
  Dependencies with = deps;
  if (deps.config->PacingMode == Pacing::kRadioQueue && with.radio == nullptr) {
    own = std::make_unique<RadioQueue>(deps.mdb, deps.velm, deps.clock, deps.config->ProbeGap,
                                       deps.metrics);
    with.radio = own.get();
  }
  if (deps.config->PacingMode != Pacing::kRadioQueue) with.radio = nullptr;
  return with;
}

// The dependencies with the blind time: the one they bring, or a new one
// kept in `own`.
Dependencies WithBlindTime(Dependencies deps, std::unique_ptr<BlindTime>& own) {
  if (deps.blind == nullptr) {
    const Settings& s = *deps.config;
    util::Duration keep = std::max({s.SmokeSensorLost60minThreshold, s.SmokeSensorLost3hThreshold,
                                    s.SmokeSensorLost12hThreshold, s.SmokeSensorLost24hThreshold});
    own = std::make_unique<BlindTime>(deps.clock, keep);
    deps.blind = own.get();
  }
  return deps;
}

}  // namespace

CoreProcess::CoreProcess(const Dependencies& deps, const RuleSetBuilder& rules)
    : deps_(WithBlindTime(WithRadioQueue(deps, own_radio_), own_blind_)),
      mdb_(deps.mdb),
      config_(deps.config),
      clock_(deps.clock),
      api_(deps_),
      registry_(rules(deps_, api_)),
      driver_(deps.mdb, registry_.get(), deps.metrics),
      census_(deps.mdb, deps.metrics, deps.clock) {}

CoreProcess::~CoreProcess() {
  if (fan_out_.joinable()) {
    fan_out_.request_stop();
    fan_out_.join();
  } else {
    StopLoops();
  }
}

std::unique_ptr<CoreProcess> NewCoreProcess(const Dependencies& deps, const RuleSetBuilder& rules) {
  return std::make_unique<CoreProcess>(deps, rules);
}

void CoreProcess::Start(std::shared_ptr<util::Channel<bool>> stop) {
  core_stop_ = std::move(stop);
  // The downtime before this start is blind time.
  deps_.blind->Resume(*mdb_);
  {
    util::MutexLock lock(&mu_);
    resumed_ = true;
  }
  fan_out_ = std::jthread([this](std::stop_token st) { FanOut(st); });
  StartLoop("message listener", &CoreProcess::MessageListener);
  RunInitialLoads(deps_, stopping_.get_token());
  census_.Count();
  // Every device's availability, as the loads left it.
  if (deps_.availability != nullptr && !stopping_.stop_requested()) {
    deps_.availability->Start(*mdb_);
  }
  StartLoop("device checking loop", &CoreProcess::DeviceCheckingLoop);
  if (RadioQueue* radio = deps_.radio) {
    StartTask("radio queue", [radio](std::stop_token st) { radio->Run(st); });
  }
  for (auto& loop : InventoryLoops(deps_)) StartTask(loop.name, std::move(loop.body));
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
  bool resumed = false;
  stopping_.request_stop();
  api_.Stop();
  // One after the other, in start order: each finishes the message or the
  // rule in hand and logs its exit line.
  for (std::jthread* loop : loops) {
    loop->request_stop();
    if (loop->joinable()) loop->join();
  }
  {
    util::MutexLock lock(&mu_);
    resumed = std::exchange(resumed_, false);
  }
  // The last moment known running, for the next start.
  if (resumed) (void)deps_.blind->Save(*mdb_);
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
  while (!stop.stop_requested()) {
    std::shared_ptr<velmkit::MessageCh> stream = deps_.velm->MessageStream();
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
    if (*message) {
      driver_.DispatchMessage(*message);
      census_.CountIfDue();
    }
  }
  EngineLog().Infof("Closed message stream processing");
}

// ---- device checking loop ----

bool CoreProcess::isPipStatusPresent(const std::vector<DevicePtr>& devices) {
  return driver_.PingInProgress(devices);
}

void CoreProcess::DeviceCheckingLoop(std::stop_token stop) {
  util::Ticker ticker(clock_, config_->DeviceProbeInterval);
  while (ticker.Wait(stop)) {
    if (!CheckingPass(stop)) break;
  }
  EngineLog().Infof("Exited device probe loop");
}

bool CoreProcess::PausesAfter(bool sent_probe) const {
  switch (config_->PacingMode) {
    case Pacing::kEveryRule:
      return true;
    case Pacing::kProbes:
      return sent_probe;
    case Pacing::kRadioQueue:
      return false;
  }
  return true;
}

void CoreProcess::LookAtBus() {
  deps_.blind->NoteBus(deps_.velm == nullptr || deps_.velm->Connected());
  deps_.blind->SaveIfDue(*mdb_, config_->DiskFlushInterval);
}

bool CoreProcess::CheckingPass(std::stop_token stop) {
  const util::Duration flush_age = config_->DiskFlushInterval;
  RuleDriver::PassHooks hooks;
  hooks.after_rule = [&](const RuleDriver::Execution& executed) {
    return !PausesAfter(executed.sent_probe) || clock_->SleepFor(kRulePause, stop);
  };
  LookAtBus();
  hooks.after_device = [&](const DevicePtr&) {
    LookAtBus();
    if (mdb_->IsDirty() && clock_->Now().Sub(mdb_->SyncTime()) > flush_age) {
      (void)actions::SyncMemDbToFs(deps_).ExecuteOn();
    }
    census_.CountIfDue();
  };
  const util::Duration start = clock_->Monotonic();
  const bool done = driver_.CheckingPass(stop, hooks);
  census_.Count();
  if (done && deps_.metrics) {
    deps_.metrics->checking_pass->ObserveDuration(clock_->Monotonic() - start);
  }
  return done;
}

}  // namespace waryfox::engine
