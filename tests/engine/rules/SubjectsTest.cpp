// The event rules given a message without an envelope: none matches and
// none crashes.
#include <memory>

#include <gtest/gtest.h>

#include "Drivers.h"

namespace waryfox::engine::testing {
namespace {

TEST(SubjectsTest, MessageWithoutEnvelopeMatchesNoRule) {
  Scenario s;
  s.Add(s.Device("12", "ac"));
  auto msg = std::make_shared<velmkit::Message>(*SignOfLife("12"));
  msg->Payload = nullptr;
  EXPECT_TRUE(Dispatch(s, msg).rules.empty());
}

}  // namespace
}  // namespace waryfox::engine::testing
