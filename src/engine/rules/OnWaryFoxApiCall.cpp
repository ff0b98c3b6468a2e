#include "engine/rules/OnWaryFoxApiCall.h"

#include "engine/EngineLog.h"
#include "engine/RuleRegistry.h"
#include "velmkit/DeviceAddress.h"

namespace waryfox::engine {

bool OnWaryFoxApiCall::IsMatch(const db::RecordLock& /*held*/, const MessagePtr& message) {
  if (!message->Payload || message->Payload->Service != "wary_fox") return false;
  if (message->Topic == actions::kServiceCommandTopic) return true;
  if (!DebugEnabled()) return false;
  EngineLog().Debugf("Ignored %s for the service on %s: its requests are taken only on %s",
                     velmkit::EscapeText(message->Payload->Type).c_str(),
                     velmkit::EscapeText(message->Topic).c_str(),
                     std::string(actions::kServiceCommandTopic).c_str());
  return false;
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
