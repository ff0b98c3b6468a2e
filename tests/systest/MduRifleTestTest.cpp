// Siren sweep test runs on the fake clock: answer order and timings, every
// way a run ends, the modes and the offline list, repeated and unexpected
// answers, concurrent run requests, and the JSON form of the reports.
#include "systest/MduRifleTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "tests/support/LogCapture.h"
#include "tests/systest/RifleFixture.h"
#include "velmkit/JsonText.h"

namespace waryfox::systest::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The answers come in another order (4, 3, 5) than the commands (3, 4, 5), so the test can tell
// numbering by arrival from numbering by command.
TEST_F(RifleFixture, ThreeSensorsAnswerInOrder) {
  AddSensors({"3", "4", "5"});
  AddDevice("7", "ac");  // not a smoke sensor: no command, not counted
  auto run = StartRun(30, 10, 0);
  Settle(3);
  EXPECT_THAT(bus_->Topics(), ElementsAre("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:3_0",
                                          "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:4_0",
                                          "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:5_0"));
  velmkit::VelmMessage cmd = bus_->Messages()[0];
  EXPECT_EQ(cmd.Type, "cmd.mode.set");
  EXPECT_EQ(cmd.Service, "siren_ctrl");
  EXPECT_EQ(cmd.ValueType, "string");
  EXPECT_EQ(std::get<std::string>(cmd.Value), "off");
  EXPECT_EQ(cmd.Tags, velmkit::Tags{"bulk"});
  EXPECT_EQ(bus_->Name(), "rifle_test");
  EXPECT_EQ(bus_->Filter().Topic, "pt:j1/mt:evt/rt:dev/rn:zw/+/sv:siren_ctrl/+");
  EXPECT_EQ(bus_->Filter().Service, "siren_ctrl");
  EXPECT_EQ(bus_->Filter().Interface, "evt.mode.report");

  // Each wait starts at the answer before it: sensor 4 answers at 1.2 s, sensor 3 at 1.2 + 0.3 =
  // 1.5 s and sensor 5 at 1.5 + 2.5 = 4.0 s. Those sums are the elapsed times expected below, the
  // single waits the delta times.
  AnswerAfter(milliseconds(1200), "4", 3);
  AnswerAfter(milliseconds(300), "3", 3);
  EXPECT_TRUE(StillRunning(run));
  EXPECT_EQ(test_->GetTestReport(false).Status, "running");
  clock_.Advance(milliseconds(2500));
  ASSERT_TRUE(bus_->Report("5"));
  // Checked before get(), which would block the test for good if the run had not ended.
  ASSERT_TRUE(Ended(run));
  RifleTestReport r = run.get();

  EXPECT_EQ(r.Status, "done");
  // Devices is optional; asserting it first keeps the dereferences below valid.
  ASSERT_TRUE(r.Devices);
  ASSERT_EQ(r.Devices->size(), 3u);
  struct Want {
    const char* node;
    int seq;
    float delta;
    float elapsed;
  };
  const Want want[] = {{"4", 1, 1.2f, 1.2f}, {"3", 2, 0.3f, 1.5f}, {"5", 3, 2.5f, 4.0f}};
  for (size_t i = 0; i < 3; ++i) {
    const StatRecord& s = (*r.Devices)[i];  // sorted by arrival
    EXPECT_EQ(s.NodeId, want[i].node);
    EXPECT_EQ(s.SeqNumber, want[i].seq);
    EXPECT_FLOAT_EQ(s.DeltaTime, want[i].delta);
    EXPECT_FLOAT_EQ(s.ElapsedTime, want[i].elapsed);
    EXPECT_EQ(s.Status, "ok");
  }
  EXPECT_EQ(r.NumOfHealthyDev, 3);
  EXPECT_EQ(r.NumOfUnhealthyDev, 0);
  // The total includes the "ac" device, which is no smoke sensor; the tested count leaves it out.
  EXPECT_EQ(r.TotalNodes, 4);
  EXPECT_EQ(r.TotalTestedNodes, 3);
  EXPECT_EQ(r.TotalAcTestedNodes, 3);
  EXPECT_EQ(r.TotalBattTestedNodes, 0);
  EXPECT_FLOAT_EQ(r.ElapsedTime, 4.0f);
  EXPECT_EQ(r.StartTime, "2024-01-01T00:00:00Z");
  EXPECT_EQ(r.StopTime, "2024-01-01T00:00:04Z");
  EXPECT_THAT(test_->OfflineDevices(), IsEmpty());
  EXPECT_FALSE(bus_->Channel()) << "the channel stays registered after the run";
}

// The first run puts the silent sensor on the offline list; the second, in mode 1, relies on that
// list, so the order of the two runs matters.
TEST_F(RifleFixture, SilentSensorThenModeOneSkipsIt) {
  AddSensors({"3", "4", "5"});
  auto run = StartRun(100, 10, 0);
  Settle(3);
  AnswerAfter(seconds(1), "3", 3);
  AnswerAfter(seconds(2), "4", 3);
  // 9.9 s is just short of the 10 s no-activity limit, and the next 0.2 s goes past it. The clock
  // then shows 13.1 s, far from the global limit of 100 s, so only the no-activity limit can end
  // the run.
  clock_.Advance(milliseconds(9900));  // 9.9 s after the last answer
  EXPECT_TRUE(StillRunning(run));
  clock_.Advance(milliseconds(200));
  ASSERT_TRUE(Ended(run));
  RifleTestReport r = run.get();
  EXPECT_EQ(r.Status, "done_no_op_timeout");
  // Guards the dereferences that follow, as the record could be missing.
  ASSERT_NE(Record(r, "5"), nullptr);
  EXPECT_EQ(Record(r, "5")->Status, "timeout");
  // Sequence numbers of answers start at 1, so 0 marks a sensor that gave none, and it sorts to
  // the front.
  EXPECT_EQ(Record(r, "5")->SeqNumber, 0);
  EXPECT_EQ(r.Devices->front().NodeId, "5") << "records without an answer sort first";
  EXPECT_EQ(r.NumOfHealthyDev, 2);
  EXPECT_EQ(r.NumOfUnhealthyDev, 1);
  EXPECT_THAT(test_->OfflineDevices(), ElementsAre("5"));

  // Mode 1: the silent sensor is skipped. It answers anyway, first: that
  // makes it healthy but does not settle the run a second time.
  auto again = StartRun(100, 10, 1);
  // The bus keeps the topics of the first run: 3 from there plus 2 new ones make 5.
  Settle(5);
  EXPECT_THAT(bus_->Topics(), ::testing::SizeIs(5)) << "no command to the skipped sensor";
  EXPECT_EQ(bus_->Topics()[4], "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:4_0");
  AnswerAfter(seconds(1), "5", 5);
  AnswerAfter(seconds(1), "3", 5);
  EXPECT_TRUE(StillRunning(again)) << "sensor 4 is still waiting";
  clock_.Advance(seconds(1));
  ASSERT_TRUE(bus_->Report("4"));
  ASSERT_TRUE(Ended(again));
  r = again.get();
  EXPECT_EQ(r.Status, "done");
  EXPECT_EQ(Record(r, "5")->Status, "ok");
  EXPECT_EQ(r.NumOfHealthyDev, 3);
  // Only the two commanded sensors count as tested, although all three are healthy after the
  // unasked answer.
  EXPECT_EQ(r.TotalTestedNodes, 2);
  EXPECT_THAT(test_->OfflineDevices(), ElementsAre("5")) << "mode 1 keeps the list";
}

// Shows which sensors get a command in each mode. Mode 0 asks all; mode 1 skips those on the
// offline list, which stays empty because every commanded sensor answered in the run before; mode
// 2 skips devices marked offline; the unknown mode 7 behaves like 0.
TEST_F(RifleFixture, ModeSelectsSensors) {
  struct Case {
    int mode;
    std::vector<std::string> commanded;
  };
  // Sensor 4's device is offline; the offline list is empty (no run yet).
  const Case cases[] = {
      {0, {"3", "4", "5"}}, {1, {"3", "4", "5"}}, {2, {"3", "5"}}, {7, {"3", "4", "5"}}};
  AddDevice("3", "ac_climax_smoke");
  AddDevice("4", "flir_climax_smoke", "offline");
  AddDevice("5", "flir_climax_smoke");
  // Topics add up over the rounds, so each round looks only at those from index `sent` on.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto run = StartRun(50, 10, c.mode);
    Settle(sent + c.commanded.size());
    std::vector<std::string> got;
    auto topics = bus_->Topics();
    for (size_t i = sent; i < topics.size(); ++i)
      got.push_back(topics[i].substr(topics[i].rfind(':') + 1));
    sent = topics.size();
    std::vector<std::string> want;
    // The commanded address is the node id with "_0" added, so sensor 3 appears as "3_0", the text
    // after the topic's last colon.
    for (const auto& n : c.commanded) want.push_back(n + "_0");
    EXPECT_EQ(got, want);
    // The last commanded sensor is left for the separate report below, as its answer ends the run.
    for (size_t i = 0; i + 1 < c.commanded.size(); ++i) {
      AnswerAfter(milliseconds(10), c.commanded[i], sent);
    }
    ASSERT_TRUE(bus_->Report(c.commanded.back()));
    ASSERT_TRUE(Ended(run));
    RifleTestReport r = run.get();
    EXPECT_EQ(r.Status, "done");
    // The skipped sensor keeps the status "offline" and does not hold up the run, which still ends
    // as "done".
    if (c.mode == 2) {
      EXPECT_EQ(Record(r, "4")->Status, "offline");
    }
    // These counts follow the device type of all three sensors, so they stay at 1 and 2 even when
    // mode 2 skips sensor 4.
    EXPECT_EQ(r.TotalAcTestedNodes, 1);
    EXPECT_EQ(r.TotalBattTestedNodes, 2);
  }
}

TEST_F(RifleFixture, DefaultTimeOuts) {
  testsupport::LogCapture captured(log::Logger::Get(), log::Level::kDebug);
  AddSensors({"3", "4", "5", "6"});
  auto run = StartRun(0, 0, 0);  // global 4 x 20 s = 80 s, no activity 60 s
  Settle(4);
  // The start message shows the values as requested, so the zeros appear here and not the defaults
  // that replace them.
  EXPECT_EQ(
      captured.Count("-----Starting Rifle test , global timeout = 0 , no activity timeout = 0 , "
                     "mode = 0 -------"),
      1);
  EXPECT_EQ(captured.Count("Starting Rifle test ,number of devices under test = 4"), 1);
  AnswerAfter(seconds(50), "3", 4);  // restarts the 60 s wait
  clock_.Advance(seconds(29));       // 79 s: neither time-out yet
  EXPECT_TRUE(StillRunning(run));
  // Only 30.1 s have passed since sensor 3 answered, so the 60 s no-activity limit is not the one
  // that ends this run.
  clock_.Advance(milliseconds(1100));  // 80.1 s: the global one
  ASSERT_TRUE(Ended(run));
  RifleTestReport r = run.get();
  EXPECT_EQ(r.Status, "done_global_timeout");
  EXPECT_EQ(r.NumOfHealthyDev, 1);
  EXPECT_EQ(r.NumOfUnhealthyDev, 3);
  // Elapsed time stops at the last counted answer, 50 s, not at the end of the run at 80.1 s.
  EXPECT_FLOAT_EQ(r.ElapsedTime, 50.0f);
  EXPECT_THAT(test_->OfflineDevices(), ElementsAre("4", "5", "6"));
  EXPECT_EQ(captured.Count("<tst_rifle> Rifle test completed.Sending report"), 1);
  EXPECT_EQ(captured.Count("Test finished"), 1);

  // The no-activity default alone: 60 s without a report.
  auto quiet = StartRun(1000, 0, 0);
  // Four commands from the first run and four from this one. The global limit of 1000 s is set
  // high to keep it out of the way.
  Settle(8);
  clock_.Advance(milliseconds(59900));
  EXPECT_TRUE(StillRunning(quiet));
  clock_.Advance(milliseconds(200));
  ASSERT_TRUE(Ended(quiet));
  EXPECT_EQ(quiet.get().Status, "done_no_op_timeout");
}

// With no sensor to wait for, the run ends without the clock being moved and reports the global
// time-out status.
TEST_F(RifleFixture, NoSensorsEndsAtOnce) {
  AddDevice("7", "ac");
  auto run = StartRun(0, 0, 0);
  ASSERT_TRUE(Ended(run));
  RifleTestReport r = run.get();
  EXPECT_EQ(r.Status, "done_global_timeout");
  ASSERT_TRUE(r.Devices);
  EXPECT_THAT(*r.Devices, IsEmpty());
  // An empty list is written as [], unlike the null of a report made before any run.
  EXPECT_EQ(RifleTestReportToJSON(r)["Devices"].dump(), "[]");
  EXPECT_EQ(r.TotalNodes, 1);
  EXPECT_EQ(r.TotalTestedNodes, 0);
}

// Messages arrive at 1, 2, 10, 11 and 20 s. No gap reaches the 10 s no-activity limit, but the run
// survives only because repeated, unknown and other-type messages restart that wait: counted from
// the first answer alone it would have run out at 11 s.
TEST_F(RifleFixture, UnexpectedAndRepeatedReportsCountNothing) {
  testsupport::LogCapture captured(log::Logger::Get(), log::Level::kDebug);
  AddSensors({"3", "4"});
  auto run = StartRun(100, 10, 0);
  Settle(2);
  AnswerAfter(seconds(1), "3", 2);
  AnswerAfter(seconds(1), "3", 2);  // again: not counted, restarts the wait
  EXPECT_EQ(captured.Count("<tst_rifle> Repeated report , node_id = 3"), 1);
  AnswerAfter(seconds(8), "9", 2);  // not under test: restarts the wait too
  EXPECT_EQ(captured.Count("<tst_rifle> Unexpected device id = 9"), 1);
  clock_.Advance(seconds(1));
  ASSERT_TRUE(bus_->Report("5", "evt.mode.something"));
  Settle(2);
  EXPECT_EQ(captured.Count("<tst_rifle> Unexpected report type"), 1);
  RifleTestReport mid = test_->GetTestReport(false);
  EXPECT_EQ(mid.Status, "running");
  EXPECT_EQ(mid.NumOfHealthyDev, 1);
  // The repeated answer at 2 s must leave the first one's number and time as they were.
  EXPECT_EQ(Record(mid, "3")->SeqNumber, 1);
  EXPECT_FLOAT_EQ(Record(mid, "3")->ElapsedTime, 1.0f);
  clock_.Advance(seconds(9));  // 9 s after the last (other-type) message
  EXPECT_TRUE(StillRunning(run));
  ASSERT_TRUE(bus_->Report("4"));
  ASSERT_TRUE(Ended(run));
  RifleTestReport r = run.get();
  EXPECT_EQ(r.Status, "done");
  EXPECT_EQ(r.NumOfHealthyDev, 2);
  EXPECT_EQ(Record(r, "4")->SeqNumber, 2);
  // Sensor 3 answered at 1 s and sensor 4 at 20 s; the messages in between do not count as
  // answers, so the difference is 19 s.
  EXPECT_FLOAT_EQ(Record(r, "4")->DeltaTime, 19.0f) << "since the first answer of sensor 3";
}

TEST_F(RifleFixture, SecondRunRequestLeavesTheRunningTestAlone) {
  testsupport::LogCapture captured(log::Logger::Get(), log::Level::kDebug);
  AddSensors({"3", "4"});
  auto run = StartRun(100, 50, 0);
  Settle(2);
  AnswerAfter(seconds(1), "3", 2);
  // Called on the test thread itself: a request that did start a run would block here, as nothing
  // else moves the fake clock. The other time-outs and the mode show that its arguments do not
  // touch the running test.
  RifleTestReport second = test_->Run(5, 5, 1);
  EXPECT_EQ(second.Status, "running");
  EXPECT_EQ(second.NumOfHealthyDev, 1);
  EXPECT_EQ(captured.Count("One test is already running"), 1);
  // A second registration or more than two topics would mean that the refused request had begun to
  // work.
  EXPECT_EQ(bus_->Registrations(), 1);
  EXPECT_EQ(bus_->Topics().size(), 2u);
  ASSERT_TRUE(bus_->Report("4"));
  ASSERT_TRUE(Ended(run));
  EXPECT_EQ(run.get().Status, "done");
}

// A report asked for while the first command is still being sent must already list every sensor
// with an id and a status, the ones not yet commanded included.
TEST_F(RifleFixture, SecondRunRequestWhileCommandsGoOutListsEverySensor) {
  AddSensors({"3", "4"});
  AddDevice("5", "flir_climax_smoke", "offline");  // skipped in mode 2
  bus_->HoldPublishes();  // the first command hangs, as on a lost connection
  auto run = StartRun(100, 50, 2);
  testsupport::Eventually([&] { return !bus_->Topics().empty(); }, seconds(10));
  // Eventually's result is not used above, so this is where a command that never came fails the
  // test.
  ASSERT_EQ(bus_->Topics().size(), 1u);

  RifleTestReport second = test_->Run(5, 5, 0);
  EXPECT_EQ(second.Status, "running");
  ASSERT_TRUE(second.Devices);
  ASSERT_EQ(second.Devices->size(), 3u);
  for (const StatRecord& r : *second.Devices) {
    EXPECT_FALSE(r.NodeId.empty());
    EXPECT_FALSE(r.Status.empty()) << r.NodeId;
  }
  ASSERT_TRUE(Record(second, "3") && Record(second, "4") && Record(second, "5"));
  EXPECT_EQ(Record(second, "3")->Status, "waiting");
  EXPECT_EQ(Record(second, "4")->Status, "waiting");
  EXPECT_EQ(Record(second, "5")->Status, "offline");
  EXPECT_EQ(second.TotalAcTestedNodes, 2);
  // The skipped sensor counts as tested here, by its battery type.
  EXPECT_EQ(second.TotalBattTestedNodes, 1);

  // Must come before Settle(2): the second command cannot go out while the first is held.
  bus_->ReleasePublishes();
  Settle(2);
  AnswerAfter(seconds(1), "3", 2);
  ASSERT_TRUE(bus_->Report("4"));
  ASSERT_TRUE(Ended(run));
  RifleTestReport r = run.get();
  EXPECT_EQ(r.Status, "done");
  EXPECT_EQ(bus_->Topics().size(), 2u) << "no command to the skipped sensor";
  EXPECT_EQ(Record(r, "5")->Status, "offline");
}

TEST_F(RifleFixture, SensorWithARefusedAddressGetsNoCommand) {
  testsupport::LogCapture captured(log::Logger::Get(), log::Level::kDebug);
  AddSensors({"3", "4"});
  {
    // Records are changed in place; the database refuses such an address
    // on its own ways in, the command must refuse it as well.
    db::RecordLock lock(&mdb_->records_mu());
    // Index 1 is the second sensor added, "4". The block releases the record lock before the run
    // starts.
    mdb_->GetDevices(lock)[1]->Address = "9/sv:siren_ctrl/ad:12";
  }
  auto run = StartRun(100, 5, 0);
  EXPECT_TRUE(
      captured.WaitFor("<tst_rifle> Siren command not sent: no topic for the device: "
                       "device address \"9/sv:siren_ctrl/ad:12\" refused: it holds '/'"));
  Settle(1);
  EXPECT_THAT(bus_->Topics(), ElementsAre("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:3_0"));
  AnswerAfter(seconds(1), "3", 1);
  // 6 s without a message passes the 5 s no-activity limit. The sensor with the refused address
  // stays part of the run and ends as "timeout" instead of being dropped.
  clock_.Advance(seconds(6));
  ASSERT_TRUE(Ended(run));
  RifleTestReport r = run.get();
  EXPECT_EQ(Record(r, "3")->Status, "ok");
  EXPECT_EQ(Record(r, "9/sv:siren_ctrl/ad:12")->Status, "timeout");
}

// Two requests race to start; the rounds repeat the race because a single try may not hit the
// critical moment.
TEST_F(RifleFixture, ConcurrentRunRequestsStartOneRun) {
  AddSensors({"3", "4"});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    size_t before = bus_->Topics().size();
    auto a = StartRun(10, 30, 0);
    auto b = StartRun(10, 30, 0);
    // The request that lost returns at once; then the other one runs.
    testsupport::Eventually(
        [&] {
          // A zero wait only asks whether the result is there. The clock must not move until the
          // losing request has returned, or it could start a second run after the first one ended.
          return a.wait_for(milliseconds(0)) == std::future_status::ready ||
                 b.wait_for(milliseconds(0)) == std::future_status::ready;
        },
        seconds(10));
    Settle(before + 2);
    // 11 s passes the global limit of 10 s but not the no-activity limit of 30 s, so the end
    // status is certain.
    clock_.Advance(seconds(11));
    ASSERT_TRUE(Ended(a));
    ASSERT_TRUE(Ended(b));
    RifleTestReport ra = a.get();
    RifleTestReport rb = b.get();
    EXPECT_EQ(bus_->Topics().size(), before + 2) << "one run sent the commands";
    // Each comparison adds 0 or 1, so the sum of 1 means exactly one request was turned away.
    EXPECT_EQ((ra.Status == "running") + (rb.Status == "running"), 1);
    EXPECT_EQ(test_->Status(), "done_global_timeout");
  }
}

TEST_F(RifleFixture, GlobalTimeOutTogetherWithLastAnswerEndsOnce) {
  AddSensors({"3", "4"});
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    size_t before = bus_->Topics().size();
    auto run = StartRun(5, 50, 0);
    Settle(before + 2);
    AnswerAfter(seconds(1), "3", before + 2);
    // 1 + 4 = 5 s is exactly the global limit. Which of the two events wins is open, so both
    // statuses are accepted, but the returned report and the stored status must agree.
    clock_.Advance(seconds(4));  // the global time-out and the last answer at once
    (void)bus_->Report("4");
    ASSERT_TRUE(Ended(run));
    RifleTestReport r = run.get();
    EXPECT_THAT(r.Status, ::testing::AnyOf("done", "done_global_timeout"));
    EXPECT_EQ(test_->Status(), r.Status);
    EXPECT_FALSE(bus_->Channel());
  }
}

TEST_F(RifleFixture, StopEndsTheRun) {
  AddSensors({"3"});
  std::stop_source stop;
  auto run = StartRun(100, 50, 0, stop.get_token());
  Settle(1);
  // The clock does not move in this test, so the stop request alone ends the run; it is reported
  // under the global time-out status.
  stop.request_stop();
  ASSERT_TRUE(Ended(run));
  EXPECT_EQ(run.get().Status, "done_global_timeout");
  EXPECT_FALSE(bus_->Channel());
}

// A command that cannot be sent does not end the run: the sensor is waited for like the others
// until the 5 s no-activity limit passes.
TEST_F(RifleFixture, UnsentCommandsEndAsTimeout) {
  AddSensors({"3"});
  bus_->FailPublish();
  auto run = StartRun(100, 5, 0);
  Settle(1);
  clock_.Advance(seconds(6));
  ASSERT_TRUE(Ended(run));
  RifleTestReport r = run.get();
  EXPECT_EQ(Record(r, "3")->Status, "timeout");
}

TEST_F(RifleFixture, ReportJSON) {
  // Before any run the device list is null and both times are the zero time of year 1.
  RifleTestReport before = test_->GetTestReport(false);
  EXPECT_EQ(RifleTestReportToJSON(before).dump(),
            R"({"Devices":null,"BackNoiseRssiCh1":0,"BackNoiseRssiCh2":0,"Status":"","Errors":"",)"
            R"("ElapsedTime":0,"NumOfHealthyDev":0,"NumOfUnhealthyDev":0,"TotalNodes":0,)"
            R"("TotalTestedNodes":0,"TotalBattTestedNodes":0,"TotalAcTestedNodes":0,)"
            R"("StartTime":"0001-01-01T00:00:00Z","StopTime":"0001-01-01T00:00:00Z"})");
  // The 0.7 s are left out of the text, and the offset of 3600 s appears as +01:00.
  clock_.SetNow(util::Time::FromCivil(2026, 12, 15, 10, 30, 5, 700000000, 3600, false));
  RifleTestReport initial = test_->GetTestReport(true);
  nlohmann::ordered_json j = RifleTestReportToJSON(initial);
  EXPECT_EQ(j["Status"], "started");
  EXPECT_TRUE(j["Devices"].is_null());
  EXPECT_EQ(j["StartTime"], "2026-12-15T10:30:05+01:00");
  // The initial report has an empty stop time, unlike the zero time seen above.
  EXPECT_EQ(j["StopTime"], "");

  StatRecord rec;
  rec.SeqNumber = 2;
  rec.NodeId = "12";
  rec.DeltaTime = SecondsOf(milliseconds(100));
  // Cut to whole milliseconds: 1.234567 s gives 1.234, where rounding would give 1.235.
  rec.ElapsedTime = SecondsOf(std::chrono::microseconds(1234567));
  rec.Status = "ok";
  EXPECT_EQ(
      StatRecordToJSON(rec).dump(),
      R"({"SeqNumber":2,"NodeId":"12","DeltaTime":0.1,"ElapsedTime":1.234,"Status":"ok","LastRoute":null})");
  // A whole number of seconds is written without a decimal point.
  rec.DeltaTime = SecondsOf(seconds(3));
  EXPECT_EQ(StatRecordToJSON(rec)["DeltaTime"].dump(), "3");
}

// The report is written straight into its payload: the same bytes as
// writing the tree, for every float form, and no text for a float that has
// none.
TEST(RifleReportText, IsTheTreeFormByteForByte) {
  // Covers zero, fractions, whole numbers and very small and very large values, where number text
  // may switch to an exponent. ElapsedTime below takes each with the opposite sign, so negative
  // zero is included too.
  const float floats[] = {0,     0.1f,   3,      1.234f, 1e-7f, 1e20f,  123456.78f,
                          -2.5f, 1e15f,  16.5f,  3.4e38f};
  RifleTestReport report;
  // The quotes and the newline need escaping, and the single byte 0xff in Errors is not valid
  // UTF-8: both writers must treat them alike.
  report.Status = "stopped \"early\"\n";
  report.Errors = "\xff";
  report.StartTime = "2026-12-15T10:30:05+01:00";
  report.Devices.emplace();
  int seq = 0;
  for (float f : floats) {
    StatRecord rec;
    rec.SeqNumber = ++seq;
    rec.NodeId = std::to_string(seq);
    rec.DeltaTime = f;
    rec.ElapsedTime = -f;
    rec.Status = seq % 2 ? "ok" : "timeout";
    report.Devices->push_back(rec);
  }
  // The report's own elapsed time goes through the same values, so each form is also compared
  // outside the device records.
  for (float elapsed : floats) {
    report.ElapsedTime = elapsed;
    SCOPED_TRACE(elapsed);
    std::string text;
    velmkit::JsonWriter w(&text);
    WriteRifleTestReportJSON(w, report);
    EXPECT_TRUE(w.ok());
    auto tree = velmkit::WriteJson(RifleTestReportToJSON(report));
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(text, *tree);
  }
  report.Devices.reset();
  // JSON has no number for NaN, so both ways of writing must report failure rather than produce
  // text that cannot be parsed.
  report.ElapsedTime = std::numeric_limits<float>::quiet_NaN();
  std::string text;
  velmkit::JsonWriter w(&text);
  WriteRifleTestReportJSON(w, report);
  EXPECT_FALSE(w.ok());
  EXPECT_FALSE(velmkit::WriteJson(RifleTestReportToJSON(report)).ok());
}

}  // namespace
}  // namespace waryfox::systest::testing
