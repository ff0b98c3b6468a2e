#include "engine/rules/OnWaryFoxApiCall.h"

#include "engine/RuleRegistry.h"

namespace waryfox::engine {

std::string OnWaryFoxApiCall::Description() const {
  return "Hands requests addressed to the service to the service API";
}

bool OnWaryFoxApiCall::IsMatch(const Subject& subject, const Flags&) {
  MessagePtr msg = MessageToMatch(subject);
  return msg && msg->Payload && msg->Payload->Service == "wary_fox";
}

util::Status OnWaryFoxApiCall::Execute(const Subject& subject) {
  ExecutionLog log(*this);
  auto message = common().CastToVelmMessage(subject);
  if (!message.ok()) return message.status();
  log.StartWithoutDevice();
  return actions::HandleWaryFoxApiReq(common().registry()->context(), &state_).ExecuteOn(**message);
}

}  // namespace waryfox::engine
