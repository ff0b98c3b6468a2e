// The rule framework: casts, value maps, device look-up, the active-rule
// bookkeeping (cancel, remove, mark active, raise-and-record), cancellation
// between rules and the registry table.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Scenario.h"
#include "engine/DeviceRule.h"
#include "engine/RuleDeclaration.h"
#include "engine/RuleRegistry.h"

namespace waryfox::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Scenario;

// A rule that does nothing but carry a name: the framework's steps are
// driven from the test.
class PlainRule : public DeviceRule {
 public:
  PlainRule(std::shared_ptr<RuleCommon> common, std::string name)
      : DeviceRule(std::move(common), std::move(name)) {}
  util::Status Execute(const db::RecordLock&, const DevicePtr&) override {
    return util::Status::OK();
  }
  bool IsMatch(const db::RecordLock&, const DevicePtr&, bool) override { return false; }
  using RuleBase::RaiseAndRecord;
};

// A registry of plain rules under the given names, with `cancels` as the
// cancellation set of the first.
struct PlainRegistry {
  PlainRegistry(Scenario& s, std::vector<std::string> names, std::vector<std::string> cancels) {
    registry = std::make_unique<RuleRegistry>(s.deps(), nullptr);
    for (const auto& n : names)
      registry->Add(std::make_unique<PlainRule>(registry->NewCommon(), n));
    for (const auto& c : cancels) registry->GetRule(names[0])->AddCancelableRules(c);
  }
  PlainRule* Get(std::string_view name) { return static_cast<PlainRule*>(registry->GetRule(name)); }
  std::unique_ptr<RuleRegistry> registry;
};

TEST(RuleCommonTest, ValueMapOfEachValueType) {
  Scenario s;
  std::shared_ptr<RuleCommon> owner = s.registry->NewCommon();
  RuleCommon& common = *owner;
  const std::string topic = "pt:j1/mt:evt/rt:ad/rn:zw/ad:1";
  struct Case {
    std::string name;
    MessagePtr message;
    nlohmann::json want;
    std::string error;
  };
  std::vector<Case> cases = {
      {"object",
       Scenario::Event(topic, "evt.ping.report", "zwave-ad", "object",
                       {{"address", "12"}, {"status", "SUCCESS"}, {"n", 3}}),
       {{"address", "12"}, {"status", "SUCCESS"}, {"n", 3}},
       ""},
      {"str_map",
       Scenario::Event(topic, "evt.ping.report", "zwave-ad", "str_map", {{"address", "7"}}),
       {{"address", "7"}},
       ""},
      {"string", Scenario::Event(topic, "evt.x", "s", "string", "abc"), nlohmann::json::object(),
       "unsupported value type: string"},
      {"object without value",
       Scenario::Received(topic, {{"type", "evt.x"}, {"serv", "s"}, {"val_t", "object"}}),
       nlohmann::json::object(), "payloadBytes of message is nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [map, st] = common.ToValueMap(*c.message);
    EXPECT_EQ(map, c.want);
    EXPECT_EQ(st.message(), c.error);
  }
}

TEST(RuleCommonTest, ExtractDeviceByAddressAndTechnology) {
  Scenario s;
  s.Add(s.Device("12"));
  std::shared_ptr<RuleCommon> owner = s.registry->NewCommon();
  RuleCommon& common = *owner;
  db::RecordLock lock(&s.mdb->records_mu());
  auto found = common.ExtractDevice(lock, {{"address", "12"}}, "zw");
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ((*found)->Address, "12");
  EXPECT_EQ(common.ExtractDevice(lock, {{"address", " \t"}}, "zw").status().message(),
            "message do not contain device address ");
  EXPECT_EQ(common.ExtractDevice(lock, {{"address", 12}}, "zw").status().message(),
            "message do not contain device address ");
  EXPECT_EQ(common.ExtractDevice(lock, {{"address", "12"}}, "zigbee").status().message(),
            "device with address 12 could not be found in db ");
}

// A device with three entries: "a" with two alerts, "b" with none, and
// "other" with one.
DevicePtr DeviceWithEntries(Scenario& s) {
  db::Device d = s.Device("12");
  d.ActiveRules->AddActiveAlert("a", {"id-1", "contact_lost"});
  d.ActiveRules->AddActiveAlert("a", {"id-2", "smoke_sensor_lost_3h"});
  d.ActiveRules->AddActiveRule("b");
  d.ActiveRules->AddActiveAlert("other", {"id-3", "contact_lost"});
  DevicePtr stored = s.Add(std::move(d));
  s.mdb->SyncMemoryToDisk();
  return stored;
}

std::vector<std::string> Ids(const std::vector<nlohmann::json>& alerts, const char* key) {
  std::vector<std::string> out;
  for (const auto& a : alerts) out.push_back(a.value(key, ""));
  return out;
}

TEST(RuleCommonTest, CancelClosesEachAlertOnceAndKeepsWhatItCouldNotClose) {
  struct Case {
    std::string name;
    std::string entry;
    int ok_before_failure;  // closes that go through before one fails; -1: none fails
    std::vector<std::string> closed_ids;
    std::optional<std::vector<std::string>> kept_ids;  // nullopt: entry removed
    // The alerts of "a" in the store file afterwards: a closing is stored
    // at once, before its event.
    std::vector<std::string> stored_a;
    bool left_for_sync;  // changed in memory only, for the periodic write
  };
  std::vector<Case> cases = {
      {"no entry", "missing", -1, {}, std::nullopt, {"id-1", "id-2"}, false},
      {"entry without alerts", "b", -1, {}, std::nullopt, {"id-1", "id-2"}, true},
      {"two alerts", "a", -1, {"id-1", "id-2"}, std::nullopt, {}, false},
      {"first close fails",
       "a",
       0,
       {},
       std::vector<std::string>{"id-1", "id-2"},
       {"id-1", "id-2"},
       false},
      {"second close fails", "a", 1, {"id-1"}, std::vector<std::string>{"id-2"}, {"id-2"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    PlainRegistry reg(s, {"a", "b", "other"}, {});
    DevicePtr d = DeviceWithEntries(s);
    ASSERT_FALSE(s.mdb->IsDirty());
    d->IsDirty = false;
    if (c.ok_before_failure >= 0) s.velm.FailPublishes(1, c.ok_before_failure);
    util::Status st;
    {
      db::RecordLock lock(&s.mdb->records_mu());
      st = reg.Get("a")->Cancel(d, "onPingReportSuccess", c.entry);
    }
    EXPECT_EQ(st.ok(), c.ok_before_failure < 0) << st.message();
    auto alerts = s.velm.Alerts();
    EXPECT_EQ(Ids(alerts, "event_cor_id"), c.closed_ids);
    for (const auto& a : alerts) {
      EXPECT_EQ(a["state"], "closed");
      EXPECT_EQ(a["payload"]["cancel_rule"], "onPingReportSuccess");
    }
    if (!alerts.empty()) {
      EXPECT_EQ(alerts[0]["name"], "contact_lost");
    }
    const db::ActiveRule* entry = d->ActiveRules->GetActiveRule(c.entry);
    if (!c.kept_ids) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      std::vector<std::string> kept;
      for (const auto& a : *entry->ActiveAlerts) kept.push_back(a.ID);
      EXPECT_EQ(kept, *c.kept_ids);
    }
    std::vector<std::string> stored;
    auto in_file = s.StoredAlerts("12");
    for (const auto& a : in_file["a"]) stored.push_back(a.ID);
    EXPECT_EQ(stored, c.stored_a);
    EXPECT_EQ(d->IsDirty, c.left_for_sync);
    // The other entries are untouched.
    EXPECT_TRUE(d->ActiveRules->IsRuleActive("other"));
  }
}

TEST(RuleCommonTest, CancelCancelableRulesCancelsOnlyRegisteredRulesOfItsSet) {
  Scenario s;
  // "b" and "ghost" are in the set, but "ghost" is no registered rule;
  // "other" is registered but not in the set.
  PlainRegistry reg(s, {"caller", "a", "b", "other"}, {"a", "b", "ghost"});
  db::Device dev = s.Device("12");
  dev.ActiveRules->AddActiveAlert("a", {"id-1", "contact_lost"});
  dev.ActiveRules->AddActiveRule("b");
  dev.ActiveRules->AddActiveRule("ghost");
  dev.ActiveRules->AddActiveAlert("other", {"id-3", "contact_lost"});
  DevicePtr d = s.Add(std::move(dev));
  // The first closing event fails: logged, and the walk goes on.
  s.velm.FailPublishes(1);
  {
    db::RecordLock lock(&s.mdb->records_mu());
    reg.Get("caller")->CancelCancelableRules(d, "caller");
  }
  EXPECT_TRUE(d->ActiveRules->IsRuleActive("a"));  // its close failed
  EXPECT_FALSE(d->ActiveRules->IsRuleActive("b"));
  EXPECT_TRUE(d->ActiveRules->IsRuleActive("ghost"));
  EXPECT_TRUE(d->ActiveRules->IsRuleActive("other"));
  // A second sign of life closes the alert that is still recorded, once.
  {
    db::RecordLock lock(&s.mdb->records_mu());
    reg.Get("caller")->CancelCancelableRules(d, "caller");
  }
  auto alerts = s.velm.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["event_cor_id"], "id-1");
  EXPECT_EQ(alerts[0]["payload"]["cancel_rule"], "a");
  EXPECT_FALSE(d->ActiveRules->IsRuleActive("a"));
}

TEST(RuleCommonTest, RemovingOrReplacingAnEntryKeepsItsOpenAlerts) {
  Scenario s;
  PlainRegistry reg(s, {"a", "b", "other"}, {});
  DevicePtr d = DeviceWithEntries(s);
  std::shared_ptr<RuleCommon> owner = reg.registry->NewCommon();
  RuleCommon& common = *owner;
  db::RecordLock lock(&s.mdb->records_mu());
  common.RemoveRule(d, "b");
  EXPECT_FALSE(d->ActiveRules->IsRuleActive("b"));
  common.RemoveRule(d, "a");  // still holds two alerts: stays
  ASSERT_TRUE(d->ActiveRules->IsRuleActive("a"));
  common.MarkActive(d, "other");  // replaced, alert carried over
  ASSERT_TRUE(d->ActiveRules->IsRuleActive("other"));
  EXPECT_THAT(*d->ActiveRules->GetActiveRule("other")->ActiveAlerts,
              ElementsAre(db::ActiveAlert{"id-3", "contact_lost"}));
  common.MarkActive(d, "fresh");
  EXPECT_THAT(*d->ActiveRules->GetActiveRule("fresh")->ActiveAlerts, IsEmpty());
}

TEST(RuleBaseTest, RaiseAndRecordRecordsPerPolicy) {
  struct Case {
    std::string name;
    bool publish_fails;
    RecordOn record;
    bool recorded;
  };
  std::vector<Case> cases = {
      {"raised", false, RecordOn::kSuccess, true},
      {"failed, record on success", true, RecordOn::kSuccess, false},
      {"failed, record always", true, RecordOn::kAlways, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    PlainRegistry reg(s, {"onDeviceOffline"}, {});
    DevicePtr d = s.Add(s.Device("12"));
    s.mdb->SyncMemoryToDisk();
    if (c.publish_fails) s.velm.FailPublishes(1);
    util::Status st;
    {
      db::RecordLock lock(&s.mdb->records_mu());
      st = reg.Get("onDeviceOffline")->RaiseAndRecord(d, "contact_lost", "text", c.record);
    }
    EXPECT_EQ(st.ok(), !c.publish_fails);
    auto recorded = Scenario::RecordedAlerts(*d);
    if (!c.recorded) {
      EXPECT_THAT(recorded, IsEmpty());
      EXPECT_FALSE(d->ActiveRules->IsRuleActive("onDeviceOffline"));
      EXPECT_THAT(s.StoredAlerts("12"), IsEmpty());
      continue;
    }
    ASSERT_EQ(recorded["onDeviceOffline"].size(), 1u);
    const db::ActiveAlert& alert = recorded["onDeviceOffline"][0];
    EXPECT_EQ(alert.Name, "contact_lost");
    EXPECT_THAT(alert.ID,
                ::testing::MatchesRegex(
                    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    if (!c.publish_fails) {
      auto alerts = s.velm.Alerts();
      ASSERT_EQ(alerts.size(), 1u);
      EXPECT_EQ(alerts[0]["event_id"], alert.ID);
      EXPECT_EQ(alerts[0]["payload"]["trigger_rule"], "onDeviceOffline");
      EXPECT_EQ(alerts[0]["text"], "text");
    }
    // Stored at once (not left for the periodic write), with its id; the
    // raise's time (LastNotify), set after that, stays marked for the write.
    EXPECT_FALSE(d->LastNotify.IsZero());
    EXPECT_TRUE(d->IsDirty);
    auto stored = s.StoredAlerts("12");
    ASSERT_EQ(stored["onDeviceOffline"].size(), 1u);
    EXPECT_EQ(stored["onDeviceOffline"][0].ID, alert.ID);
  }
}

TEST(RuleRegistryTest, TableNamesEveryRuleOnceAndDriversUseEachOnce) {
  std::set<std::string_view> names;
  for (const auto& e : RuleList()) EXPECT_TRUE(names.insert(e.name).second) << e.name;
  EXPECT_EQ(names.size(), 27u);
  for (const auto& e : RuleList()) {
    for (auto c : e.cancels) EXPECT_TRUE(names.contains(c)) << e.name << " cancels " << c;
  }
  std::multiset<std::string_view> driven(ListenerRules().begin(), ListenerRules().end());
  driven.insert(CheckingRules().begin(), CheckingRules().end());
  EXPECT_EQ(std::set<std::string_view>(driven.begin(), driven.end()), names);
  EXPECT_EQ(driven.size(), 27u);
}

TEST(RuleRegistryTest, EveryRegisteredRuleGetsItsCancellationSet) {
  Scenario s;
  for (const auto& e : RuleList()) {
    Rule* rule = s.registry->GetRule(e.name);
    if (rule == nullptr) continue;
    EXPECT_EQ(rule->Name(), e.name);
    std::set<std::string> want(e.cancels.begin(), e.cancels.end());
    EXPECT_EQ(rule->CancelableRules(), want) << e.name;
  }
  // Every rule of the table is built.
  EXPECT_EQ(s.registry->Size(), 27u);
  for (const auto& e : RuleList()) EXPECT_NE(s.registry->GetRule(e.name), nullptr) << e.name;
  // A rule name is registered once.
  PlainRegistry reg(s, {"a"}, {});
  EXPECT_FALSE(reg.registry->Add(std::make_unique<PlainRule>(reg.registry->NewCommon(), "a")));
}

TEST(RuleRegistryTest, DriversOfferSubjectsInTheirFixedOrder) {
  EXPECT_THAT(ListenerRules(),
              ElementsAre("onPingReportSuccess", "onPingReportError", "onValidDeviceEvent",
                          "onPowerOutageActiv", "onPowerOutageDeactiv", "onTemperActiv",
                          "onTemperDeactiv", "onWaryFoxApiCall", "onCloudBridgeSyncEvent",
                          "onInclusionReport", "onExclusionReport", "onBatteryReport"));
  EXPECT_THAT(
      CheckingRules(),
      ElementsAre("onDeviceRemoved", "onDeviceOnline", "onDeviceOffline", "isItTimeForPing",
                  "isItPingTimeout", "onDeviceLostForWakeupInterval", "onSmokeSensorAcOffNow",
                  "onSmokeSensorAcOffFor60min", "onSmokeSensorLost60min", "onSmokeSensorLost3h",
                  "onSmokeSensorLost12h", "onSmokeSensorLost24h", "onSmokeSensorTempered6h",
                  "onSmokeSensorTempered12h", "isItTimeForBattery"));
}

TEST(RuleRegistryTest, EveryDeclarationNamesTheFileOfItsCode) {
  const std::filesystem::path rules =
      std::filesystem::path(WARYFOX_SOURCE_DIR) / "src/engine/rules";
  for (const RuleDeclaration& rule : RuleList()) {
    EXPECT_TRUE(std::filesystem::is_regular_file(rules / rule.source))
        << rule.name << ": " << rule.source;
  }
}

// docs/rules.md shows the rule list; on a change, paste the table printed
// here in its place.
TEST(RuleRegistryTest, DocumentedRuleTableIsTheList) {
  std::ifstream doc(std::string(WARYFOX_SOURCE_DIR) + "/docs/rules.md");
  ASSERT_TRUE(doc.is_open());
  std::string documented;
  bool in_table = false;
  for (std::string line; std::getline(doc, line);) {
    if (line.starts_with("| # | Rule (registry name) |")) in_table = true;
    if (!in_table) continue;
    if (!line.starts_with("|")) break;
    documented += line + "\n";
  }
  EXPECT_EQ(documented, RuleTableMarkdown()) << "the table of docs/rules.md should read:\n"
                                             << RuleTableMarkdown();
}

TEST(RuleCommonTest, MonitoringTypeFollowsTheConfiguredProductPolicies) {
  Settings settings = testing::DefaultSettings();
  settings.CustomProductMonitoringPolicies = {{"zw_0086_0002_0064", "flir_climax_smoke"}};
  Scenario s(settings);
  std::shared_ptr<RuleCommon> owner = s.registry->NewCommon();
  RuleCommon& common = *owner;
  db::Device d = s.Device("12");
  d.PowerSource = "ac";
  d.ProductHash = "zw_0086_0002_0064";
  EXPECT_EQ(common.ResolveMonitoringType(d), "flir_climax_smoke");
  d.ProductHash = "zw_other";
  EXPECT_EQ(common.ResolveMonitoringType(d), "ac");
}

}  // namespace
}  // namespace waryfox::engine
