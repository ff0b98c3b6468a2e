// The large answers (the device report, the device list and status answers)
// are written straight into their payload; on a hub of 2,000 varied records
// their text must be byte for byte what writing the document tree gives.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "Scenario.h"
#include "db/DeviceJson.h"
#include "engine/actions/SendDeviceReport.h"
#include "tests/support/FakeBus.h"
#include "velmkit/JsonText.h"

namespace waryfox::engine {
namespace {

using nlohmann::ordered_json;
using testing::Scenario;

constexpr const char* kApiCommands = "pt:j1/mt:cmd/rt:app/rn:wary_fox/ad:1";

// Record texts the bus must carry safely: quotes, escapes, controls,
// non-ASCII and bytes that are not UTF-8.
const char* const kOddTexts[] = {
    "", "plain", "say \"hi\"", "back\\slash", "tab\tnew\nline", "\x01\x1f", "Küche ☃",
    "\xff\xfe broken", "\xe2\x82", "𝄞 clef",
};

// The i-th record of a varied hub: every optional part present and absent,
// times in several zones, odd texts in every text field.
db::Device VariedDevice(Scenario& s, int i) {
  db::Device d = s.Device(std::to_string(i + 2), i % 3 == 0 ? "ac_climax_smoke" : "battery");
  const char* odd = kOddTexts[i % std::size(kOddTexts)];
  d.Technology = i % 2 ? "zw" : "zigbee";
  d.Name = std::string("device ") + odd;
  d.Description = odd;
  d.ProductHash = std::to_string(i * 7919);
  d.WakeupInterval = i % 4 ? 3600 : -1;
  d.BatteryLevel = i % 5 ? i % 101 : -1;
  d.TimeSinceLastContact = i % 11 ? i : 153722867;
  d.HavePowerOutage = i % 6 == 0;
  d.IsCoverRemoved = i % 9 == 0;
  d.LastPing = util::Time::FromUnix(1700000000 + i, (i * 123457) % 1000000000, (i % 5 - 2) * 3600,
                                    i % 5 == 2);
  d.LastWakeup = util::Time();
  if (i % 13 == 0) {
    d.ActiveRules.reset();
  } else if (i % 13 == 1) {
    d.ActiveRules = db::ActiveRules{};  // a record stored without its rule map
  } else {
    d.ActiveRules = db::ActiveRules{std::map<std::string, db::ActiveRule>{}};
    for (int r = 0; r < i % 6; r++) {
      std::string name = std::string("rule") + std::to_string(r) + (r == 3 ? odd : "");
      d.ActiveRules->AddActiveRule(name);
      if (r % 2) d.ActiveRules->AddActiveAlert(name, {std::to_string(i * 10 + r), "contact_lost"});
    }
  }
  if (i % 4 == 0) d.NumParams = std::map<std::string, int64_t>{{"b", -i}, {"a", i}, {odd, 0}};
  if (i % 4 == 1) d.StrParams = std::map<std::string, std::string>{{"k", odd}, {"", "empty"}};
  if (i % 4 == 2) d.StrParams = std::map<std::string, std::string>{};
  return d;
}

class LargeAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2000; i++) {
      ASSERT_TRUE(s_.mdb->AddDevice(std::make_shared<db::Device>(VariedDevice(s_, i))).ok());
    }
  }

  // The record list as the document tree writes it.
  ordered_json ListTree() {
    db::RecordLock lock(&s_.mdb->records_mu());
    ordered_json list = ordered_json::array();
    for (const auto& d : s_.mdb->GetDevices(lock)) list.push_back(db::DeviceToJSON(*d));
    return list;
  }

  static std::string Text(const ordered_json& tree) {
    auto text = velmkit::WriteJson(tree);
    EXPECT_TRUE(text.ok()) << text.status().message();
    return text.ok() ? *text : "";
  }
  static std::string RecordOf(const testsupport::FakeBus::Published& p) {
    const auto* record = std::get_if<velmkit::Record>(&p.msg.Value);
    EXPECT_NE(record, nullptr) << p.json.substr(0, 200);
    return record ? record->json : "";
  }

  Scenario s_;
};

// One hub for the three answers: it takes a few seconds to store.
TEST_F(LargeAnswersTest, AreTheTreeFormByteForByte) {
  ASSERT_TRUE(actions::SendDeviceReport(&s_.velm, s_.mdb.get(), &s_.clock).ExecuteOn().ok());
  auto reports = s_.velm.OfType("evt.device.sys_report");
  ASSERT_EQ(reports.size(), 1u);
  ordered_json tree = {{"devices", ListTree()}, {"name", "device_sys_report"}};
  const std::string want = Text(tree);
  EXPECT_GT(want.size(), 1'000'000u);
  EXPECT_TRUE(RecordOf(reports[0]) == want);  // no 2 MB diff on failure

  auto request = [](const std::string& type) {
    nlohmann::json env = {{"type", type},   {"serv", "wary_fox"}, {"val_t", "null"},
                          {"val", nullptr}, {"props", nullptr},   {"tags", nullptr},
                          {"ver", "1"},     {"corid", ""},        {"ctime", "2024-01-01T00:00:00Z"},
                          {"uid", "u-" + type}};
    return Scenario::Received(kApiCommands, env);
  };
  ASSERT_TRUE(s_.Deliver("onWaryFoxApiCall", request("cmd.wary_fox.get_all_devices")));
  ASSERT_TRUE(s_.Deliver("onWaryFoxApiCall", request("cmd.wary_fox.get_devices_status")));
  auto list = s_.velm.OfType("evt.wary_fox.device_list_report");
  auto status = s_.velm.OfType("evt.wary_fox.get_devices_status");
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(RecordOf(list[0]) == Text(ListTree()));
  db::DevicesStatusReport rows;
  {
    db::RecordLock lock(&s_.mdb->records_mu());
    rows = s_.mdb->GetDevicesStatus(lock);
  }
  ASSERT_EQ(rows.size(), 2000u);
  EXPECT_EQ(RecordOf(status[0]), Text(db::DevicesStatusReportToJSON(rows)));
}

}  // namespace
}  // namespace waryfox::engine
