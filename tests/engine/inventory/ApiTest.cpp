// The inventory and service-API event rules, the API handler and the device
// report, on the fake clock with the recording client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "Scenario.h"
#include "engine/RuleDriver.h"
#include "engine/RuleRegistry.h"
#include "engine/ServiceApi.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeBus.h"
#include "tests/support/LogCapture.h"
#include "util/ValueMap.h"

namespace waryfox::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Scenario;

constexpr const char* kZwEvents = "pt:j1/mt:evt/rt:ad/rn:zw/ad:1";
constexpr const char* kApiTopic = "pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1";
constexpr const char* kServiceEvents = "pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1";

MessagePtr Request(const std::string& type, const std::string& uid,
                   const std::string& service = "wary_fox", const std::string& topic = kApiTopic) {
  json env = {{"type", type},   {"serv", service},  {"val_t", "null"},
              {"val", nullptr}, {"props", nullptr}, {"tags", nullptr},
              {"ver", "1"},     {"corid", ""},      {"ctime", "2024-01-01T00:00:00Z"},
              {"uid", uid}};
  return Scenario::Received(topic, env);
}

// The recording client, noting for each message published whether MonDB's
// record lock was free at that moment (tried from another task, as the
// checking loop would take it).
class LockWatchingClient : public testsupport::FakeBus {
 public:
  LockWatchingClient(util::Clock* clock, db::RecordMutex* records)
      : FakeBus(clock), records_(records) {}
  util::Status Publish(const velmkit::Address& address, const velmkit::VelmMessage& msg) override {
    bool free = std::async(std::launch::async, [this] {
                  if (!records_->TryLock()) return false;
                  records_->Unlock();
                  return true;
                }).get();
    if (!free) held_.fetch_add(1);
    return FakeBus::Publish(address, msg);
  }
  // Messages published while the lock was held.
  int held() const { return held_.load(); }

 private:
  db::RecordMutex* records_;
  std::atomic<int> held_{0};
};

// The scenario's rules, whose adapter loads go to `adapter`.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() { adapter_->ServeRequests(); }
  ~ApiTest() override { s_.api->Stop(); }

  // As the listener offers a message to one rule.
  bool Deliver(std::string_view rule_name, const MessagePtr& msg) {
    EventRule* rule = registry_->GetEventRule(rule_name);
    EXPECT_NE(rule, nullptr) << rule_name;
    if (rule == nullptr) return false;
    {
      db::RecordLock lock(&s_.mdb->records_mu());
      if (!rule->IsMatch(lock, msg)) return false;
      status_ = rule->Execute(lock, msg);
    }
    rule->AfterExecute();
    return true;
  }
  // Waits until the resync has sent its n-th request and is parked.
  void AwaitRequest(size_t n) {
    testsupport::Eventually([&] { return adapter_->requests().size() >= n; }, 10s);
    ASSERT_GE(adapter_->requests().size(), n);
    s_.clock.BlockUntilWaiters(1);
  }

  Scenario s_;
  testsupport::FakeBus* const adapter_ = &s_.velm;
  RuleRegistry* const registry_ = s_.registry.get();
  util::Status status_;
};

TEST_F(ApiTest, InclusionAddsANewDeviceOnce) {
  testsupport::LogCapture log(log::Logger::Get());
  util::SetValueMapWarningSink(
      [](const std::string& line) { log::Logger::Get().Warnf("%s", line.c_str()); });
  struct Case {
    json value;
    const char* address;
    const char* tech;
    int32_t want_wakeup;
    const char* want_type;
    size_t want_size;
  };
  const Case cases[] = {
      {{{"address", "22"},
        {"comm_tech", "zw"},
        {"product_hash", "p"},
        {"power_source", "battery"},
        {"wakeup_interval", "3600"}},
       "22",
       "zw",
       3600,
       "slp",
       1},
      // A number is not read: 0, with a warning.
      {{{"address", "23"},
        {"comm_tech", "zw"},
        {"product_hash", "p"},
        {"power_source", "battery"},
        {"wakeup_interval", 3600}},
       "23",
       "zw",
       0,
       "slp",
       2},
      // Without a product hash; mains powered.
      {{{"address", "24"}, {"comm_tech", "zw"}, {"power_source", "ac"}, {"wakeup_interval", ""}},
       "24",
       "zw",
       0,
       "ac",
       3},
      // The same address again: nothing new.
      {{{"address", "22"}, {"comm_tech", "zw"}, {"power_source", "ac"}},
       "22",
       "zw",
       3600,
       "slp",
       3},
      // The same address on another technology: a second device.
      {{{"address", "22"},
        {"comm_tech", "zigbee"},
        {"power_source", "battery"},
        {"wakeup_interval", "-1"}},
       "22",
       "zigbee",
       -1,
       "flir",
       4},
  };
  s_.clock.Advance(10min);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto msg =
        Scenario::Event(kZwEvents, "evt.thing.inclusion_report", "zwave-ad", "object", c.value);
    ASSERT_TRUE(Deliver("onInclusionReport", msg));
    EXPECT_TRUE(status_.ok()) << status_.message();
    EXPECT_EQ(s_.mdb->Size(), c.want_size);
    auto d = s_.Find(c.address, c.tech);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->WakeupInterval, c.want_wakeup);
    EXPECT_EQ(d->MonitoringType, c.want_type);
    EXPECT_EQ(d->Status, "online");
    EXPECT_EQ(d->PreviousStatus, "online");
    EXPECT_EQ(d->MonOpStatus, "wfc");
    EXPECT_EQ(d->HealthIndex, 30);
    EXPECT_TRUE(d->LastContact.Equal(s_.clock.Now()));
    EXPECT_TRUE(d->LastPing.IsZero());  // due for a ping at the next check
  }
  EXPECT_EQ(log.Count("Unimplemented type casting for field [ wakeup_interval ]"), 1);
  util::SetValueMapWarningSink(nullptr);
  EXPECT_EQ(log.Count("Incl report , but devices 22 already in DB 1. Skipping."), 1);
  EXPECT_EQ(log.Count("New device added , device address = "), 4);
  // Stored at once: it survives a restart without a sync.
  s_.Restart(false);
  EXPECT_NE(s_.Find("24"), nullptr);
}

TEST_F(ApiTest, InclusionWithoutAddressOrTechnologyFails) {
  for (const json& value : {json{{"address", " "}, {"comm_tech", "zw"}},
                            json{{"address", "5"}, {"comm_tech", 7}}, json{{"comm_tech", "zw"}}}) {
    ASSERT_TRUE(Deliver(
        "onInclusionReport",
        Scenario::Event(kZwEvents, "evt.thing.inclusion_report", "zwave-ad", "object", value)));
    EXPECT_EQ(status_.message(), "device address or technology is empty");
  }
  EXPECT_EQ(s_.mdb->Size(), 0u);
  // Other types and a string value.
  EXPECT_FALSE(Deliver("onInclusionReport", Scenario::Event(kZwEvents, "evt.thing.other",
                                                            "zwave-ad", "object", json::object())));
  ASSERT_TRUE(Deliver("onInclusionReport", Scenario::Event(kZwEvents, "evt.thing.inclusion_report",
                                                           "zwave-ad", "string", "5")));
  EXPECT_EQ(status_.message(), "unsupported value type: string");
}

TEST_F(ApiTest, RefusedAddressesInReportsChangeNothing) {
  s_.Add(s_.Device("14"));
  struct Case {
    std::string address;
    std::string shown;  // as the warning prints it
  };
  const Case cases[] = {
      {"ctl\x01x", R"("ctl\x01x" refused: it holds a control character)"},
      {"9/sv:siren_ctrl/ad:12", R"("9/sv:siren_ctrl/ad:12" refused: it holds '/')"},
      {"../../etc/passwd", R"("../../etc/passwd" refused: it holds '/')"},
      {std::string("14\0x", 4), R"("14\x00x" refused: it holds a NUL byte)"},
      {"14 ", R"("14 " refused: it holds white space)"},
      {std::string(129, '1'), "refused: it is longer than 128 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    testsupport::LogCapture log(log::Logger::Get());
    const std::string where = R"( on "pt:j1/mt:evt/rt:ad/rn:zw/ad:1": device address )";
    ASSERT_TRUE(Deliver("onInclusionReport",
                        Scenario::Event(kZwEvents, "evt.thing.inclusion_report", "zwave-ad",
                                        "object", {{"address", c.address}, {"comm_tech", "zw"}})));
    EXPECT_TRUE(status_.ok()) << status_.message();
    EXPECT_EQ(log.Count(R"("evt.thing.inclusion_report")" + where), 1);
    EXPECT_EQ(log.Count(c.shown + "; no device added"), 1);

    ASSERT_TRUE(Deliver("onExclusionReport",
                        Scenario::Event(kZwEvents, "evt.thing.exclusion_report", "zwave-ad",
                                        "object", {{"address", c.address}})));
    EXPECT_FALSE(status_.ok());
    EXPECT_EQ(log.Count(R"("evt.thing.exclusion_report")" + where), 1);

    ASSERT_TRUE(Deliver("onPingReportSuccess",
                        Scenario::Event(kZwEvents, "evt.ping.report", "zwave-ad", "object",
                                        {{"address", c.address}, {"status", "SUCCESS"}})));
    EXPECT_FALSE(status_.ok());
    EXPECT_EQ(log.Count(R"("evt.ping.report")" + where), 1);
    EXPECT_EQ(log.Count(c.shown + "; nothing changed"), 2);
  }
  EXPECT_EQ(s_.mdb->Size(), 1u);
  EXPECT_NE(s_.Find("14"), nullptr);
  EXPECT_TRUE(s_.velm.All().empty());
}

TEST_F(ApiTest, ExclusionDeletesTheDeviceAndLeavesItsAlertsOpen) {
  db::Device lost = s_.Device("14");
  lost.ActiveRules->AddActiveAlert("isItPingTimeout", {"id-1", "contact_lost"});
  s_.Add(lost);
  s_.Add(s_.Device("15"));
  auto exclusion = [](const std::string& topic, json value) {
    return Scenario::Event(topic, "evt.thing.exclusion_report", "zwave-ad", "object", value);
  };
  // The technology comes from the topic.
  ASSERT_TRUE(Deliver("onExclusionReport",
                      exclusion("pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", {{"address", "14"}})));
  EXPECT_EQ(status_.message(), "device with address 14 could not be found in db ");
  ASSERT_TRUE(Deliver("onExclusionReport", exclusion(kZwEvents, {{"address", ""}})));
  EXPECT_EQ(status_.message(), "message do not contain device address ");
  EXPECT_EQ(s_.mdb->Size(), 2u);

  ASSERT_TRUE(Deliver("onExclusionReport", exclusion(kZwEvents, {{"address", "14"}})));
  EXPECT_TRUE(status_.ok()) << status_.message();
  EXPECT_EQ(s_.Find("14"), nullptr);
  EXPECT_NE(s_.Find("15"), nullptr);
  EXPECT_TRUE(s_.velm.All().empty());  // no closing event
  s_.Restart(false);
  EXPECT_EQ(s_.Find("14"), nullptr);
}

TEST_F(ApiTest, CloudBridgeSyncPublishesTheDeviceReport) {
  s_.Add(s_.Device("5"));
  s_.Add(s_.Device("6"));
  struct Case {
    const char* service;
    const char* type;
    json value;
    bool match;
  };
  const Case cases[] = {
      {"clbridge", "evt.site.sync_report", {{"status", "ok"}}, true},
      {"clbridge", "evt.site.sync_report", {{"status", "OK"}}, false},
      {"other", "evt.site.sync_report", {{"status", "ok"}}, false},
      {"clbridge", "evt.site.other", {{"status", "ok"}}, false},
      {"clbridge", "evt.site.sync_report", {{"state", "ok"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump() + c.service);
    EXPECT_EQ(
        Deliver("onCloudBridgeSyncEvent", Scenario::Event("pt:j1/mt:evt/rt:app/rn:clbridge/ad:1",
                                                          c.type, c.service, "str_map", c.value)),
        c.match);
  }
  // The report is built on a task of its own.
  ASSERT_TRUE(s_.velm.WaitForCount(1));
  auto reports = s_.velm.OfType("evt.device.sys_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].topic, kServiceEvents);
  EXPECT_EQ(reports[0].msg.Service, "waryfox");
  EXPECT_EQ(reports[0].msg.CorrelationID, "");
  const json& value = reports[0].value;
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value["name"], "device_sys_report");
  ASSERT_EQ(value["devices"].size(), 2u);
  EXPECT_EQ(value["devices"][0]["dev_address"], "5");
  EXPECT_EQ(value["devices"][1]["dev_address"], "6");
  EXPECT_FALSE(value["devices"][0].contains("PreviousStatus"));
  // The members in ascending order on the wire.
  EXPECT_LT(reports[0].json.find("\"devices\""), reports[0].json.find("\"name\""));
}

// A flood of site syncs: one report at once, then the syncs that arrive
// while a report waits join it, and reports go out at least 10 s apart.
// Each report shows the database as it is when it is built.
TEST_F(ApiTest, SiteSyncReportsAreCoalesced) {
  testsupport::LogCapture log(log::Logger::Get());
  s_.Add(s_.Device("5"));
  const MessagePtr sync =
      Scenario::Event("pt:j1/mt:evt/rt:app/rn:clbridge/ad:1", "evt.site.sync_report", "clbridge",
                      "str_map", {{"status", "ok"}});
  const auto& reports = s_.api->site_sync_reports();
  // Waits (really) until n reports were built and sent.
  auto await_reports = [&](uint64_t n) {
    return testsupport::Eventually([&] { return reports.finished() >= n; }, 10s) &&
           reports.finished() == n;
  };
  auto devices_in = [&](size_t report) {
    return s_.velm.OfType("evt.device.sys_report").at(report).value["devices"].size();
  };

  ASSERT_TRUE(Deliver("onCloudBridgeSyncEvent", sync));
  ASSERT_TRUE(await_reports(1));
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(Deliver("onCloudBridgeSyncEvent", sync));
    ASSERT_TRUE(status_.ok());
  }
  ASSERT_TRUE(s_.clock.Settle(1));  // the next report waits for its turn
  s_.Add(s_.Device("6"));
  s_.clock.Advance(9s);
  ASSERT_TRUE(s_.clock.Settle(1));
  EXPECT_EQ(s_.velm.Count(), 1u);
  s_.clock.Advance(1s);
  ASSERT_TRUE(await_reports(2));
  EXPECT_EQ(s_.velm.Count(), 2u);
  EXPECT_EQ(devices_in(0), 1u);
  EXPECT_EQ(devices_in(1), 2u);

  // After a quiet spell as long as the gap a sync is reported at once; a
  // failed report is logged by the report task and later ones go on.
  s_.clock.Advance(10s);
  s_.velm.FailPublishes(1);
  ASSERT_TRUE(Deliver("onCloudBridgeSyncEvent", sync));
  EXPECT_TRUE(status_.ok());
  ASSERT_TRUE(await_reports(3));
  EXPECT_EQ(log.Count("Failed to deliver device report on device exclusion. Error: publish failed"),
            1);
  EXPECT_EQ(log.Count("Failed to publish device sys report. Error: publish failed"), 1);
  ASSERT_TRUE(Deliver("onCloudBridgeSyncEvent", sync));
  ASSERT_TRUE(s_.clock.Settle(1));
  s_.clock.Advance(10s);
  ASSERT_TRUE(await_reports(4));
  EXPECT_EQ(s_.velm.Count(), 3u);  // the failed one is not recorded
  EXPECT_EQ(s_.velm.FailedCount(), 1);
}

TEST_F(ApiTest, ReportCommandsAreAnsweredOnceWithTheRequestUid) {
  db::Device d = s_.Device("5");
  d.PowerSource = "battery";
  s_.Add(d);
  s_.clock.Advance(90min + 30s);
  struct Case {
    const char* request;
    const char* answer;
  };
  const Case cases[] = {
      {"cmd.wary_fox.get_devices_status", "evt.wary_fox.get_devices_status"},
      {"cmd.wary_fox.get_all_devices", "evt.wary_fox.device_list_report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    std::string uid = std::string("uid-") + c.request;
    ASSERT_TRUE(Deliver("onWaryFoxApiCall", Request(c.request, uid)));
    EXPECT_TRUE(status_.ok());
    auto answers = s_.velm.OfType(c.answer);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].topic, kServiceEvents);
    EXPECT_EQ(answers[0].msg.Service, "wary_fox");
    EXPECT_EQ(answers[0].msg.ValueType, "object");
    EXPECT_EQ(answers[0].msg.CorrelationID, uid);
  }
  EXPECT_EQ(s_.velm.OfType("evt.wary_fox.get_devices_status")[0].value,
            json::parse(R"([{"address":"5","status":"online","tech":"zw",)"
                        R"("power_source":"battery","monitoring_type":"ac"}])"));
  // The device list refreshes the minutes since the last contact.
  auto list = s_.velm.OfType("evt.wary_fox.device_list_report")[0].value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["time_since_last_contact"], 90);
  // An empty database answers an empty list.
  ASSERT_TRUE(s_.mdb->DeleteDevice(s_.Find("5")->ID, "zw").ok());
  ASSERT_TRUE(Deliver("onWaryFoxApiCall", Request("cmd.wary_fox.get_devices_status", "u2")));
  EXPECT_EQ(s_.velm.OfType("evt.wary_fox.get_devices_status").back().value, json::array());

  // Any type of the service reaches the handler; unknown ones get no answer.
  size_t before = s_.velm.Count();
  EXPECT_TRUE(Deliver("onWaryFoxApiCall", Request("cmd.wary_fox.unknown", "u3")));
  EXPECT_TRUE(status_.ok());
  EXPECT_FALSE(
      Deliver("onWaryFoxApiCall", Request("cmd.wary_fox.get_devices_status", "u4", "waryfox")));
  EXPECT_EQ(s_.velm.Count(), before);
}

// Requests count only on the command topic: the broker's access list lets
// only operators write it, while every peer may write topics of its own that
// the service hears as well.
TEST_F(ApiTest, RequestsAreTakenOnlyOnTheCommandTopic) {
  testsupport::LogCapture log(log::Logger::Get(), log::Level::kDebug);
  struct Case {
    const char* topic;
    bool taken;
  };
  const Case cases[] = {
      {kApiTopic, true},
      {kServiceEvents, false},                                           // its own answers
      {"pt:j1/mt:rsp/rt:app/rn:wary-fox/ad:1", false},                   // the hub core's answers
      {kZwEvents, false},                                                // an adapter's events
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_power/ad:16_0", false},  // a device's
      {"pt:j1/mt:evt/rt:app/rn:clbridge/ad:1", false},                   // the cloud bridge's
      {"pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:2", false},
      {"pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1/sv:x/ad:1", false},
      {"pt:j2/mt:cmd/rt:app/rn:wary_fox/ad:1", false},
      {"hub7/pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1", false},  // a prefix the transport kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    const std::string ignored_line =
        "Ignored \"cmd.wary_fox.get_devices_status\" for the service on \"" + std::string(c.topic) +
        "\"";
    const size_t answers = s_.velm.OfType("evt.wary_fox.get_devices_status").size();
    const int ignored = log.Count(ignored_line);
    EXPECT_EQ(Deliver("onWaryFoxApiCall",
                      Request("cmd.wary_fox.get_devices_status", "u", "wary_fox", c.topic)),
              c.taken);
    EXPECT_EQ(s_.velm.OfType("evt.wary_fox.get_devices_status").size(),
              answers + (c.taken ? 1 : 0));
    EXPECT_EQ(log.Count(ignored_line), ignored + (c.taken ? 0 : 1));
  }
  // Nor is a sweep or a resync started from another topic.
  for (const char* type : {"cmd.systest.run_mdu_rifle", "cmd.wary_fox.resync"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(Deliver("onWaryFoxApiCall", Request(type, "x", "wary_fox", kZwEvents)));
  }
  EXPECT_TRUE(adapter_->requests().empty());
  EXPECT_TRUE(adapter_->OfType("cmd.mode.set").empty());
  EXPECT_EQ(log.Count("API request"), 1) << "only the command topic's request reaches the handler";
}

TEST_F(ApiTest, AnswersGoOutOnceTheListenerHasReleasedTheRecordLock) {
  s_.Add(s_.Device("5"));
  LockWatchingClient client(&s_.clock, &s_.mdb->records_mu());
  Dependencies deps = s_.deps();
  deps.velm = &client;
  ServiceApi api(deps);
  std::unique_ptr<RuleRegistry> registry = NewRuleRegistry(deps, api);
  const RuleDriver listener(s_.mdb.get(), registry.get());
  listener.DispatchMessage(Request("cmd.wary_fox.get_devices_status", "u1"));
  listener.DispatchMessage(Request("cmd.wary_fox.get_all_devices", "u2"));
  EXPECT_EQ(client.OfType("evt.wary_fox.get_devices_status").size(), 1u);
  EXPECT_EQ(client.OfType("evt.wary_fox.device_list_report").size(), 1u);
  EXPECT_EQ(client.held(), 0);
  api.Stop();
}

TEST_F(ApiTest, ResyncRunsBesideTheListenerOneAtATime) {
  testsupport::LogCapture log(log::Logger::Get());
  db::Device known = s_.Device("5");
  known.Status = "offline";
  s_.Add(known);
  // The Z-Wave adapter is silent: the resync keeps retrying on its own task.
  ASSERT_TRUE(Deliver("onWaryFoxApiCall", Request("cmd.wary_fox.resync", "r1")));
  EXPECT_TRUE(status_.ok());
  AwaitRequest(1);
  // The listener goes on: a status request is answered at once.
  ASSERT_TRUE(Deliver("onWaryFoxApiCall", Request("cmd.wary_fox.get_devices_status", "s1")));
  ASSERT_EQ(s_.velm.OfType("evt.wary_fox.get_devices_status").size(), 1u);
  // A second resync meanwhile is dropped.
  ASSERT_TRUE(Deliver("onWaryFoxApiCall", Request("cmd.wary_fox.resync", "r2")));
  EXPECT_EQ(log.Count("A resync is already running; resync request dropped"), 1);
  s_.clock.Advance(15s);  // the first request times out
  ASSERT_TRUE(log.WaitFor("Getting of devices from zwave adapter failed, retrying 1"));

  // The adapters answer from now on; no answer is published for a resync.
  adapter_->AnswerNodes("zwave-ad", R"([{"address":"5","hash":"h","status":"UP"}])");
  adapter_->AnswerNodes("zigbee", R"([{"address":"31","product_hash":"z","status":"UP"}])");
  s_.clock.BlockUntilWaiters(1);
  s_.clock.Advance(60s);
  testsupport::Eventually([&] { return s_.Find("31", "zigbee") != nullptr; }, 10s);
  ASSERT_NE(s_.Find("31", "zigbee"), nullptr);
  auto five = s_.Find("5");
  EXPECT_EQ(five->Status, "offline");  // no status copy from the Z-Wave list
  EXPECT_EQ(five->MonOpStatus, "wfc");
  EXPECT_EQ(s_.Find("31", "zigbee")->Status, "online");
  EXPECT_TRUE(s_.velm.OfType("evt.wary_fox.resync").empty());
  EXPECT_EQ(adapter_->requests().size(), 3u);  // two Z-Wave, one Zigbee

  // Once it has ended, the next resync runs.
  testsupport::Eventually([&] { return !s_.api->resync().running(); }, 10s);
  adapter_->AnswerNodes("zwave-ad", "[]");
  ASSERT_TRUE(Deliver("onWaryFoxApiCall", Request("cmd.wary_fox.resync", "r3")));
  AwaitRequest(5);  // its Zigbee request: silent, waits
  EXPECT_TRUE(s_.Find("5")->DeleteDevice);
  // The stop ends it at once.
  s_.api->Stop();
  EXPECT_EQ(log.Count("A resync is already running"), 1);
}

}  // namespace
}  // namespace waryfox::engine
