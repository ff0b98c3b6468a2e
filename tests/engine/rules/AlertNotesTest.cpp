// The notes the rules hand to an AlertNotifier (the Alertmanager poster's
// input): one per opening and per closing, naming the alert and its device,
// as the store sees them: an alert it keeps open is noted even when its bus
// event could not be sent.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Drivers.h"
#include "client/AlertNotifier.h"

namespace waryfox::engine::testing {
namespace {

using std::chrono::minutes;

class NoteRecorder : public client::AlertNotifier {
 public:
  void Opened(const client::AlertNote& n) override { lines.push_back(Line("open", n)); }
  void Closed(const client::AlertNote& n) override { lines.push_back(Line("closed", n)); }
  std::vector<std::string> lines;

 private:
  static std::string Line(const char* what, const client::AlertNote& n) {
    return std::string(what) + " " + n.name + " " + n.technology + "/" + n.address + " [" + n.text +
           "] " + n.at.InUTC().FormatRFC3339();
  }
};

MessagePtr MainsAlarm(const std::string& event) {
  return Scenario::Event(DeviceTopic("alarm_power", "12_0"), "evt.alarm.report", "alarm_power",
                         "str_map", {{"event", event}, {"status", "activ"}});
}

TEST(AlertNotesTest, OpeningAndClosingAreNotedWithTheirTimes) {
  Scenario s;
  NoteRecorder notes;
  s.NotifyAlertsTo(&notes);
  s.Add(s.Device("12", "ac_climax_smoke"));
  const std::string opened = s.clock.Now().InUTC().FormatRFC3339();
  Dispatch(s, MainsAlarm("ac_off"));
  Pass(s);
  s.clock.Advance(minutes(5));
  const std::string closed = s.clock.Now().InUTC().FormatRFC3339();
  Dispatch(s, MainsAlarm("ac_on"));
  EXPECT_EQ(notes.lines,
            (std::vector<std::string>{
                "open smoke_sensor_ac_off zw/12 [The smoke sensor has power outage] " + opened,
                "closed smoke_sensor_ac_off zw/12 [] " + closed}));
}

TEST(AlertNotesTest, AnAlertTheStoreKeepsIsNotedEvenWhenItsBusEventFails) {
  Scenario s;
  NoteRecorder notes;
  s.NotifyAlertsTo(&notes);
  auto dev = s.Add(s.Device("12", "ac_climax_smoke"));
  s.velm.FailPublishes(-1);
  Dispatch(s, MainsAlarm("ac_off"));
  Pass(s);
  s.velm.FailPublishes(0);
  ASSERT_TRUE(dev->ActiveRules->IsRuleActive("onSmokeSensorAcOffNow"));
  ASSERT_EQ(notes.lines.size(), 1u);
  EXPECT_TRUE(notes.lines[0].starts_with("open smoke_sensor_ac_off zw/12 ")) << notes.lines[0];
}

}  // namespace
}  // namespace waryfox::engine::testing
