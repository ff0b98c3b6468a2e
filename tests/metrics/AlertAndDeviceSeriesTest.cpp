// The series of the open alerts and of the devices in a scrape: they come
// and go with the alerts and the census, keep their opening time across a
// census, escape their label values, and the per-device ones are there only
// when asked for; every scrape passes promtool.
#include <gtest/gtest.h>

#include "metrics/ServiceMetrics.h"
#include "tests/metrics/PromtoolCheck.h"

namespace waryfox::metrics {
namespace {

constexpr const char* kAcOff =
    "{alert=\"smoke_sensor_ac_off\",technology=\"zw\",address=\"32\",rule="
    "\"onSmokeSensorAcOffNow\"}";
constexpr const char* kLost =
    "{alert=\"contact_lost\",technology=\"zigbee\",address=\"7\",rule=\"isItPingTimeout\"}";

struct Scraped {
  explicit Scraped(bool per_device = false) {
    ServiceVocabulary v;
    v.alert_names = {"contact_lost", "smoke_sensor_ac_off"};
    v.per_device = per_device;
    m = std::move(ServiceMetrics::Create(&registry, v).value());
  }
  // The scrape, checked by promtool where it is installed.
  std::string Scrape() {
    std::string text = registry.Render();
    if (testsupport::HavePromtool()) {
      EXPECT_EQ(testsupport::PromtoolProblems(text), "") << text;
    }
    return text;
  }
  bool Has(const std::string& line) {
    return registry.Render().find(line + "\n") != std::string::npos;
  }
  bool HasFamily(const std::string& name) {
    return registry.Render().find("\n" + name + "{") != std::string::npos;
  }

  Registry registry;
  std::unique_ptr<ServiceMetrics> m;
};

TEST(AlertSeriesTest, ASeriesLivesExactlyWhileItsAlertIsOpen) {
  Scraped s;
  EXPECT_FALSE(s.HasFamily("waryfox_alert_open"));
  s.m->alert_series->Opened({"id1", "smoke_sensor_ac_off", "zw", "32", "onSmokeSensorAcOffNow"},
                            1767225600.5);
  s.m->alert_series->Opened({"id2", "contact_lost", "zigbee", "7", "isItPingTimeout"}, 1767225700);
  EXPECT_TRUE(s.Has(std::string("waryfox_alert_open") + kAcOff + " 1"));
  EXPECT_TRUE(
      s.Has(std::string("waryfox_alert_opened_timestamp_seconds") + kAcOff + " 1767225600.5"));
  EXPECT_TRUE(s.Has(std::string("waryfox_alert_open") + kLost + " 1"));

  s.m->alert_series->Closed("id1");
  s.m->alert_series->Closed("unknown");  // nothing
  std::string text = s.Scrape();
  EXPECT_EQ(text.find("smoke_sensor_ac_off\",technology"), std::string::npos) << text;
  EXPECT_NE(
      text.find(std::string("waryfox_alert_opened_timestamp_seconds") + kLost + " 1767225700\n"),
      std::string::npos);
  // The count families stay.
  EXPECT_NE(text.find("waryfox_open_alerts{name=\"contact_lost\"} 0\n"), std::string::npos);
}

// The census's view wins: an alert it holds that was not seen opening (one
// loaded from the store) has its series without a time, one it no longer
// holds (its device deleted) is gone, one seen opening keeps its time.
TEST(AlertSeriesTest, TheCensusBringsInLoadedAlertsAndDropsVanishedOnes) {
  Scraped s;
  s.m->alert_series->Opened({"id2", "contact_lost", "zigbee", "7", "isItPingTimeout"}, 1767225700);
  s.m->alert_series->Opened({"gone", "contact_lost", "zw", "9", "isItPingTimeout"}, 1767225800);
  s.m->alert_series->Reconcile(
      {{"id2", "contact_lost", "zigbee", "7", "isItPingTimeout"},
       {"id1", "smoke_sensor_ac_off", "zw", "32", "onSmokeSensorAcOffNow"}});
  EXPECT_EQ(s.m->alert_series->size(), 2u);
  std::string text = s.Scrape();
  EXPECT_NE(text.find(std::string("waryfox_alert_open") + kAcOff + " 1\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string("waryfox_alert_opened_timestamp_seconds") + kAcOff),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(std::string("waryfox_alert_opened_timestamp_seconds") + kLost + " 1767225700\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("address=\"9\""), std::string::npos) << text;
  s.m->alert_series->Reconcile({});
  EXPECT_FALSE(s.HasFamily("waryfox_alert_open"));
}

// Two open alerts under the same labels (two openings by one rule) make one
// series, with the earlier opening; label values are escaped.
TEST(AlertSeriesTest, SameLabelsMakeOneSeriesAndValuesAreEscaped) {
  Scraped s;
  s.m->alert_series->Opened({"b", "contact_lost", "zigbee", "7", "isItPingTimeout"}, 200);
  s.m->alert_series->Opened({"a", "contact_lost", "zigbee", "7", "isItPingTimeout"}, 300);
  s.m->alert_series->Opened({"c", "contact_lost", "zw", "a\"b\\c\nd", "isItPingTimeout"}, 100);
  std::string text = s.Scrape();
  EXPECT_NE(text.find(std::string("waryfox_alert_opened_timestamp_seconds") + kLost + " 200\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(" 300\n"), std::string::npos) << text;
  size_t first = text.find(std::string("waryfox_alert_open") + kLost);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(std::string("waryfox_alert_open") + kLost, first + 1), std::string::npos);
  EXPECT_NE(text.find("address=\"a\\\"b\\\\c\\nd\""), std::string::npos) << text;
}

TEST(DeviceSeriesTest, OnlyWhenAskedForWithEveryStatusAndContact) {
  Scraped off;
  EXPECT_EQ(off.m->device_series, nullptr);
  EXPECT_EQ(off.Scrape().find("waryfox_device_"), std::string::npos);

  Scraped on(/*per_device=*/true);
  ASSERT_NE(on.m->device_series, nullptr);
  on.m->device_series->Replace({
      {"zw", "2", "ac", DeviceSeries::UpOf("online"), 1767225600.25},
      {"zw", "3", "slp", DeviceSeries::UpOf("sleep"), std::nullopt},  // never in contact
      {"zigbee", "x\"y", "flir", DeviceSeries::UpOf("offline"), 1700000000},
      {"zw", "4", "ac", DeviceSeries::UpOf(""), 1767225000},  // not classified yet
      {"zw", "2", "ac", DeviceSeries::UpOf("offline"), 1},    // listed twice: once shown
  });
  std::string text = on.Scrape();
  for (const char* line : {
           "waryfox_device_up{technology=\"zw\",address=\"2\",monitoring=\"ac\"} 1\n",
           "waryfox_device_up{technology=\"zw\",address=\"3\",monitoring=\"slp\"} 0.5\n",
           "waryfox_device_up{technology=\"zigbee\",address=\"x\\\"y\",monitoring=\"flir\"} 0\n",
           "waryfox_device_last_contact_timestamp_seconds{technology=\"zw\",address=\"2\","
           "monitoring=\"ac\"} 1767225600.25\n",
           "waryfox_device_last_contact_timestamp_seconds{technology=\"zw\",address=\"4\","
           "monitoring=\"ac\"} 1767225000\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << text;
  }
  EXPECT_EQ(text.find("waryfox_device_up{technology=\"zw\",address=\"4\""), std::string::npos);
  EXPECT_EQ(text.find("address=\"3\",monitoring=\"slp\"} 0.5\nwaryfox_device_last"),
            std::string::npos);
  EXPECT_EQ(
      text.find("waryfox_device_last_contact_timestamp_seconds{technology=\"zw\",address=\"3\""),
      std::string::npos);
  EXPECT_EQ(text.find("address=\"2\",monitoring=\"ac\"} 0\n"), std::string::npos) << text;
  // The next census replaces the devices whole.
  on.m->device_series->Replace({});
  EXPECT_FALSE(on.HasFamily("waryfox_device_up"));
}

}  // namespace
}  // namespace waryfox::metrics
