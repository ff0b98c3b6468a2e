// The log lines operators read to follow the rules: why a rule was skipped,
// what it executed, and what went wrong.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Drivers.h"
#include "tests/support/LogCapture.h"

namespace waryfox::engine::testing {
namespace {

using std::chrono::seconds;

// A ping cycle started on node 12 (an "ac" node that was never pinged).
void StartPing(Scenario& s) {
  db::Device d = s.Device("12", "ac");
  // A default time makes the ping due after any advance of the clock, here one second.
  d.LastPing = util::Time();
  s.Add(d);
  s.clock.Advance(seconds(1));
  // No report follows, so the node is left with its ping in flight, which the SkipFlag row depends
  // on.
  Pass(s);
}

// A line listed n times must be logged n times. Lines that are not listed are ignored, so a row
// does not have to name everything its action logs.
struct LogCase {
  const char* name;
  std::function<void(Scenario&)> act;
  std::vector<std::string> lines;
};
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class RuleLogTest : public ::testing::TestWithParam<LogCase> {
 protected:
  // The logger is shared by the whole process, so its threshold is saved before it is lowered. The
  // skip and execution lines might otherwise be filtered out.
  RuleLogTest() : threshold_(log::Logger::Get().threshold()) {
    log::Logger::Get().SetThreshold(log::Level::kDebug);
  }
  // Puts the old threshold back, so tests that run later in the same process are not affected.
  ~RuleLogTest() override { log::Logger::Get().SetThreshold(threshold_); }

 private:
  log::Level threshold_;
};

TEST_P(RuleLogTest, Lines) {
  Scenario s;
  // The capture has to exist before the action runs, since the action produces the lines to be
  // counted.
  testsupport::LogCapture log(log::Logger::Get());
  GetParam().act(s);
  const std::vector<std::string>& lines = GetParam().lines;
  for (const std::string& line : lines) {
    // Both sides are counts. The UnreadablePingReport row lists its line twice, so each of its two
    // rounds expects 2.
    EXPECT_EQ(log.Count(line), std::count(lines.begin(), lines.end(), line)) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleLogTest,
    ::testing::Values(
        LogCase{"ExecutionLines",
                StartPing,
                {"Executing [ isItTimeForPing ] for device [ 12 ][ zw ] start",
                 "Executing [ isItTimeForPing ] for device [ 12 ][ zw ] complete at "}},
        LogCase{"SkipFlag",
                [](Scenario& s) {
                  // Node 12 has to be in flight before node 13 is added. Node 13 is then due as
                  // well and is held back only by the skip flag.
                  StartPing(s);
                  db::Device d = s.Device("13", "ac");
                  d.LastPing = util::Time();
                  s.Add(d);
                  Pass(s);
                },
                {"Rule [isItTimeForPing] execution for device [13] skipped, because core passed "
                 "skip flag true"}},
        LogCase{"AlreadyActive",
                [](Scenario& s) {
                  db::Device d = s.Device("12", "slp");
                  d.WakeupInterval = 60;
                  s.Add(d);
                  // One second past the limit of 60 + 60 = 120 s.
                  s.clock.Advance(seconds(121));
                  Pass(s);
                  // The first pass raises the loss and the second finds it active, which is what
                  // writes the line.
                  Pass(s);
                },
                {"Rule [onDeviceLostForWakeupInterval] execution for device [12] skipped, "
                 "because rule is active already"}},
        LogCase{"ErrorReportWithoutCycle",
                [](Scenario& s) {
                  // Added without StartPing, so the report meets a known device that has no cycle
                  // running.
                  s.Add(s.Device("12", "ac"));
                  Dispatch(s, PingReport("12", "FAILED"));
                },
                {"Rule [onPingReportError] execution for device [12] skipped, because ping is "
                 "NOT active"}},
        LogCase{"UnreadablePingReport",
                [](Scenario& s) {
                  // The value is a plain string where an object with address and status is
                  // expected, so neither report rule can read it.
                  Dispatch(s, Scenario::Event(kAdapterEvents, "evt.ping.report", "zwave-ad",
                                              "string", "SUCCESS"));
                },
                // Once by each of the two ping report rules.
                {"Failed to extract message valueMap. Error unsupported value type: string",
                 "Failed to extract message valueMap. Error unsupported value type: string"}},
        LogCase{"BatteryLevel",
                [](Scenario& s) {
                  // No device is added, so the level is logged before any lookup, and even though
                  // 0 is not recorded as a level.
                  Dispatch(s, Scenario::Event(DeviceTopic("battery", "12_0"), "evt.lvl.report",
                                              "battery", "int", 0));
                },
                {"Battery level: 0"}},
        LogCase{"FailedOfflineAlert",
                [](Scenario& s) {
                  auto dev = s.Add(s.Device("12", "slp"));
                  dev->Status = "offline";
                  // The only publish of this pass is the opening alert, because an slp node is not
                  // pinged. The single failure therefore hits the alert.
                  s.velm.FailPublishes(1);
                  Pass(s);
                },
                {"failed to rise alert:Error:publish failed"}},
        LogCase{"FailedDeletion",
                [](Scenario& s) {
                  db::Device d = s.Device("12", "ac");
                  d.DeleteDevice = true;
                  s.Add(d);
                  (void)s.mdb->Stop();
                  // The database is stopped by now, so the deletion on disk fails. The rule still
                  // executes and the device still leaves memory, which makes the log line the sign
                  // of the failure.
                  EXPECT_EQ(Pass(s).rules, std::vector<std::string>{"onDeviceRemoved"});
                  EXPECT_EQ(s.mdb->Size(), 0u);
                },
                {"Failed to delete device [1][12]"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace waryfox::engine::testing
