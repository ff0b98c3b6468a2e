// onWaryFoxApiCall: hands every message addressed to the service itself
// (envelope service "wary_fox", any type) that arrives on the service's
// command topic to the service API handler. Such an envelope on any other
// topic (one a peer may write, such as its own event topic) is ignored with
// a debug line: the broker's access list gates only the command topic. What
// the API keeps between requests (the siren sweep test, the resync task) is
// the ServiceApi of the core, which the rule reaches through its registry.
// The answers the handler makes under the record lock are published by
// AfterExecute, once the listener has released it.
//
// Thread-safety: as Rule (the listener holds MonDB's record lock; nothing
// here waits).
#pragma once

#include <vector>

#include "engine/EventRule.h"
#include "engine/actions/HandleWaryFoxApiReq.h"
#include "util/Mutex.h"

namespace waryfox::engine {

class OnWaryFoxApiCall : public EventRule {
 public:
  static constexpr const char* kName = "onWaryFoxApiCall";
  explicit OnWaryFoxApiCall(std::shared_ptr<RuleCommon> c) : EventRule(std::move(c), kName) {}

  bool IsMatch(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
  util::Status Execute(const db::RecordLock& held, const MessagePtr& message)
      REQUIRES(db::kRecords) override;
  void AfterExecute() override;

 private:
  util::Mutex answers_mu_;
  // Made by the last Execute, not yet published.
  std::vector<velmkit::VelmMessage> answers_ GUARDED_BY(answers_mu_);
};

}  // namespace waryfox::engine
