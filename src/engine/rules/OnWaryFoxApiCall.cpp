#include "engine/rules/OnWaryFoxApiCall.h"

#include "engine/RuleRegistry.h"

namespace waryfox::engine {

bool OnWaryFoxApiCall::IsMatch(const MessagePtr& message) {
  return message->Payload && message->Payload->Service == "wary_fox";
}

util::Status OnWaryFoxApiCall::Execute(const MessagePtr& message) {
  ExecutionLog log(*this);
  log.StartWithoutDevice();
  return actions::HandleWaryFoxApiReq(common().registry()->context(), &state_).ExecuteOn(*message);
}

}  // namespace waryfox::engine
