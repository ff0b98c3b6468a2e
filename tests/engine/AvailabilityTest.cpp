// The per-device availability messages on a fake clock and the recording
// bus: every device once the publisher starts, a new message when a rule or
// an action changes what it shows (and none when it changes something
// else), at most one a second per device with the latest state winning, a
// sign of life alone at most once in ten minutes, every device again
// (paced) after a new connection to the broker, an empty retained payload
// for a deleted device (and for one the broker still holds a message of
// from before), and nothing at all when off.
#include "engine/AvailabilityPublisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/actions/MarkAction.h"
#include "rules/Drivers.h"
#include "tests/support/Eventually.h"

namespace waryfox::engine::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::Eventually;
using testsupport::FakeBus;

constexpr const char* kZwEvents = "pt:j1/mt:evt/rt:ad/rn:zw/ad:1";

// The retained messages published on `topic`, in order.
std::vector<FakeBus::Retained> On(Scenario& s, const std::string& topic) {
  std::vector<FakeBus::Retained> out;
  for (auto& r : s.velm.RetainedPublishes()) {
    if (r.topic == topic) out.push_back(r);
  }
  return out;
}

// The last message on `topic` as JSON ("" when none; a cleared topic's
// empty payload stays "").
json Last(Scenario& s, const std::string& topic) {
  auto all = On(s, topic);
  if (all.empty() || all.back().payload.empty()) return "";
  return json::parse(all.back().payload);
}

// Moves the clock on and lets the publisher send what fell due.
void Advance(Scenario& s, util::Duration d) {
  s.clock.Advance(d);
  ASSERT_TRUE(Eventually([&] { return s.availability->Settled(); }, 10s, "the publisher settles"));
}

class AvailabilityTest : public ::testing::Test {
 protected:
  // Starts the publisher on the database as it is and waits for the first
  // message of each of `devices`.
  void Start(size_t devices) {
    s_.EnableAvailability("hub/avail").Start(*s_.mdb);
    ASSERT_TRUE(Eventually([&] { return s_.velm.RetainedPublishes().size() == devices; }, 10s,
                           "every device published"));
  }
  template <typename Action>
  void Mark(const DevicePtr& d) {
    db::RecordLock lock(&s_.mdb->records_mu());
    Action(s_.deps()).ExecuteOn(*d);
  }
  // The device's last contact as the record holds it.
  util::Time Contact(const std::string& address) {
    DevicePtr d = s_.Find(address);
    db::RecordLock lock(&s_.mdb->records_mu());
    return d->LastContact;
  }
  // The Z-Wave adapter reports a mains-powered node included.
  bool Include(const std::string& address) {
    return s_.Deliver(
        "onInclusionReport",
        Scenario::Event(kZwEvents, "evt.thing.inclusion_report", "zwave-ad", "object",
                        {{"address", address}, {"comm_tech", "zw"}, {"power_source", "ac"}}));
  }

  Scenario s_;
};

TEST_F(AvailabilityTest, EveryDeviceAtTheStartThenWhatTheRulesChange) {
  s_.settings.MaxPingRetries = 0;
  db::Device mains = s_.Device("12", "ac");
  mains.LastPing = util::Time();  // due for a ping at the first pass
  s_.Add(mains);
  db::Device sleeper = s_.Device("13", "slp");
  sleeper.PowerSource = "battery";
  sleeper.Status = sleeper.PreviousStatus = "sleep";
  sleeper.BatteryLevel = 87;
  s_.Add(sleeper);
  // No level reported yet, and a status the adapter left empty.
  db::Device zigbee = s_.Device("5", "slp");
  zigbee.Technology = "zigbee";
  zigbee.PowerSource = "battery";
  zigbee.BatteryLevel = 0;
  zigbee.LastBatteryRequest = util::Time();
  zigbee.Status = zigbee.PreviousStatus = "";
  s_.Add(zigbee);
  Start(3);

  const std::string now = util::ToTimeString(s_.clock.Now());
  EXPECT_EQ(On(s_, "hub/avail/zw/12").at(0).payload,
            R"({"alerts":[],"battery":null,"last_contact":")" + now +
                R"(","monitoring_type":"ac","state":"online"})");
  EXPECT_EQ(Last(s_, "hub/avail/zw/13"),
            json::parse(R"({"alerts":[],"battery":87,"last_contact":")" + now +
                        R"(","monitoring_type":"slp","state":"sleep"})"));
  EXPECT_EQ(Last(s_, "hub/avail/zigbee/5"),
            json::parse(R"({"alerts":[],"battery":null,"last_contact":")" + now +
                        R"(","monitoring_type":"slp","state":"offline"})"));

  // A ping goes out (nothing shown changes), it fails: offline, an alert.
  Advance(s_, 1s);
  EXPECT_TRUE(Pass(s_).errors.empty());
  Advance(s_, 1s);
  EXPECT_EQ(On(s_, "hub/avail/zw/12").size(), 1u);
  EXPECT_TRUE(Dispatch(s_, PingReport("12", "FAILED")).errors.empty());
  Advance(s_, 0s);
  ASSERT_EQ(On(s_, "hub/avail/zw/12").size(), 2u);
  json offline = Last(s_, "hub/avail/zw/12");
  EXPECT_EQ(offline["state"], "offline");
  EXPECT_EQ(offline["alerts"], json::array({"contact_lost"}));

  // A sign of life: online, the alert closed, a new contact.
  Advance(s_, 1s);
  EXPECT_TRUE(Dispatch(s_, SignOfLife("12")).errors.empty());
  EXPECT_EQ(s_.Find("12")->Status, "online");
  Advance(s_, 0s);
  json online = Last(s_, "hub/avail/zw/12");
  EXPECT_EQ(online["state"], "online");
  EXPECT_EQ(online["alerts"], json::array());
  EXPECT_EQ(online["last_contact"], util::ToTimeString(s_.clock.Now()));

  // A battery level, through the action the battery rule uses.
  Advance(s_, 1s);
  auto zigbee_dev = s_.Find("5", "zigbee");
  {
    db::RecordLock lock(&s_.mdb->records_mu());
    actions::MarkBatteryReportResponse(s_.deps()).ExecuteOn(*zigbee_dev, 40);
  }
  Advance(s_, 0s);
  EXPECT_EQ(Last(s_, "hub/avail/zigbee/5")["battery"], 40);
  EXPECT_EQ(s_.velm.RetainedPublishes().size(), 6u);
}

TEST(AvailabilityViewTest, BatteryIsANumberOnlyWhenKnown) {
  struct Case {
    const char* power_source;
    int64_t level;
    bool asked;  // a level was asked for
    json want;
  };
  const Case cases[] = {
      {"battery", 87, false, 87},
      {"flir", 55, false, 55},
      // The loaders' starting level, before any report.
      {"battery", 0, false, nullptr},
      {"battery", 0, true, 0},
      {"ac", 0, true, nullptr},
      {"dc", 70, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.power_source) + " " + std::to_string(c.level));
    db::Device d;
    d.PowerSource = c.power_source;
    d.BatteryLevel = c.level;
    if (c.asked) d.LastBatteryRequest = util::Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0, true);
    auto view = AvailabilityPublisher::ViewOf(d);
    EXPECT_EQ(json::parse(AvailabilityPublisher::Payload(view))["battery"], c.want);
  }
}

TEST_F(AvailabilityTest, FlappingDeviceGetsOneMessageASecondAndTheLastStateWins) {
  auto dev = s_.Add(s_.Device("12", "ac"));
  Start(1);
  // Nineteen changes over 1.9 s, offline and online in turn, offline last.
  for (int i = 0; i < 19; i++) {
    if (i % 2 == 0) {
      Mark<actions::MarkDeviceOffline>(dev);
    } else {
      Mark<actions::MarkDeviceOnline>(dev);
    }
    Advance(s_, 100ms);
  }
  Advance(s_, 1s);
  Advance(s_, 1s);
  // The start, then offline at 1 s; the flips after it end offline again,
  // so what is left would move only last_contact, which waits.
  auto sent = On(s_, "hub/avail/zw/12");
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 1; i < sent.size(); i++) {
    EXPECT_GE(sent[i].at - sent[i - 1].at, AvailabilityPublisher::kMinInterval) << i;
  }
  EXPECT_EQ(Last(s_, "hub/avail/zw/12")["state"], "offline");

  // Offline and back to online within the second: the broker already holds
  // "online", nothing more goes out.
  Mark<actions::MarkDeviceOnline>(dev);
  Advance(s_, 1s);
  ASSERT_EQ(On(s_, "hub/avail/zw/12").size(), 3u);
  Mark<actions::MarkDeviceOffline>(dev);
  {
    db::RecordLock lock(&s_.mdb->records_mu());
    dev->Status = "online";  // as the record stood
    s_.availability->Note(*dev);
  }
  Advance(s_, 1s);
  EXPECT_EQ(On(s_, "hub/avail/zw/12").size(), 3u);
}

TEST_F(AvailabilityTest, SignsOfLifeMoveLastContactOnceInTenMinutes) {
  s_.Add(s_.Device("12", "ac"));
  Start(1);
  // A sign of life every 10 s for half an hour.
  const util::Duration half_hour = 30min;
  for (util::Duration t{}; t < half_hour; t += 10s) {
    ASSERT_TRUE(Dispatch(s_, SignOfLife("12")).errors.empty());
    Advance(s_, 10s);
  }
  auto sent = On(s_, "hub/avail/zw/12");
  ASSERT_EQ(sent.size(), 4u);  // the start, then at 10, 20 and 30 minutes
  for (size_t i = 1; i < sent.size(); i++) {
    EXPECT_GE(sent[i].at - sent[i - 1].at, AvailabilityPublisher::kContactInterval) << i;
    EXPECT_LT(sent[i].at - sent[i - 1].at, AvailabilityPublisher::kContactInterval + 10s) << i;
  }
  EXPECT_EQ(Last(s_, "hub/avail/zw/12")["last_contact"], util::ToTimeString(Contact("12")));

  // Any other change goes out at once, with the latest contact.
  Advance(s_, 10s);
  ASSERT_TRUE(Dispatch(s_, SignOfLife("12")).errors.empty());
  Mark<actions::MarkDeviceOffline>(s_.Find("12"));
  Advance(s_, 0s);
  ASSERT_EQ(On(s_, "hub/avail/zw/12").size(), 5u);
  EXPECT_EQ(Last(s_, "hub/avail/zw/12")["state"], "offline");
  EXPECT_EQ(Last(s_, "hub/avail/zw/12")["last_contact"], util::ToTimeString(s_.clock.Now()));

  // A contact waiting at the stop goes out at once (the last message is
  // more than a second old), without the clock's help.
  Advance(s_, 10s);
  ASSERT_TRUE(Dispatch(s_, SignOfLife("12")).errors.empty());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    s_.availability->Stop();
    stopped = true;
  });
  const bool at_once = Eventually([&] { return stopped.load(); }, 10s, "the stop");
  if (!at_once) s_.clock.Advance(AvailabilityPublisher::kContactInterval);  // frees it
  stopper.join();
  EXPECT_TRUE(at_once);
  ASSERT_EQ(On(s_, "hub/avail/zw/12").size(), 6u);
  EXPECT_EQ(Last(s_, "hub/avail/zw/12")["last_contact"], util::ToTimeString(Contact("12")));
}

// A broker restarted without persistence gets every device back, a batch at
// a time, while a change made meanwhile goes out at once.
TEST_F(AvailabilityTest, EveryDeviceAgainAfterANewConnectionPacedBehindChanges) {
  constexpr size_t kDevices = 120;
  static_assert(kDevices > 2 * AvailabilityPublisher::kRefreshBatch);
  for (size_t i = 0; i < kDevices; i++) s_.Add(s_.Device(std::to_string(100 + i), "ac"));
  Start(kDevices);
  ASSERT_EQ(s_.velm.HeldRetainedTopics().size(), kDevices);

  s_.velm.Reconnect();
  ASSERT_TRUE(s_.velm.HeldRetainedTopics().empty());
  Mark<actions::MarkDeviceOffline>(s_.Find("150"));
  // The new connection is seen within a second; the change goes out with
  // the first batch and is not sent twice.
  Advance(s_, AvailabilityPublisher::kConnectionCheck);
  EXPECT_EQ(s_.velm.HeldRetainedTopics().size(), AvailabilityPublisher::kRefreshBatch + 1);
  EXPECT_EQ(Last(s_, "hub/avail/zw/150")["state"], "offline");
  Advance(s_, AvailabilityPublisher::kRefreshPause - 1ms);
  EXPECT_EQ(s_.velm.HeldRetainedTopics().size(), AvailabilityPublisher::kRefreshBatch + 1);
  Advance(s_, 1ms);
  EXPECT_EQ(s_.velm.HeldRetainedTopics().size(), 2 * AvailabilityPublisher::kRefreshBatch + 1);
  Advance(s_, AvailabilityPublisher::kRefreshPause);
  EXPECT_EQ(s_.velm.HeldRetainedTopics().size(), kDevices);
  Advance(s_, 5s);
  EXPECT_EQ(s_.velm.RetainedPublishes().size(), 2 * kDevices);
  for (size_t i = 0; i < kDevices; i++) {
    const std::string address = std::to_string(100 + i);
    EXPECT_EQ(Last(s_, "hub/avail/zw/" + address)["state"], address == "150" ? "offline" : "online")
        << address;
  }
}

TEST_F(AvailabilityTest, DeletedDevicesAreClearedAndInclusionsPublished) {
  db::Device vanished = s_.Device("12");
  vanished.DeleteDevice = true;  // gone from its adapter's list
  s_.Add(vanished);
  s_.Add(s_.Device("13"));
  Start(2);

  EXPECT_TRUE(s_.Offer("onDeviceRemoved", s_.Find("12")));
  EXPECT_TRUE(
      s_.Deliver("onExclusionReport", Scenario::Event(kZwEvents, "evt.thing.exclusion_report",
                                                      "zwave-ad", "object", {{"address", "13"}})));
  ASSERT_TRUE(s_.last_status().ok()) << s_.last_status().message();
  EXPECT_TRUE(Include("40"));
  Advance(s_, 1s);
  ASSERT_EQ(On(s_, "hub/avail/zw/12").size(), 2u);
  EXPECT_EQ(On(s_, "hub/avail/zw/12").back().payload, "");
  ASSERT_EQ(On(s_, "hub/avail/zw/13").size(), 2u);
  EXPECT_EQ(On(s_, "hub/avail/zw/13").back().payload, "");
  EXPECT_EQ(Last(s_, "hub/avail/zw/40")["state"], "online");

  // A device that comes back within the second waits for it.
  EXPECT_TRUE(Include("13"));
  Advance(s_, 0s);
  EXPECT_EQ(On(s_, "hub/avail/zw/13").size(), 2u);
  Advance(s_, 1s);
  ASSERT_EQ(On(s_, "hub/avail/zw/13").size(), 3u);
  EXPECT_EQ(Last(s_, "hub/avail/zw/13")["state"], "online");
}

TEST_F(AvailabilityTest, MessagesLeftForDevicesThatNoLongerExistAreCleared) {
  // What the broker kept from before: a device deleted while the service
  // was down, one whose clearing never went out, a device that still
  // exists, the service's own topic and another service's.
  for (const char* topic : {"hub/avail/zw/99", "hub/avail/zigbee/7", "hub/avail/zw/12",
                            "hub/avail/service", "other/avail/zw/98"}) {
    s_.velm.HoldRetained(topic, "{}");
  }
  s_.Add(s_.Device("12"));
  s_.EnableAvailability("hub/avail").Start(*s_.mdb);
  for (int step = 0; step < 3; ++step) Advance(s_, 10ms);  // the clears are paced
  EXPECT_EQ(
      s_.velm.HeldRetainedTopics(),
      (std::vector<std::string>{"hub/avail/service", "hub/avail/zw/12", "other/avail/zw/98"}));
  EXPECT_EQ(Last(s_, "hub/avail/zw/12")["state"], "online");
  for (const char* topic : {"hub/avail/zw/99", "hub/avail/zigbee/7"}) {
    ASSERT_EQ(On(s_, topic).size(), 1u) << topic;
    EXPECT_EQ(On(s_, topic)[0].payload, "") << topic;
  }
  // Cleared once: the next changes go on as before.
  Advance(s_, 5s);
  EXPECT_EQ(s_.velm.RetainedPublishes().size(), 3u);
}

// More stale messages than one reading hands over (a broker's queue): all
// are cleared in one start, at most 100 a second, while a device's change
// goes out at once; only device topics of a known technology and an
// accepted address are touched.
TEST_F(AvailabilityTest, StaleMessagesAreAllClearedPacedAndConfined) {
  constexpr int kStale = 250;
  for (int i = 0; i < kStale; ++i) {
    s_.velm.HoldRetained("hub/avail/zw/" + std::to_string(1000 + i), "{}");
  }
  const std::vector<std::string> foreign = {"hub/avail/hue/5", "hub/avail/zigbee/a b",
                                            "hub/avail/node-red/flow"};
  for (const std::string& topic : foreign) s_.velm.HoldRetained(topic, "{}");
  s_.velm.LimitRetainedReading(40);
  auto dev = s_.Add(s_.Device("12"));
  s_.EnableAvailability("hub/avail").Start(*s_.mdb);
  auto clears = [&] {
    size_t n = 0;
    for (const auto& p : s_.velm.RetainedPublishes()) n += p.payload.empty() ? 1 : 0;
    return n;
  };
  // One second in steps of the pace.
  for (int step = 0; step < 100; ++step) Advance(s_, 10ms);
  EXPECT_GE(clears(), 90u);
  EXPECT_LE(clears(), 101u);
  const size_t before = On(s_, "hub/avail/zw/12").size();
  Mark<actions::MarkDeviceOffline>(dev);
  Advance(s_, 10ms);
  ASSERT_EQ(On(s_, "hub/avail/zw/12").size(), before + 1) << "the device waited for the clears";
  for (int step = 0; step < 250; ++step) Advance(s_, 10ms);
  EXPECT_EQ(clears(), static_cast<size_t>(kStale));
  std::vector<std::string> held = foreign;
  held.push_back("hub/avail/zw/12");
  std::sort(held.begin(), held.end());
  EXPECT_EQ(s_.velm.HeldRetainedTopics(), held);
}

TEST_F(AvailabilityTest, StopSendsWhatIsStillDueThenNothingMore) {
  auto dev = s_.Add(s_.Device("12"));
  Start(1);
  Mark<actions::MarkDeviceOffline>(dev);
  // Stop waits out the interval on the clock; move it from here.
  std::thread stopper([&] { s_.availability->Stop(); });
  ASSERT_TRUE(Eventually([&] { return s_.clock.Waiters() > 0; }, 10s, "the wait for the interval"));
  s_.clock.Advance(1s);
  stopper.join();
  ASSERT_EQ(On(s_, "hub/avail/zw/12").size(), 2u);
  EXPECT_EQ(Last(s_, "hub/avail/zw/12")["state"], "offline");
  Mark<actions::MarkDeviceOnline>(dev);
  s_.clock.Advance(2s);
  EXPECT_EQ(On(s_, "hub/avail/zw/12").size(), 2u);
}

TEST(AvailabilityOffTest, NothingRetainedIsPublished) {
  Scenario s;
  s.settings.MaxPingRetries = 0;
  db::Device d = s.Device("12", "ac");
  d.LastPing = util::Time();
  s.Add(d);
  db::Device vanished = s.Device("13");
  vanished.DeleteDevice = true;
  s.Add(vanished);
  s.clock.Advance(1s);
  EXPECT_TRUE(Pass(s).errors.empty());
  EXPECT_TRUE(Dispatch(s, PingReport("12", "FAILED")).errors.empty());
  EXPECT_EQ(s.velm.Alerts().size(), 1u);  // the rules did their work
  EXPECT_EQ(s.mdb->Size(), 1u);
  EXPECT_TRUE(s.velm.RetainedPublishes().empty());
}

}  // namespace
}  // namespace waryfox::engine::testing
