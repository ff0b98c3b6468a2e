// hubsim's smoke sensors: a siren command is answered after the node's
// delay, as many times as the node says (none: silent).
#include <gtest/gtest.h>

#include "HubSim.h"
#include "ScenarioFile.h"

namespace waryfox::hubsim {
namespace {

// The delay is read from the Outgoing entry that Handle returns, so 1500 ms can be checked without
// waiting and without a clock.
TEST(HubSimSirenTest, DelayAndNumberOfAnswers) {
  auto scenario = ParseScenario(R"({"zwave": {"nodes": [
    {"address": "3", "siren": true},
    {"address": "4", "siren": true, "siren_delay_ms": 1500},
    {"address": "5", "siren": true, "siren_answers": 2},
    {"address": "6", "siren": true, "siren_answers": 0}]}})");
  ASSERT_TRUE(scenario.ok()) << scenario.status().message();
  HubSim sim(*scenario);
  struct Case {
    const char* node;
    size_t answers;
    std::chrono::milliseconds delay;
  };
  // Nodes 3 and 6 differ in siren_answers alone: a missing key means one answer and 0 means none,
  // so the parser must keep the two apart.
  for (const Case& c :
       {Case{"3", 1, std::chrono::milliseconds(0)}, Case{"4", 1, std::chrono::milliseconds(1500)},
        Case{"5", 2, std::chrono::milliseconds(0)}, Case{"6", 0, std::chrono::milliseconds(0)}}) {
    SCOPED_TRACE(c.node);
    std::string node = c.node;
    auto req = velmkit::NewStringMessage("cmd.mode.set", "siren_ctrl", "off");
    auto out = sim.Handle("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:" + node + "_0", req);
    ASSERT_EQ(out.size(), c.answers);
    // For node 6 the list is empty and this loop checks nothing; the size check above is its whole
    // test.
    for (const Outgoing& o : out) {
      EXPECT_EQ(o.topic, "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:" + node + "_0");
      EXPECT_EQ(o.msg.Type, "evt.mode.report");
      EXPECT_EQ(o.msg.CorrelationID, req.UID);
      EXPECT_EQ(o.delay, c.delay);
    }
  }
  // The node has no siren key, yet its delay is still range-checked, and the message has to name
  // the member.
  auto bad = ParseScenario(R"({"zwave": {"nodes": [{"address": "3", "siren_delay_ms": -1}]}})");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("siren_delay_ms"), std::string::npos);
}

}  // namespace
}  // namespace waryfox::hubsim
