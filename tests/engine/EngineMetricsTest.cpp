// The engine's counts in the service's metric set: a hub whose one node
// answers a ping, then lets the next one time out and comes back, run by
// the core on simulated time with the real rules; the same hub without
// metrics publishes the same messages. The store counts of a sync that
// writes and of one the store refuses.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Scenario.h"
#include "engine/CensusSchedule.h"
#include "engine/CoreProcess.h"
#include "engine/DeviceCensus.h"
#include "engine/RuleDeclaration.h"
#include "engine/actions/MarkAction.h"
#include "metrics/Registry.h"
#include "metrics/ServiceMetrics.h"
#include "rules/Drivers.h"
#include "tests/support/Eventually.h"
#include "util/Liveness.h"

namespace waryfox::engine {
namespace {

using std::chrono::seconds;
using testing::PingReport;
using testing::Scenario;

// Threads of a started core that sleep on the clock: the checking loop, the
// device report loop and the three inventory sync loops.
constexpr int kCoreSleepers = 5;

Settings HubSettings() {
  Settings settings = testing::DefaultSettings();
  settings.PingInterval = std::chrono::minutes(1);  // PingTimeout stays 30 s
  settings.DiskFlushInterval = seconds(30);
  return settings;
}

// One node ("2", mains powered, never pinged) under a core with the real
// rules, counting into `metrics` when given.
class Hub {
 public:
  explicit Hub(bool with_metrics) : s_(HubSettings()) {
    if (with_metrics) {
      metrics_ =
          std::move(metrics::ServiceMetrics::Create(&registry_, MetricsVocabulary("test")).value());
    }
    db::Device node = s_.Device("2", "ac");
    node.LastPing = util::Time();  // due for its first ping
    s_.Add(node);
    Dependencies deps = s_.deps();
    deps.metrics = metrics_.get();
    core_ = NewCoreProcess(deps);
    core_->Start(stop_);
  }
  ~Hub() {
    (void)stop_->Send(true);
    core_->Wait();
  }

  ::testing::AssertionResult RunFor(util::Duration d) {
    if (s_.clock.RunFor(d, kCoreSleepers)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the core's loops did not settle";
  }
  // Delivers a ping report of the node and waits until the listener took it
  // (its answer stamped).
  ::testing::AssertionResult Answer(const std::string& status) {
    const util::Time before = LastAnswer();
    if (!s_.velm.MessageStream()->Send(PingReport("2", status)).ok()) {
      return ::testing::AssertionFailure() << "stream closed";
    }
    return testsupport::Eventually(
        [&] { return LastAnswer().Sub(before) > util::Duration::zero(); }, seconds(10),
        "the report taken");
  }
  // Bus traffic as (topic, type, alert state) lines.
  std::vector<std::string> Traffic() const {
    std::vector<std::string> lines;
    for (const auto& p : s_.velm.All()) {
      std::string state = p.value.is_object() ? p.value.value("state", "") : "";
      lines.push_back(p.topic + " " + p.msg.Type + " " + state);
    }
    return lines;
  }

  metrics::ServiceMetrics& m() { return *metrics_; }
  uint64_t Rule(std::string_view name) { return m().rule_executions->With({name})->Value(); }
  // The gauges as a scrape shows them (counted by the core's loops).
  double Devices(std::string_view status) {
    (void)registry_.Render();
    return m().devices->With({status})->Value();
  }
  double DevicesMonitored(std::string_view type) {
    (void)registry_.Render();
    return m().devices_by_monitoring->With({type})->Value();
  }
  double OpenContactLost() {
    (void)registry_.Render();
    return m().open_alerts->With({"contact_lost"})->Value();
  }
  std::string Scrape() const { return registry_.Render(); }
  // The next `n` publishes fail.
  void FailPublishes(int n) { s_.velm.FailPublishes(n); }

 private:
  // When the node's last ping answer was taken.
  util::Time LastAnswer() {
    db::RecordLock lock(&s_.mdb->records_mu());
    return s_.mdb->GetDeviceByAddress(lock, "2", "zw")->LastPingResponse;
  }

  Scenario s_;
  metrics::Registry registry_;
  std::unique_ptr<metrics::ServiceMetrics> metrics_;
  std::shared_ptr<util::Channel<bool>> stop_ = std::make_shared<util::Channel<bool>>(0);
  std::unique_ptr<CoreProcess> core_;
};

// Ping at 10 s answered 2 s later; the next ping at 80 s goes unanswered,
// times out at the 120 s pass (node offline, "contact_lost" opened), and an
// answer at 132 s brings the node back and closes the alert. The gauges are
// counted by each scrape.
TEST(EngineMetricsTest, PingAnsweredThenTimedOutThenRecovered) {
  Hub hub(/*with_metrics=*/true);
  metrics::ServiceMetrics& m = hub.m();
  ASSERT_TRUE(hub.RunFor(seconds(12)));
  EXPECT_EQ(m.probes_sent->With({"ping"})->Value(), 1u);
  EXPECT_EQ(m.probes_sent->With({"battery"})->Value(), 0u);
  EXPECT_EQ(hub.Rule("isItTimeForPing"), 1u);
  EXPECT_EQ(hub.Devices("online"), 1);
  EXPECT_EQ(m.checking_pass->Read().cumulative.back(), 0u);  // the first pass pauses until 15 s

  ASSERT_TRUE(hub.Answer("SUCCESS"));
  EXPECT_EQ(m.ping_reports->With({"success"})->Value(), 1u);
  EXPECT_EQ(hub.Rule("onPingReportSuccess"), 1u);
  EXPECT_EQ(m.ping_round_trip->Read().cumulative.back(), 1u);
  EXPECT_DOUBLE_EQ(m.ping_round_trip->Read().sum, 2.0);

  ASSERT_TRUE(hub.RunFor(seconds(120)));  // to 132 s
  EXPECT_EQ(m.probes_sent->With({"ping"})->Value(), 2u);
  EXPECT_EQ(m.ping_timeouts->Value(), 1u);
  EXPECT_EQ(hub.Rule("isItPingTimeout"), 1u);
  EXPECT_EQ(m.alerts_opened->With({"contact_lost"})->Value(), 1u);
  EXPECT_EQ(m.alerts_closed->With({"contact_lost"})->Value(), 0u);
  EXPECT_EQ(hub.OpenContactLost(), 1);
  EXPECT_EQ(hub.Devices("offline"), 1);
  EXPECT_EQ(hub.Devices("online"), 0);
  EXPECT_EQ(hub.DevicesMonitored("ac"), 1);
  EXPECT_GT(m.store_writes->Value(), 0u);
  EXPECT_EQ(m.store_write_failures->Value(), 0u);
  // One record here: each write (a sync, or the alert's own) writes it at
  // most once; a sync right after the alert's write finds it written.
  EXPECT_LE(m.store_writes->Value(), m.store_write_duration->Read().cumulative.back());
  const uint64_t passes = m.checking_pass->Read().cumulative.back();
  EXPECT_EQ(passes, 13u);                                  // 10 s .. 130 s
  EXPECT_DOUBLE_EQ(m.checking_pass->Read().sum, 3 * 5.0);  // the pauses after the 3 probing rules

  ASSERT_TRUE(hub.Answer("SUCCESS"));
  EXPECT_EQ(m.ping_reports->With({"success"})->Value(), 2u);
  EXPECT_EQ(m.alerts_closed->With({"contact_lost"})->Value(), 1u);
  // A late answer: the ping had timed out, so no round trip.
  EXPECT_EQ(m.ping_round_trip->Read().cumulative.back(), 1u);
  ASSERT_TRUE(hub.RunFor(seconds(10)));
  EXPECT_EQ(hub.OpenContactLost(), 0);
  EXPECT_EQ(hub.Devices("online"), 1);
  EXPECT_EQ(hub.Devices("offline"), 0);
  EXPECT_EQ(m.checking_pass->Read().cumulative.back(), passes + 1);
  EXPECT_EQ(m.ping_reports->With({"failure"})->Value(), 0u);
}

// The contact_lost alert of the timed-out ping has its own series from its
// opening (at the 120 s pass) to its closing by the answer, with no census
// in between; the censuses of the passes meanwhile keep its opening time.
TEST(EngineMetricsTest, AnOpenAlertHasItsSeriesFromOpeningToClosing) {
  Hub hub(/*with_metrics=*/true);
  const std::string labels =
      "{alert=\"contact_lost\",technology=\"zw\",address=\"2\",rule=\"isItPingTimeout\"}";
  ASSERT_TRUE(hub.RunFor(seconds(12)));
  ASSERT_TRUE(hub.Answer("SUCCESS"));
  ASSERT_TRUE(hub.RunFor(seconds(100)));  // to 112 s: the second ping waits
  EXPECT_EQ(hub.Scrape().find("waryfox_alert_open{"), std::string::npos);
  ASSERT_TRUE(hub.RunFor(seconds(20)));  // to 132 s
  std::string text = hub.Scrape();
  EXPECT_NE(text.find("waryfox_alert_open" + labels + " 1\n"), std::string::npos) << text;
  // 2024-01-01T00:02:00Z, the fake clock's start plus 120 s.
  EXPECT_NE(text.find("waryfox_alert_opened_timestamp_seconds" + labels + " 1704067320\n"),
            std::string::npos)
      << text;
  ASSERT_TRUE(hub.Answer("SUCCESS"));
  text = hub.Scrape();
  EXPECT_EQ(text.find("waryfox_alert_open{"), std::string::npos) << text;
  EXPECT_EQ(text.find("waryfox_alert_opened_timestamp_seconds{"), std::string::npos) << text;
}

// An alert whose opening event could not be published is not open, so it
// has no series; one whose closing event failed stays open, and so does its
// series, until a later answer closes it.
TEST(EngineMetricsTest, AnAlertsSeriesFollowsItsEventsThatWentOut) {
  const std::string series = "waryfox_alert_open{alert=\"contact_lost\"";
  {
    Hub hub(/*with_metrics=*/true);
    ASSERT_TRUE(hub.RunFor(seconds(12)));
    ASSERT_TRUE(hub.Answer("SUCCESS"));
    ASSERT_TRUE(hub.RunFor(seconds(100)));
    hub.FailPublishes(1);  // the opening event, at the 120 s pass
    ASSERT_TRUE(hub.RunFor(seconds(20)));
    EXPECT_EQ(hub.m().ping_timeouts->Value(), 1u);
    EXPECT_EQ(hub.m().alerts_opened->With({"contact_lost"})->Value(), 0u);
    EXPECT_EQ(hub.Scrape().find(series), std::string::npos) << hub.Scrape();
  }
  Hub hub(/*with_metrics=*/true);
  ASSERT_TRUE(hub.RunFor(seconds(12)));
  ASSERT_TRUE(hub.Answer("SUCCESS"));
  ASSERT_TRUE(hub.RunFor(seconds(120)));
  ASSERT_NE(hub.Scrape().find(series), std::string::npos);
  hub.FailPublishes(1);  // the closing event
  ASSERT_TRUE(hub.Answer("SUCCESS"));
  EXPECT_EQ(hub.m().alerts_closed->With({"contact_lost"})->Value(), 0u);
  ASSERT_TRUE(hub.RunFor(seconds(2)));  // a census in between keeps it
  EXPECT_NE(hub.Scrape().find(series), std::string::npos) << hub.Scrape();
  ASSERT_TRUE(hub.Answer("SUCCESS"));
  EXPECT_EQ(hub.m().alerts_closed->With({"contact_lost"})->Value(), 1u);
  EXPECT_EQ(hub.Scrape().find(series), std::string::npos) << hub.Scrape();
}

// The census brings the alerts the store held at start into the per-alert
// series and drops those of a deleted device; with MetricsPerDevice each
// record has its two series.
TEST(EngineMetricsTest, CensusFeedsTheAlertAndDeviceSeries) {
  Scenario s;
  metrics::Registry registry;
  metrics::ServiceVocabulary v = MetricsVocabulary("test");
  v.per_device = true;
  auto m = std::move(metrics::ServiceMetrics::Create(&registry, v).value());
  db::Device sensor = s.Device("32", "ac_climax_smoke");
  sensor.ActiveRules = db::NewActiveRules();
  sensor.ActiveRules->AddActiveAlert("onSmokeSensorAcOffNow", {"id1", "smoke_sensor_ac_off"});
  const int32_t sensor_id = s.Add(sensor)->ID;
  db::Device asleep = s.Device("5");
  asleep.Status = "sleep";
  s.Add(asleep);
  CensusSchedule census(s.mdb.get(), m.get(), &s.clock);
  census.Count();
  std::string text = registry.Render();
  EXPECT_NE(text.find("waryfox_alert_open{alert=\"smoke_sensor_ac_off\",technology=\"zw\","
                      "address=\"32\",rule=\"onSmokeSensorAcOffNow\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("waryfox_device_up{technology=\"zw\",address=\"32\","
                      "monitoring=\"ac_climax_smoke\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("waryfox_device_up{technology=\"zw\",address=\"5\",monitoring=\"ac\"} 0.5\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("waryfox_device_last_contact_timestamp_seconds{technology=\"zw\","
                      "address=\"5\",monitoring=\"ac\"} 1704067200\n"),
            std::string::npos)
      << text;

  ASSERT_TRUE(s.mdb->DeleteDevice(sensor_id, "zw").ok());
  census.Count();
  text = registry.Render();
  EXPECT_EQ(text.find("waryfox_alert_open{"), std::string::npos) << text;
  EXPECT_EQ(text.find("address=\"32\""), std::string::npos) << text;
  EXPECT_NE(text.find("address=\"5\""), std::string::npos) << text;
}

// Without metrics (a null pointer) the same hub runs the same way and puts
// the same messages on the bus.
TEST(EngineMetricsTest, WithoutMetricsTheBusSeesTheSame) {
  std::vector<std::vector<std::string>> traffic;
  for (bool with_metrics : {true, false}) {
    Hub hub(with_metrics);
    ASSERT_TRUE(hub.RunFor(seconds(12)));
    ASSERT_TRUE(hub.Answer("SUCCESS"));
    ASSERT_TRUE(hub.RunFor(seconds(120)));
    ASSERT_TRUE(hub.Answer("SUCCESS"));
    ASSERT_TRUE(hub.RunFor(seconds(10)));
    traffic.push_back(hub.Traffic());
  }
  EXPECT_EQ(traffic[0], traffic[1]);
  // Two pings, the periodic device report, the alert opened and closed.
  EXPECT_EQ(traffic[1].size(), 5u) << ::testing::PrintToString(traffic[1]);
}

// A sync counts the records written; one the store refuses counts them as
// failures (they stay marked), and each sync's duration is observed.
TEST(EngineMetricsTest, StoreWritesAndFailures) {
  Scenario s;
  metrics::Registry registry;
  auto m = std::move(metrics::ServiceMetrics::Create(&registry, MetricsVocabulary("test")).value());
  s.Add(s.Device("2"));
  s.Add(s.Device("3"));
  Dependencies deps = s.deps();
  deps.metrics = m.get();
  ASSERT_TRUE(actions::SyncMemDbToFs(deps).ExecuteOn().ok());
  const uint64_t written = m->store_writes->Value();
  for (const DevicePtr& d : s.mdb->GetDevices()) {
    db::RecordLock lock(&s.mdb->records_mu());
    actions::MarkChanged(*s.mdb, nullptr, *d);
  }
  ASSERT_TRUE(actions::SyncMemDbToFs(deps).ExecuteOn().ok());
  EXPECT_EQ(m->store_writes->Value(), written + 2);
  ASSERT_TRUE(s.mdb->Stop().ok());
  for (const DevicePtr& d : s.mdb->GetDevices()) {
    db::RecordLock lock(&s.mdb->records_mu());
    actions::MarkChanged(*s.mdb, nullptr, *d);
  }
  ASSERT_TRUE(actions::SyncMemDbToFs(deps).ExecuteOn().ok());
  EXPECT_EQ(m->store_writes->Value(), written + 2);
  EXPECT_EQ(m->store_write_failures->Value(), 2u);
  EXPECT_EQ(m->store_write_duration->Read().cumulative.back(), 3u);
  EXPECT_TRUE(s.mdb->IsDirty());
}

// A loop stuck holding the record lock: a scrape still answers, with the
// counts the loops took last, and the health report names the stuck loop
// once its time has run out.
TEST(EngineMetricsTest, AScrapeWhileALoopHoldsTheRecordLock) {
  Scenario s;
  metrics::Registry registry;
  auto m = std::move(metrics::ServiceMetrics::Create(&registry, MetricsVocabulary("test")).value());
  util::Liveness liveness(&s.clock, std::chrono::minutes(1), seconds(30));
  metrics::Health health;
  health.AddLoops("loops", &liveness);
  metrics::AddStandardCollectors(&registry, &health);
  db::Device online = s.Device("2");
  online.Status = "online";
  s.Add(online);
  CensusSchedule census(s.mdb.get(), m.get(), &s.clock);
  census.Count();

  std::atomic<bool> holding{false};
  std::promise<void> release;
  std::jthread stuck([&] {
    util::Liveness::Loop loop(&liveness, "device checking loop");
    db::RecordLock lock(&s.mdb->records_mu());
    holding = true;
    release.get_future().wait();
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return holding.load(); }, seconds(10), "lock held"));
  s.clock.Advance(std::chrono::minutes(2));
  auto scrape = std::async(std::launch::async, [&] { return registry.Render(); });
  auto report = std::async(std::launch::async, [&] { return health.Evaluate(); });
  const bool scraped = scrape.wait_for(seconds(10)) == std::future_status::ready;
  const bool reported = report.wait_for(seconds(10)) == std::future_status::ready;
  release.set_value();  // so that a failure below ends instead of hanging
  ASSERT_TRUE(scraped) << "the scrape waited for the record lock";
  ASSERT_TRUE(reported) << "the health report waited for the record lock";
  const std::string text = scrape.get();
  EXPECT_NE(text.find("waryfox_devices{status=\"online\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("waryfox_loop_alive{loop=\"device checking loop\"} 0\n"), std::string::npos)
      << text;
  const metrics::Health::Report r = report.get();
  EXPECT_FALSE(r.healthy);
  EXPECT_NE(r.text.find("loops: loop device checking loop stuck for"), std::string::npos) << r.text;
  // The census that comes after the release counts again.
  stuck.join();
  s.Add(s.Device("3"));
  census.Count();
  double counted = 0;
  for (const char* status : {"online", "offline", "sleep", "other"}) {
    counted += m->devices->With({status})->Value();
  }
  EXPECT_EQ(counted, 2);
}

// The census: every record under its status and monitoring type (an
// unknown value under "other"), every alert its active rules hold.
TEST(EngineMetricsTest, CensusCountsEveryRecordAndEveryHeldAlert) {
  metrics::Registry registry;
  auto m = std::move(metrics::ServiceMetrics::Create(&registry, MetricsVocabulary("test")).value());
  m->devices->With({"online"})->Set(99);  // a stale figure is replaced
  db::UnsharedRecords records;
  std::vector<db::Device> devices(4);
  devices[0].Status = "online";
  devices[0].MonitoringType = "ac";
  devices[1].Status = "offline";
  devices[1].MonitoringType = "flir_climax_smoke";
  devices[1].ActiveRules = db::NewActiveRules();
  devices[1].ActiveRules->AddActiveAlert("isItPingTimeout", {"id1", "contact_lost"});
  devices[1].ActiveRules->AddActiveAlert("onSmokeSensorLost3h", {"id2", "smoke_sensor_lost_3h"});
  devices[1].ActiveRules->AddActiveRule("isItTimeForPing");  // no alert
  devices[2].Status = "offline";
  devices[2].MonitoringType = "slp";
  devices[2].ActiveRules = db::NewActiveRules();
  devices[2].ActiveRules->AddActiveAlert("onDeviceOffline", {"id3", "contact_lost"});
  devices[3].Status = "";  // a record not yet classified
  devices[3].MonitoringType = "strange";
  DeviceCensus census(m.get());
  for (const db::Device& d : devices) census.Add(d);
  census.Publish();
  EXPECT_EQ(m->devices->With({"online"})->Value(), 1);
  EXPECT_EQ(m->devices->With({"offline"})->Value(), 2);
  EXPECT_EQ(m->devices->With({"sleep"})->Value(), 0);
  EXPECT_EQ(m->devices->With({"other"})->Value(), 1);
  EXPECT_EQ(m->devices_by_monitoring->With({"other"})->Value(), 1);
  EXPECT_EQ(m->devices_by_monitoring->With({"flir_climax_smoke"})->Value(), 1);
  EXPECT_EQ(m->open_alerts->With({"contact_lost"})->Value(), 2);
  EXPECT_EQ(m->open_alerts->With({"smoke_sensor_lost_3h"})->Value(), 1);
  EXPECT_EQ(m->open_alerts->With({"other"})->Value(), 0);
}

// The metric set's vocabulary: every rule of the list and every alert a
// rule opens has its own series.
TEST(EngineMetricsTest, VocabularyNamesEveryRuleAndAlert) {
  metrics::ServiceVocabulary v = MetricsVocabulary("1.2.3");
  EXPECT_EQ(v.rules.size(), RuleList().size());
  EXPECT_EQ(v.rules.size(), 27u);
  EXPECT_EQ(v.alert_names,
            (std::vector<std::string>{"contact_lost", "smoke_sensor_ac_off",
                                      "smoke_sensor_ac_off_60min", "smoke_sensor_lost_60min",
                                      "smoke_sensor_lost_3h", "smoke_sensor_lost_12h",
                                      "smoke_sensor_tempered_6h", "smoke_sensor_tempered_12h"}));
  EXPECT_EQ(v.statuses, (std::vector<std::string>{"online", "offline", "sleep"}));
  EXPECT_EQ(v.version, "1.2.3");
}

}  // namespace
}  // namespace waryfox::engine
