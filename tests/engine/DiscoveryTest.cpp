// Home Assistant discovery: each device's message against the schema kept
// in tests/engine/fixtures/homeassistant (written from Home Assistant's MQTT
// discovery documentation), its removal, its return when Home Assistant
// comes online, the pace, and nothing at all when the setting is off.
#include "engine/HomeAssistantDiscovery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "rules/Drivers.h"
#include "tests/support/Eventually.h"
#include "tests/support/SchemaCheck.h"

namespace waryfox::engine::testing {
namespace {

using json = nlohmann::json;
using testsupport::FakeBus;
using namespace std::chrono_literals;

// Where Home Assistant says it is online.
constexpr const char* kStatus = "homeassistant/status";

json Schema() {
  std::ifstream in(std::string(WARYFOX_SOURCE_DIR) +
                   "/tests/engine/fixtures/homeassistant/device-discovery.schema.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

class DiscoveryTest : public ::testing::Test {
 protected:
  // Starts the availability publisher with the discovery attached.
  void Start() {
    discovery_ = std::make_unique<HomeAssistantDiscovery>(
        &s_.velm, HomeAssistantDiscovery::Options{"homeassistant", "hub/avail", "site1", "1.2.3"},
        &s_.clock);
    AvailabilityPublisher& publisher = s_.EnableAvailability("hub/avail");
    publisher.AttachDiscovery(discovery_.get());
    publisher.Start(*s_.mdb);
    Advance(0s);
  }
  // Moves the clock on and lets both publish what fell due.
  void Advance(util::Duration d) {
    s_.clock.Advance(d);
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          return s_.availability->Settled() && (discovery_ == nullptr || discovery_->Settled());
        },
        10s, "the publishers settle"));
  }
  // The retained discovery messages, in order.
  std::vector<FakeBus::Retained> Discovery() {
    std::vector<FakeBus::Retained> out;
    for (auto& r : s_.velm.RetainedPublishes()) {
      if (r.topic.starts_with("homeassistant/")) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> DiscoveryTopics() {
    std::vector<std::string> out;
    for (auto& r : Discovery()) out.push_back(r.topic);
    return out;
  }
  static std::string TopicOf(const std::string& tech, const std::string& address) {
    return "homeassistant/device/waryfox_site1_" + tech + "_" + address + "/config";
  }

  std::unique_ptr<HomeAssistantDiscovery> discovery_;  // outlives the publisher in s_
  Scenario s_;
};

TEST_F(DiscoveryTest, EachKindOfDeviceGetsOneMessageThatFollowsTheSchema) {
  struct Case {
    const char* kind;
    const char* tech;
    const char* address;
    const char* monitoring_type;
    const char* power_source;
    std::set<std::string> entities;
  };
  const std::vector<Case> cases = {
      {"mains Z-Wave", "zw", "12", "ac", "ac", {"connectivity", "problem", "last_contact"}},
      {"battery Z-Wave",
       "zw",
       "13",
       "slp",
       "battery",
       {"connectivity", "problem", "battery", "last_contact"}},
      {"smoke sensor",
       "zw",
       "14",
       "flir_climax_smoke",
       "flir",
       {"connectivity", "problem", "battery", "last_contact", "power", "tamper"}},
      {"Zigbee", "zigbee", "5", "ac", "ac", {"connectivity", "problem", "last_contact"}},
  };
  for (const Case& c : cases) {
    db::Device d = s_.Device(c.address, c.monitoring_type);
    d.Technology = c.tech;
    d.PowerSource = c.power_source;
    d.Name = std::string("The ") + c.kind;
    s_.Add(d);
  }
  Start();

  const json schema = Schema();
  // The keys the availability message holds, which the templates may read.
  const json availability = json::parse(AvailabilityPublisher::Payload({}));
  const std::regex topic_form("^homeassistant/device/[a-zA-Z0-9_-]+/config$");
  const std::regex reads(R"(value_json\.([a-z_]+))");
  ASSERT_EQ(Discovery().size(), cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string topic = TopicOf(c.tech, c.address);
    const std::string avail = std::string("hub/avail/") + c.tech + "/" + c.address;
    std::vector<FakeBus::Retained> sent;
    for (auto& r : Discovery()) {
      if (r.topic == topic) sent.push_back(r);
    }
    ASSERT_EQ(sent.size(), 1u) << topic;
    EXPECT_TRUE(std::regex_match(topic, topic_form));
    const json payload = json::parse(sent[0].payload);
    EXPECT_EQ(testsupport::SchemaProblems(schema, payload), std::vector<std::string>{})
        << payload.dump(2);

    EXPECT_EQ(payload["device"]["identifiers"],
              json::array({"waryfox_site1_" + std::string(c.tech) + "_" + c.address}));
    EXPECT_EQ(payload["device"]["name"], std::string("The ") + c.kind);
    EXPECT_EQ(payload["origin"], json({{"name", "waryfox"}, {"sw_version", "1.2.3"}}));
    EXPECT_EQ(payload["state_topic"], avail);
    EXPECT_EQ(payload["availability_topic"], "hub/avail/service");
    std::set<std::string> entities;
    std::set<std::string> unique_ids;
    for (const auto& [key, cmp] : payload["cmps"].items()) {
      entities.insert(key);
      unique_ids.insert(cmp["unique_id"].get<std::string>());
      // Every template reads a key the availability message has.
      for (const char* t : {"value_template", "json_attributes_template"}) {
        if (!cmp.contains(t)) continue;
        const std::string text = cmp[t];
        for (std::sregex_iterator m(text.begin(), text.end(), reads), end; m != end; ++m) {
          EXPECT_TRUE(availability.contains((*m)[1].str())) << key << " reads " << (*m)[1];
        }
      }
    }
    EXPECT_EQ(entities, c.entities);
    EXPECT_EQ(unique_ids.size(), entities.size());
    EXPECT_EQ(payload["cmps"]["problem"]["json_attributes_topic"], avail);
    EXPECT_EQ(payload["cmps"]["last_contact"]["entity_category"], "diagnostic");
  }
}

TEST(DiscoverySchemaTest, RefusesWhatHomeAssistantWouldNotTake) {
  const json schema = Schema();
  HomeAssistantDiscovery discovery(nullptr, {"homeassistant", "hub/avail", "s", "1"},
                                   util::Clock::System());
  const json good = json::parse(discovery.Payload({"zw", "14", "Smoke", "", true, true}));
  ASSERT_EQ(testsupport::SchemaProblems(schema, good), std::vector<std::string>{});
  // Each fault the schema must find, as a change to a good payload.
  const std::vector<std::pair<const char*, json::json_pointer>> removed = {
      {"no origin", json::json_pointer("/origin")},
      {"no device identifiers", json::json_pointer("/device/identifiers")},
      {"a component without platform", json::json_pointer("/cmps/problem/platform")},
      {"a component without unique_id", json::json_pointer("/cmps/power/unique_id")},
      {"a battery without its unit", json::json_pointer("/cmps/battery/unit_of_measurement")},
  };
  for (const auto& [fault, at] : removed) {
    json bad = good;
    bad[at.parent_pointer()].erase(at.back());
    EXPECT_NE(testsupport::SchemaProblems(schema, bad), std::vector<std::string>{}) << fault;
  }
  const std::vector<std::tuple<const char*, json::json_pointer, json>> changed = {
      {"a sensor device class on a binary sensor", json::json_pointer("/cmps/tamper/device_class"),
       "temperature"},
      {"an unknown option", json::json_pointer("/cmps/problem/json_attr_topic"), "x"},
      {"a component id outside [a-zA-Z0-9_-]", json::json_pointer("/cmps/a b"),
       good["cmps"]["power"]},
      {"a unit on a timestamp", json::json_pointer("/cmps/last_contact/unit_of_measurement"), "s"},
      {"a wildcard state topic", json::json_pointer("/state_topic"), "hub/avail/#"},
      {"an entity category of another kind",
       json::json_pointer("/cmps/last_contact/entity_category"), "system"},
  };
  for (const auto& [fault, at, value] : changed) {
    json bad = good;
    bad[at] = value;
    EXPECT_NE(testsupport::SchemaProblems(schema, bad), std::vector<std::string>{}) << fault;
  }
}

TEST(DiscoveryIdTest, OddCharactersAreMappedAndIdsStayUnique) {
  const std::regex id_form("^[a-zA-Z0-9_-]+$");
  struct Case {
    const char* site;
    const char* tech;
    const char* address;
    const char* id;  // exact, or its beginning when it ends with "*"
  };
  const std::vector<Case> cases = {
      {"site-1", "zw", "12", "waryfox_site-1_zw_12"},
      {"Hub_A", "zigbee", "5", "waryfox_Hub_A_zigbee_5"},
      {"", "zw", "7", "waryfox__zw_7"},
      {"my site", "zigbee", "00:1f.2", "waryfox_my_site_zigbee_00_1f_2_*"},
      {"s", "zw", "a/b+#", "waryfox_s_zw_a_b___*"},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    const std::string id = HomeAssistantDiscovery::ObjectId(c.site, c.tech, c.address);
    const std::string want = c.id;
    if (want.ends_with("*")) {
      EXPECT_TRUE(id.starts_with(want.substr(0, want.size() - 1))) << id;
      EXPECT_EQ(id.size(), want.size() - 1 + 8) << id;  // 8 hex digits after the "_"
    } else {
      EXPECT_EQ(id, want);
    }
    EXPECT_TRUE(std::regex_match(id, id_form)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), cases.size());
  // Addresses that map to the same text keep apart.
  EXPECT_NE(HomeAssistantDiscovery::ObjectId("s", "zw", "1.2"),
            HomeAssistantDiscovery::ObjectId("s", "zw", "1_2"));
  EXPECT_NE(HomeAssistantDiscovery::ObjectId("s", "zw", "1.2"),
            HomeAssistantDiscovery::ObjectId("s", "zw", "1:2"));
}

TEST_F(DiscoveryTest, DeletionRemovesAndHomeAssistantOnlineBringsThemBack) {
  db::Device vanished = s_.Device("12");
  vanished.DeleteDevice = true;  // gone from its adapter's list
  s_.Add(vanished);
  s_.Add(s_.Device("13"));
  s_.Add(s_.Device("14", "slp"));
  Start();
  ASSERT_EQ(Discovery().size(), 3u);
  EXPECT_EQ(s_.velm.WatchedTopics(), std::vector<std::string>{kStatus});

  EXPECT_TRUE(s_.Offer("onDeviceRemoved", s_.Find("12")));
  Advance(1s);
  ASSERT_EQ(Discovery().size(), 4u);
  EXPECT_EQ(Discovery().back().topic, TopicOf("zw", "12"));
  EXPECT_EQ(Discovery().back().payload, "");

  // Only "online" counts; the deleted device stays removed.
  ASSERT_TRUE(s_.velm.SendPlain(kStatus, "offline"));
  Advance(1s);
  EXPECT_EQ(Discovery().size(), 4u);
  ASSERT_TRUE(s_.velm.SendPlain(kStatus, "online"));
  Advance(0s);
  ASSERT_EQ(Discovery().size(), 6u);
  const std::vector<std::string> topics = DiscoveryTopics();
  const std::vector<std::string> again(topics.begin() + 4, topics.end());
  EXPECT_EQ(std::set<std::string>(again.begin(), again.end()),
            (std::set<std::string>{TopicOf("zw", "13"), TopicOf("zw", "14")}));
  for (size_t i = 4; i < 6; i++) EXPECT_FALSE(Discovery()[i].payload.empty());

  // A change the message shows goes out once; one it does not show, never.
  {
    DevicePtr hall = s_.Find("13");
    DevicePtr pinged = s_.Find("14");
    db::RecordLock lock(&s_.mdb->records_mu());
    hall->Name = "Hall";
    pinged->LastPing = s_.clock.Now();
  }
  s_.availability->NoteAll(*s_.mdb);
  Advance(1s);
  s_.availability->NoteAll(*s_.mdb);
  Advance(1s);
  ASSERT_EQ(Discovery().size(), 7u);
  EXPECT_EQ(Discovery().back().topic, TopicOf("zw", "13"));
  EXPECT_EQ(json::parse(Discovery().back().payload)["device"]["name"], "Hall");
}

TEST_F(DiscoveryTest, MessagesArePacedAtTheStartAndWhenHomeAssistantComesOnline) {
  const size_t kDevices = 2 * HomeAssistantDiscovery::kBatch + 20;
  for (size_t i = 0; i < kDevices; i++) s_.Add(s_.Device(std::to_string(100 + i)));
  Start();
  EXPECT_EQ(Discovery().size(), HomeAssistantDiscovery::kBatch);
  Advance(HomeAssistantDiscovery::kPause - 1ms);
  EXPECT_EQ(Discovery().size(), HomeAssistantDiscovery::kBatch);
  Advance(1ms);
  EXPECT_EQ(Discovery().size(), 2 * HomeAssistantDiscovery::kBatch);
  Advance(HomeAssistantDiscovery::kPause);
  EXPECT_EQ(Discovery().size(), kDevices);

  Advance(10s);
  ASSERT_TRUE(s_.velm.SendPlain(kStatus, "online"));
  Advance(0s);
  EXPECT_EQ(Discovery().size(), kDevices + HomeAssistantDiscovery::kBatch);
  Advance(HomeAssistantDiscovery::kPause);
  Advance(HomeAssistantDiscovery::kPause);
  EXPECT_EQ(Discovery().size(), 2 * kDevices);
  const std::vector<std::string> topics = DiscoveryTopics();
  EXPECT_EQ(std::set<std::string>(topics.begin(), topics.end()).size(), kDevices);
}

TEST_F(DiscoveryTest, OffSendsNothingAndWatchesNothing) {
  s_.Add(s_.Device("12"));
  s_.EnableAvailability("hub/avail").Start(*s_.mdb);
  Advance(1s);
  EXPECT_EQ(s_.velm.RetainedPublishes().size(), 1u);  // the availability message alone
  EXPECT_TRUE(Discovery().empty());
  EXPECT_TRUE(s_.velm.WatchedTopics().empty());
  EXPECT_FALSE(s_.velm.SendPlain(kStatus, "online"));
}

}  // namespace
}  // namespace waryfox::engine::testing
