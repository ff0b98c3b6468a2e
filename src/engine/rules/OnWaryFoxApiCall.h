// onWaryFoxApiCall: hands every message addressed to the service itself
// (envelope service "wary_fox", any type) to the service API handler. The
// rule keeps what the API keeps between requests (the siren sweep test, the
// resync task); StopTasks ends a running resync at shutdown.
//
// Thread-safety: as Rule (the listener holds MonDB's record lock; nothing
// here waits). StopTasks may be called from any thread.
#pragma once

#include "engine/EventRule.h"
#include "engine/actions/HandleWaryFoxApiReq.h"

namespace waryfox::engine {

class OnWaryFoxApiCall : public EventRule {
 public:
  static constexpr const char* kName = "onWaryFoxApiCall";
  explicit OnWaryFoxApiCall(std::shared_ptr<RuleCommon> c) : EventRule(std::move(c), kName) {}

  bool IsMatch(const MessagePtr& message) override;
  util::Status Execute(const MessagePtr& message) override;

  // Ends a running resync and siren test runs, and refuses later ones.
  void StopTasks() {
    state_.resync.Stop();
    state_.tests.mdu_rifle.Stop();
  }
  const actions::ApiState& state() const { return state_; }

 private:
  actions::ApiState state_;
};

}  // namespace waryfox::engine
