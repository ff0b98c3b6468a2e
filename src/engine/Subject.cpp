#include "engine/Subject.h"

namespace waryfox::engine {

std::string Subject::TypeName() const {
  if (const DevicePtr* d = device(); d && *d) return "*db.Device";
  if (const MessagePtr* m = message(); m && *m) return "*velmkit.Message";
  return "<nil>";
}

util::Result<DevicePtr> CastToDevice(const Subject& subject) {
  if (const DevicePtr* d = subject.device(); d && *d) return *d;
  return util::Status::Error("expected input type is: db.Device, received was:  " +
                             subject.TypeName());
}

util::Result<MessagePtr> CastToVelmMessage(const Subject& subject) {
  if (const MessagePtr* m = subject.message(); m && *m) return *m;
  return util::Status::Error("expected input type is: velmkit.Message, received was:  " +
                             subject.TypeName());
}

}  // namespace waryfox::engine
