#include "engine/rules/OnWaryFoxApiCall.h"

#include "engine/RuleRegistry.h"

namespace waryfox::engine {

bool OnWaryFoxApiCall::IsMatch(const db::RecordLock& /*held*/, const MessagePtr& message) {
  return message->Payload && message->Payload->Service == "wary_fox";
}

util::Status OnWaryFoxApiCall::Execute(const db::RecordLock& held, const MessagePtr& message) {
  ExecutionLog log(*this);
  log.StartWithoutDevice();
  util::MutexLock lock(&answers_mu_);
  return actions::HandleWaryFoxApiReq(common().deps(), common().registry()->service_api(),
                                      &answers_)
      .ExecuteOn(held, *message);
}

void OnWaryFoxApiCall::AfterExecute() {
  std::vector<velmkit::VelmMessage> answers;
  {
    util::MutexLock lock(&answers_mu_);
    answers.swap(answers_);
  }
  actions::PublishAnswers(common().velm(), &answers);
}

}  // namespace waryfox::engine
