// The inventory loaders on the fake clock with the exchange faked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "FakeNexus.h"
#include "Scenario.h"
#include "engine/actions/LoadNexusDevices.h"
#include "engine/actions/LoadZigbeeDevices.h"
#include "engine/actions/LoadZwDevices.h"
#include "engine/actions/NodeList.h"
#include "kv/DB.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeBus.h"
#include "tests/support/LogCapture.h"

namespace waryfox::engine {
namespace {

using namespace std::chrono_literals;
using actions::NewConnStatusMapping;
using testing::FakeNexus;
using testing::Scenario;

std::string ZwNode(const std::string& address, const std::string& power, const std::string& status,
                   const std::string& wakeup, const std::string& hash = "h") {
  return R"({"address":")" + address + R"(","hash":")" + hash + R"(","power_source":")" + power +
         R"(","status":")" + status + R"(","wakeup_int":")" + wakeup + R"(","priority":2})";
}

std::string ZbNode(const std::string& address, const std::string& power, const std::string& status,
                   const std::string& wakeup) {
  return R"({"address":")" + address + R"(","product_hash":"zb","power_source":")" + power +
         R"(","status":")" + status + R"(","wakeup_interval":")" + wakeup + R"("})";
}

class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest() { adapter_->ServeRequests(); }

  // Waits until the loader sent its n-th request and is parked on the clock.
  void AwaitRequest(size_t n) {
    ASSERT_TRUE(testsupport::Eventually([&] { return adapter_->requests().size() >= n; }, 10s));
    s_.clock.BlockUntilWaiters(1);
  }

  // The loaders ask and publish through the scenario's bus (`adapter_`).
  util::Status LoadZw(bool update_status) {
    return actions::LoadZwDevices(s_.deps(), stop_.get_token(), NewConnStatusMapping(),
                                  update_status)
        .ExecuteOn();
  }
  util::Status LoadZigbee() {
    return actions::LoadZigbeeDevices(s_.deps(), stop_.get_token(), NewConnStatusMapping())
        .ExecuteOn();
  }
  util::Status LoadNexus(FakeNexus* nexus) {
    Dependencies deps = s_.deps();
    deps.nexus = nexus;
    return actions::LoadNexusDevices(deps).ExecuteOn();
  }
  std::vector<nlohmann::json> StatusReports() {
    std::vector<nlohmann::json> out;
    for (const auto& p : s_.velm.OfType("evt.service.status_report")) {
      EXPECT_EQ(p.topic, "pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1");
      EXPECT_EQ(p.msg.Service, "waryfox");
      out.push_back(p.value);
    }
    return out;
  }

  Scenario s_;
  std::stop_source stop_;
  testsupport::FakeBus* const adapter_ = &s_.velm;
};

TEST_F(LoaderTest, ZwaveNewNodeAtStart) {
  adapter_->AnswerNodes("zwave-ad", "[" + ZwNode("5", "ac", "UP", "0", "zw_1") + "]");
  util::Time start = s_.clock.Now();
  ASSERT_TRUE(LoadZw(true).ok());
  auto d = s_.Find("5");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Technology, "zw");
  EXPECT_EQ(d->WakeupInterval, -1);
  EXPECT_EQ(d->MonOpStatus, "wfc");
  EXPECT_EQ(d->Name, "zw_1:5");
  EXPECT_EQ(d->Status, "online");
  EXPECT_EQ(d->MonitoringType, "ac");
  EXPECT_EQ(d->HealthIndex, 2);
  EXPECT_TRUE(d->LastContact.Equal(start));
  EXPECT_TRUE(d->LastBatteryResponse.Equal(start));
  ASSERT_TRUE(d->ActiveRules && d->ActiveRules->Rules);
  EXPECT_TRUE(d->ActiveRules->Rules->empty());

  // The request: the node-list command to the adapter, its answer awaited
  // on the adapter's event topic, 15 s.
  auto reqs = adapter_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_topic, "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1");
  EXPECT_EQ(reqs[0].request.Type, "cmd.network.get_all_nodes");
  EXPECT_EQ(reqs[0].request.Service, "zwave-ad");
  EXPECT_EQ(reqs[0].request.ValueType, "null");
  EXPECT_EQ(reqs[0].response_topic, "pt:j1/mt:evt/rt:ad/rn:zw/ad:1");
  EXPECT_EQ(reqs[0].response_service, "zwave-ad");
  EXPECT_EQ(reqs[0].response_type, "evt.network.all_nodes_report");
  EXPECT_EQ(reqs[0].timeout_sec, 15);
  const std::vector<nlohmann::json> success = {{{"service", "zwave-ad"}, {"status", "success"}}};
  EXPECT_EQ(StatusReports(), success);
}

// The commits the store file holds so far, read from a copy (the running
// database keeps the file locked).
uint64_t Commits(const std::string& store_path) {
  const std::string copy = store_path + ".commits";
  std::filesystem::copy_file(store_path, copy, std::filesystem::copy_options::overwrite_existing);
  auto store = kv::DB::Open(copy);
  EXPECT_TRUE(store.ok()) << store.status().message();
  return store.ok() ? (*store)->GetStats().tx_id : 0;
}

// Every inventory stores the devices it brings new in one commit, whatever
// their number; a node repeating a new address refreshes that device.
TEST_F(LoaderTest, NewDevicesOfAnInventoryAreStoredInOneCommit) {
  constexpr int kNew = 30;
  std::string zw = "[";
  for (int i = 0; i < kNew; ++i) zw += ZwNode(std::to_string(i + 2), "ac", "UP", "0") + ",";
  zw += ZwNode("2", "battery", "UP", "0") + "]";
  std::string zb = "[" + ZbNode("2", "ac", "UP", "0") + "," + ZbNode("3", "ac", "UP", "0") + "]";
  FakeNexus nexus;
  nexus.devices = {FakeNexus::Hub("2", "zw", "ac"), FakeNexus::Hub("70", "zw", "ac"),
                   FakeNexus::Hub("71", "zw", "battery")};
  struct Step {
    const char* what;
    std::function<util::Status()> load;
    size_t size_after;
  };
  const Step steps[] = {
      {"z-wave",
       [&] {
         adapter_->AnswerNodes("zwave-ad", zw);
         return LoadZw(true);
       },
       kNew},
      {"zigbee",
       [&] {
         adapter_->AnswerNodes("zigbee", zb);
         return LoadZigbee();
       },
       kNew + 2},
      {"hub core", [&] { return LoadNexus(&nexus); }, kNew + 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    uint64_t before = Commits(s_.store_path);
    ASSERT_TRUE(step.load().ok());
    EXPECT_EQ(Commits(s_.store_path) - before, 1u);
    EXPECT_EQ(s_.mdb->Size(), step.size_after);
  }
  auto repeated = s_.Find("2");
  ASSERT_NE(repeated, nullptr);
  EXPECT_EQ(repeated->PowerSource, "battery");
  // In the file as in memory, identifiers in list order.
  s_.Restart(/*sync=*/false);
  auto devices = s_.mdb->GetDevices();
  ASSERT_EQ(devices.size(), size_t{kNew + 4});
  db::RecordLock lock(&s_.mdb->records_mu());
  for (size_t i = 0; i < devices.size(); ++i) EXPECT_EQ(devices[i]->ID, int32_t(i + 1));
  EXPECT_EQ(devices[0]->PowerSource, "battery");
}

TEST_F(LoaderTest, ZwaveKnownNodeRefreshedWithAndWithoutStatusCopy) {
  struct Case {
    bool update_status;
    const char* adapter_status;
    const char* want_status;
  };
  const Case cases[] = {
      {false, "DOWN", "offline"},  // the periodic sync keeps the status
      {true, "DOWN", "offline"},  {true, "UP", "online"},
      {true, "SLEEP", "sleep"},   {true, "FAILED", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter_status);
    db::Device known = s_.Device("7", "slp");
    known.Status = "offline";
    known.MonOpStatus = "nop";
    auto stored = s_.Add(known);
    int32_t id = stored->ID;
    adapter_->AnswerNodes("zwave-ad",
                          "[" + ZwNode("7", "battery", c.adapter_status, "600", "new") + "]");
    ASSERT_TRUE(LoadZw(c.update_status).ok());
    auto d = s_.Find("7");
    ASSERT_EQ(d, stored);  // the same record, refreshed in place
    EXPECT_EQ(d->ID, id);
    EXPECT_EQ(d->PreviousStatus, "offline");
    EXPECT_EQ(d->Status, c.update_status ? c.want_status : "offline");
    EXPECT_EQ(d->ProductHash, "new");
    EXPECT_EQ(d->MonOpStatus, "wfc");
    EXPECT_EQ(d->WakeupInterval, 600);
    EXPECT_TRUE(d->IsDirty);
    EXPECT_FALSE(d->DeleteDevice);
    EXPECT_EQ(s_.mdb->Size(), 1u);
    ASSERT_TRUE(s_.mdb->DeleteDevice(id, "zw").ok());
  }
}

TEST_F(LoaderTest, ZwaveWakeupRules) {
  s_.settings.CustomProductMonitoringPolicies = {{"smoke", "flir_climax_smoke"}};
  struct Case {
    const char* wakeup;
    const char* power;
    const char* hash;
    const char* stored_type;  // nullptr: a new device
    int32_t want;
  };
  const Case cases[] = {
      {"0", "ac", "h", nullptr, -1},
      {"0", "battery", "h", nullptr, 86400},
      {"3600", "battery", "h", nullptr, 3600},
      {"3600", "ac", "h", nullptr, 3600},
      {"not a number", "battery", "h", nullptr, 86400},
      {"86400", "ac", "h", nullptr, -1},
      {"-1", "battery", "h", nullptr, -1},
      {"+30", "battery", "h", nullptr, 30},
      {"99999999999", "battery", "h", nullptr, std::numeric_limits<int32_t>::max()},
      {"-99999999999", "battery", "h", nullptr, std::numeric_limits<int32_t>::min()},
      // The smoke type counts as it was before the load: a new smoke sensor
      // keeps 86400 until the next load.
      {"0", "battery", "smoke", nullptr, 86400},
      {"0", "battery", "smoke", "flir_climax_smoke", -1},
      {"0", "battery", "h", "flir_climax_smoke", -1},
      {"3600", "battery", "smoke", "flir_climax_smoke", 3600},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.wakeup) + " " + c.power + " " + c.hash);
    std::string address = std::to_string(100 + n++);
    if (c.stored_type) s_.Add(s_.Device(address, c.stored_type));
    adapter_->AnswerNodes("zwave-ad", "[" + ZwNode(address, c.power, "UP", c.wakeup, c.hash) + "]");
    ASSERT_TRUE(LoadZw(false).ok());
    auto d = s_.Find(address);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->WakeupInterval, c.want);
  }
  // The policy decides the type from the first load on.
  EXPECT_EQ(s_.Find("110")->MonitoringType, "flir_climax_smoke");
}

TEST_F(LoaderTest, DevicesTheAdapterNoLongerListsAreMarkedForRemoval) {
  struct Case {
    const char* value;
    const char* value_type;
    bool keeps_5;
  };
  const Case cases[] = {
      {"[{\"address\":\"5\",\"hash\":\"h\"}]", "object", true},
      {"[]", "object", false},
      {"null", "object", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Scenario s;
    auto five = s.Add(s.Device("5"));
    auto six = s.Add(s.Device("6"));
    db::Device zigbee = s.Device("6");
    zigbee.Technology = "zigbee";
    auto other = s.Add(zigbee);
    s.velm.AnswerNodes("zwave-ad", c.value, c.value_type);
    ASSERT_TRUE(
        actions::LoadZwDevices(s.deps(), {}, NewConnStatusMapping(), false).ExecuteOn().ok());
    EXPECT_EQ(five->DeleteDevice, !c.keeps_5);
    EXPECT_TRUE(six->DeleteDevice);
    EXPECT_TRUE(six->IsDirty);
    EXPECT_FALSE(other->DeleteDevice);  // Zigbee devices are not the Z-Wave list's business
    EXPECT_EQ(s.mdb->Size(), 3u);
    // The mark reaches the file with the next sync.
    s.Restart();
    EXPECT_TRUE(s.Find("6")->DeleteDevice);
  }
}

TEST_F(LoaderTest, ZwaveListThatDoesNotDecodeLeavesTheDatabaseAndReportsTheError) {
  struct Case {
    std::string value;
    std::string value_type;
    std::string error_part;
  };
  const Case cases[] = {
      {R"([{"address":"5","wakeup_int":3600}])", "object", "\"wakeup_int\" is number"},
      {R"([{"address":"5","priority":"high"}])", "object", "\"priority\" is string"},
      {R"([{"address":"5","priority":1.5}])", "object", "\"priority\" is number"},
      {R"({"address":"5"})", "object", "expected an array"},
      {R"(["5"])", "object", "node 0 is string"},
      {R"("nodes")", "string", "no object value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    s_.velm.Clear();
    auto kept = s_.Add(s_.Device("9"));
    kept->IsDirty = false;
    adapter_->AnswerNodes("zwave-ad", c.value, c.value_type);
    util::Status st = LoadZw(true);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.error_part), std::string::npos) << st.message();
    EXPECT_EQ(s_.mdb->Size(), 1u);
    EXPECT_FALSE(kept->DeleteDevice);
    EXPECT_FALSE(kept->IsDirty);
    // One report, and it is the failure with the decoding error.
    auto reports = StatusReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["status"], "error");
    EXPECT_EQ(reports[0]["error"], st.message());
    EXPECT_EQ(reports[0]["service"], "zwave-ad");
    ASSERT_TRUE(s_.mdb->DeleteDevice(kept->ID, "zw").ok());
  }
}

TEST_F(LoaderTest, ZwaveAdapterThatTimesOutTwice) {
  testsupport::LogCapture log(log::Logger::Get());
  adapter_->Fail("request timed out");
  adapter_->Fail("request timed out");
  adapter_->AnswerNodes("zwave-ad", "[" + ZwNode("5", "ac", "UP", "0") + "]");
  util::Status result = util::Status::Error("not run");
  std::thread loader([&] { result = LoadZw(true); });
  const std::string retry = "Getting of devices from zwave adapter failed, retrying ";
  // First failure: an error line, then the 60 s wait; no report yet.
  AwaitRequest(1);
  EXPECT_EQ(log.Count(retry + "1 after 60 sec.... "), 1);
  EXPECT_TRUE(StatusReports().empty());
  s_.clock.Advance(60s);
  // Second failure: its error line; the failure report only after its wait.
  AwaitRequest(2);
  EXPECT_EQ(log.Count(retry + "2 after 60 sec.... "), 1);
  EXPECT_TRUE(StatusReports().empty());
  s_.clock.Advance(59s);
  EXPECT_TRUE(StatusReports().empty());
  s_.clock.Advance(1s);
  loader.join();
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(log.Count(retry), 2);
  EXPECT_EQ(log.Count("Received zwave adapter response"), 1);
  EXPECT_EQ(log.Count("Devices from zwave adapter received and stored in database"), 1);
  EXPECT_EQ(StatusReports(),
            (std::vector<nlohmann::json>{
                {{"error", "request timed out"}, {"service", "zwave-ad"}, {"status", "error"}},
                {{"service", "zwave-ad"}, {"status", "success"}}}));
  // Every attempt sends the same envelope.
  auto reqs = adapter_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].request.UID, reqs[2].request.UID);
  EXPECT_NE(s_.Find("5"), nullptr);
}

TEST_F(LoaderTest, StopEndsTheWaitsOfASilentAdapter) {
  // Z-Wave: stopped during an exchange, and during the wait after one.
  for (bool in_wait : {false, true}) {
    SCOPED_TRACE(in_wait);
    std::stop_source stop;
    stop_ = stop;
    if (in_wait) adapter_->Fail("request timed out");
    util::Status result;
    std::thread loader([&] { result = LoadZw(true); });
    s_.clock.BlockUntilWaiters(1);
    stop.request_stop();
    loader.join();
    EXPECT_EQ(result.message(), "loading stopped");
  }
  // Zigbee alike.
  std::stop_source stop;
  stop_ = stop;
  util::Status result;
  std::thread loader([&] { result = LoadZigbee(); });
  s_.clock.BlockUntilWaiters(1);
  stop.request_stop();
  loader.join();
  EXPECT_EQ(result.message(), "loading stopped");
  EXPECT_EQ(s_.mdb->Size(), 0u);
}

TEST_F(LoaderTest, ZigbeePowerSourcesAndWakeup) {
  struct Case {
    const char* power;
    const char* wakeup;
    const char* want_type;
    int32_t want_wakeup;
  };
  const Case cases[] = {
      {"ac", "0", "ac", -1},          {"dc", "0", "ac", 86400},
      {"battery", "0", "slp", 86400}, {"battery", "1800", "slp", 1800},
      {"flir", "x", "flir", 86400},   {"unknown", "0", "slp", 86400},
      {"solar", "0", "", 86400},
  };
  std::string list = "[";
  for (size_t i = 0; i < std::size(cases); ++i) {
    list += (i ? "," : "") + ZbNode(std::to_string(i + 1), cases[i].power, "UP", cases[i].wakeup);
  }
  adapter_->AnswerNodes("zigbee", list + "]");
  ASSERT_TRUE(LoadZigbee().ok());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].power);
    auto d = s_.Find(std::to_string(i + 1), "zigbee");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->MonitoringType, cases[i].want_type);
    EXPECT_EQ(d->WakeupInterval, cases[i].want_wakeup);
    EXPECT_EQ(d->Status, "online");  // always copied
    EXPECT_EQ(d->HealthIndex, 0);
    EXPECT_EQ(d->Name, "zb:" + std::to_string(i + 1));
  }
  auto reqs = adapter_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_topic, "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1");
  EXPECT_EQ(reqs[0].request.Service, "zigbee");
  EXPECT_EQ(reqs[0].response_topic, "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1");
  EXPECT_EQ(reqs[0].response_service, "zigbee");
  EXPECT_TRUE(StatusReports().empty());
}

TEST_F(LoaderTest, SilentZigbeeAdapterIsAFailureAndTouchesNothing) {
  auto kept = s_.Add([&] {
    db::Device d = s_.Device("31");
    d.Technology = "zigbee";
    return d;
  }());
  kept->IsDirty = false;
  adapter_->Fail("request timed out");
  adapter_->Fail("request timed out");
  util::Status result;
  std::thread loader([&] { result = LoadZigbee(); });
  for (size_t wait = 1; wait <= 2; ++wait) {
    AwaitRequest(wait);
    s_.clock.Advance(60s);
  }
  loader.join();
  EXPECT_EQ(result.message(), "request timed out");
  EXPECT_EQ(adapter_->requests().size(), 2u);
  EXPECT_FALSE(kept->DeleteDevice);
  EXPECT_FALSE(kept->IsDirty);
  EXPECT_TRUE(s_.velm.All().empty());

  // A second attempt that answers is enough.
  adapter_->Fail("request timed out");
  adapter_->AnswerNodes("zigbee", "[]");
  std::thread again([&] { result = LoadZigbee(); });
  AwaitRequest(3);
  s_.clock.Advance(60s);
  again.join();
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(kept->DeleteDevice);
}

TEST_F(LoaderTest, HubCoreDevicesAddedOnlyWhenNew) {
  testsupport::LogCapture log(log::Logger::Get());
  s_.settings.CustomProductMonitoringPolicies = {{"smoke", "flir_climax_smoke"}};
  s_.Add(s_.Device("5"));
  FakeNexus nexus;
  nexus.devices = {FakeNexus::Hub("5", "zw", "ac"),  // known
                   FakeNexus::Hub("5", "zigbee", "ac"), FakeNexus::Hub("8", "zw", "battery"),
                   FakeNexus::Hub("9", "zw", "battery", "smoke"),
                   FakeNexus::Hub("5", "", "ac")};  // matches the known address alone
  s_.clock.Advance(1h);
  util::Time now = s_.clock.Now();
  ASSERT_TRUE(LoadNexus(&nexus).ok());
  EXPECT_EQ(s_.mdb->Size(), 4u);
  EXPECT_EQ(log.Count("Added out of sync device ["), 3);
  struct Want {
    const char* address;
    const char* tech;
    const char* type;
    int32_t wakeup;
  };
  for (const Want& w : {Want{"5", "zigbee", "ac", -1}, Want{"8", "zw", "slp", 86400},
                        Want{"9", "zw", "flir_climax_smoke", -1}}) {
    SCOPED_TRACE(w.address);
    auto d = s_.Find(w.address, w.tech);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Status, "online");
    EXPECT_EQ(d->PreviousStatus, "online");
    EXPECT_EQ(d->MonOpStatus, "wfc");
    EXPECT_EQ(d->MonitoringType, w.type);
    EXPECT_EQ(d->WakeupInterval, w.wakeup);
    EXPECT_TRUE(d->LastContact.Equal(now));  // not "never": no false contact loss
    EXPECT_NE(d->ID, 77);                    // the database gives the identifier
  }
  EXPECT_EQ(s_.Find("8")->Name, "m:8");
  // The JSON form of the record is in the line.
  EXPECT_EQ(log.Count(R"("dev_address":"8")"), 1);
}

TEST_F(LoaderTest, RefusedAddressesAreLeftOutOfEveryInventory) {
  testsupport::LogCapture log(log::Logger::Get());
  // As JSON texts: a control character, a topic path, white space, a NUL.
  const std::vector<std::string> hostile = {R"(ctl\u0001x)", "9/sv:siren_ctrl/ad:12", " 7",
                                            R"(1\u00002)"};
  const std::string refused = R"(device address "ctl\x01x" refused: it holds a control character; )"
                              R"(device address "9/sv:siren_ctrl/ad:12" refused: it holds '/'; )"
                              R"(device address " 7" refused: it holds white space; )"
                              R"(device address "1\x002" refused: it holds a NUL byte; left out)";
  std::string zw = "[" + ZwNode("5", "ac", "UP", "0");
  std::string zb = "[" + ZbNode("5", "ac", "UP", "0");
  for (const std::string& h : hostile) {
    zw += "," + ZwNode(h, "ac", "UP", "0");
    zb += "," + ZbNode(h, "ac", "UP", "0");
  }
  adapter_->AnswerNodes("zwave-ad", zw + "]");
  ASSERT_TRUE(LoadZw(true).ok());
  adapter_->AnswerNodes("zigbee", zb + "]");
  ASSERT_TRUE(LoadZigbee().ok());
  FakeNexus nexus;
  nexus.devices = {FakeNexus::Hub("6", "zw", "ac"), FakeNexus::Hub("ctl\x01x", "zw", "ac"),
                   FakeNexus::Hub("a b", "zigbee", "ac")};
  ASSERT_TRUE(LoadNexus(&nexus).ok());

  EXPECT_EQ(s_.mdb->Size(), 3u);
  EXPECT_NE(s_.Find("5", "zw"), nullptr);
  EXPECT_NE(s_.Find("5", "zigbee"), nullptr);
  EXPECT_NE(s_.Find("6", "zw"), nullptr);
  EXPECT_EQ(log.Count("Node list of the zw adapter: " + refused), 1);
  EXPECT_EQ(log.Count("Node list of the zigbee adapter: " + refused), 1);
  EXPECT_EQ(log.Count(R"(Device list of the hub core: device address "ctl\x01x" refused: it )"
                      R"(holds a control character; device address "a b" refused: it holds )"
                      R"(white space; left out)"),
            1);
  EXPECT_EQ(log.Count("Added out of sync device ["), 1);
}

TEST_F(LoaderTest, HubCoreFailures) {
  FakeNexus nexus;
  nexus.error = "failed to load devices: request timed out";
  util::Status st = LoadNexus(&nexus);
  EXPECT_EQ(st.message(), "failed to load devices: request timed out");
  EXPECT_EQ(s_.mdb->Size(), 0u);

  // A device that cannot be stored ends the run with the wrapped error.
  nexus.error.clear();
  nexus.devices = {FakeNexus::Hub("8", "zw", "ac"), FakeNexus::Hub("9", "zw", "ac")};
  ASSERT_TRUE(s_.mdb->Stop().ok());
  st = LoadNexus(&nexus);
  EXPECT_EQ(st.message(), "failed to load devices: store is closed");
  EXPECT_EQ(s_.mdb->Size(), 0u);
}

TEST(NodeListTest, WakeupIntervalText) {
  struct Case {
    const char* text;
    int32_t want;
  };
  const Case cases[] = {{"0", 0},
                        {"3600", 3600},
                        {"-1", -1},
                        {"+7", 7},
                        {"", 0},
                        {" 5", 0},
                        {"5s", 0},
                        {"-", 0},
                        {"1e3", 0},
                        {"2147483647", 2147483647},
                        {"2147483648", 2147483647},
                        {"-2147483648", -2147483647 - 1},
                        {"-2147483649", -2147483647 - 1},
                        {"000000000000000000000000000042", 42}};
  for (const auto& c : cases) EXPECT_EQ(actions::ParseWakeupInterval(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace waryfox::engine
