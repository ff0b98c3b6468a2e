// The one list of the engine's rules. A rule is declared here once: its
// registry name, its driver and slot in that driver's order, the rules it
// cancels and its factory. Adding a rule: write its class in a file of its
// own in this folder and add its row here (docs/rules.md shows the list;
// engine_framework_test prints the table to paste there).
#include <algorithm>

#include "engine/RuleDeclaration.h"
#include "engine/rules/IsItPingTimeout.h"
#include "engine/rules/IsItTimeForBattery.h"
#include "engine/rules/IsItTimeForPing.h"
#include "engine/rules/OnBatteryReport.h"
#include "engine/rules/OnCloudBridgeSyncEvent.h"
#include "engine/rules/OnDeviceLostForWakeupInterval.h"
#include "engine/rules/OnDeviceOffline.h"
#include "engine/rules/OnDeviceOnline.h"
#include "engine/rules/OnDeviceRemoved.h"
#include "engine/rules/OnExclusionReport.h"
#include "engine/rules/OnInclusionReport.h"
#include "engine/rules/OnPingReportError.h"
#include "engine/rules/OnPingReportSuccess.h"
#include "engine/rules/OnPowerOutage.h"
#include "engine/rules/OnSmokeSensorRules.h"
#include "engine/rules/OnTemper.h"
#include "engine/rules/OnValidDeviceEvent.h"
#include "engine/rules/OnWaryFoxApiCall.h"
#include "engine/rules/RuleSteps.h"

namespace waryfox::engine {

using namespace rules;  // NOLINT(google-build-using-namespace): the list names every rule class

// Built once, on the first call, and returned by reference for the rest of the program. Slots are
// unique within a driver, 1 to 12 for the listener and 1 to 15 for the checking loop, and do not
// follow row order: isItTimeForBattery comes first here but has slot 15, while onDeviceRemoved
// near the end has slot 1. Cancellation sets refer to rules by plain strings, so the compiler does
// not notice a misspelled name. A row's name must also equal the one its class passes to the base
// constructor, because rules hand name() to CancelCancelableRules.
const std::vector<RuleDeclaration>& RuleList() {
  // Short aliases for the table below. The sets of onPingReportSuccess and onValidDeviceEvent hold
  // the same nine names in a different order, so a new lost-contact rule that any sign of life
  // should end has to be added to both.
  static constexpr Driver kListener = Driver::kListener;
  static constexpr Driver kChecking = Driver::kChecking;
  // Registration order. Columns: name, driver, slot, cancellation set, factory, code.
  // clang-format off
  static const std::vector<RuleDeclaration> list = {
      {"isItTimeForBattery", kChecking, 15, {},
       Build<IsItTimeForBattery>, "IsItTimeForBattery.cpp"},
      {"isItTimeForPing", kChecking, 4, {},
       Build<IsItTimeForPing>, "IsItTimeForPing.cpp"},
      {"onPingReportSuccess", kListener, 1,
       {"isItPingTimeout", "isItTimeForPing", "onPingReportError", "onDeviceLostForWakeupInterval",
        "onSmokeSensorLost24h", "onSmokeSensorLost3h", "onSmokeSensorLost12h",
        "onSmokeSensorLost60min", "onDeviceOffline"},
       Build<OnPingReportSuccess>, "OnPingReportSuccess.cpp"},
      {"onPingReportError", kListener, 2, {},
       Build<OnPingReportError>, "OnPingReportError.cpp"},
      {"isItPingTimeout", kChecking, 5, {},
       Build<IsItPingTimeout>, "IsItPingTimeout.cpp"},
      {"onValidDeviceEvent", kListener, 3,
       {"isItPingTimeout", "onPingReportError", "onDeviceLostForWakeupInterval",
        "onSmokeSensorLost24h", "isItTimeForPing", "onSmokeSensorLost3h", "onSmokeSensorLost12h",
        "onSmokeSensorLost60min", "onDeviceOffline"},
       Build<OnValidDeviceEvent>, "OnValidDeviceEvent.cpp"},
      {"onDeviceLostForWakeupInterval", kChecking, 6, {"onPingReportError", "isItPingTimeout"},
       Build<OnDeviceLostForWakeupInterval>, "OnDeviceLostForWakeupInterval.cpp"},
      {"onPowerOutageActiv", kListener, 4, {},
       Build<OnPowerOutageActiv>, "OnPowerOutage.h"},
      {"onPowerOutageDeactiv", kListener, 5,
       {"onPowerOutageActiv", "onSmokeSensorAcOffNow", "onSmokeSensorAcOffFor60min"},
       Build<OnPowerOutageDeactiv>, "OnPowerOutage.h"},
      {"onSmokeSensorAcOffNow", kChecking, 7, {},
       BuildSmokeSensorRule<kSmokeSensorAcOffNow>, "OnSmokeSensorRules.cpp"},
      {"onSmokeSensorAcOffFor60min", kChecking, 8, {"onSmokeSensorAcOffNow"},
       BuildSmokeSensorRule<kSmokeSensorAcOffFor60min>, "OnSmokeSensorRules.cpp"},
      {"onSmokeSensorLost60min", kChecking, 9, {},
       BuildSmokeSensorRule<kSmokeSensorLost60min>, "OnSmokeSensorRules.cpp"},
      {"onSmokeSensorLost3h", kChecking, 10, {},
       BuildSmokeSensorRule<kSmokeSensorLost3h>, "OnSmokeSensorRules.cpp"},
      {"onSmokeSensorLost12h", kChecking, 11, {},
       BuildSmokeSensorRule<kSmokeSensorLost12h>, "OnSmokeSensorRules.cpp"},
      {"onSmokeSensorLost24h", kChecking, 12, {},
       BuildSmokeSensorRule<kSmokeSensorLost24h>, "OnSmokeSensorRules.cpp"},
      {"onTemperActiv", kListener, 6, {},
       Build<OnTemperActiv>, "OnTemper.h"},
      {"onTemperDeactiv", kListener, 7,
       {"onTemperActiv", "onSmokeSensorTempered6h", "onSmokeSensorTempered12h"},
       Build<OnTemperDeactiv>, "OnTemper.h"},
      {"onSmokeSensorTempered6h", kChecking, 13, {},
       BuildSmokeSensorRule<kSmokeSensorTempered6h>, "OnSmokeSensorRules.cpp"},
      {"onSmokeSensorTempered12h", kChecking, 14, {},
       BuildSmokeSensorRule<kSmokeSensorTempered12h>, "OnSmokeSensorRules.cpp"},
      {"onWaryFoxApiCall", kListener, 8, {},
       Build<OnWaryFoxApiCall>, "OnWaryFoxApiCall.cpp"},
      {"onInclusionReport", kListener, 10, {},
       Build<OnInclusionReport>, "OnInclusionReport.cpp"},
      {"onExclusionReport", kListener, 11, {},
       Build<OnExclusionReport>, "OnExclusionReport.cpp"},
      {"onBatteryReport", kListener, 12, {"isItTimeForBattery"},
       Build<OnBatteryReport>, "OnBatteryReport.cpp"},
      {"onDeviceRemoved", kChecking, 1, {},
       Build<OnDeviceRemoved>, "OnDeviceRemoved.cpp"},
      // Applies the set of onValidDeviceEvent.
      {"onDeviceOnline", kChecking, 2, {},
       Build<OnDeviceOnline>, "OnDeviceOnline.cpp"},
      {"onDeviceOffline", kChecking, 3, {},
       Build<OnDeviceOffline>, "OnDeviceOffline.cpp"},
      {"onCloudBridgeSyncEvent", kListener, 9, {},
       Build<OnCloudBridgeSyncEvent>, "OnCloudBridgeSyncEvent.cpp"},
  };
  // clang-format on
  return list;
}

// Collects the distinct alert names, contact_lost first and then those of the smoke-sensor rows in
// the order listed. The first call must come after the rows in OnSmokeSensorRules.cpp are
// initialized: they are built at program start, and a call from another file's static initializer
// could read them too early and keep the wrong names for good. The views point at string literals,
// so they stay valid.
const std::vector<std::string_view>& AlertNames() {
  static const std::vector<std::string_view> names = [] {
    // Seeded by hand because rules outside the smoke-sensor family raise this alert too, and their
    // names are not read from rows.
    std::vector<std::string_view> out = {kContactLost};
    // Pointers avoid copying the rows with their text strings. A new smoke-sensor row has to be
    // added here as well as to the rule list, or its alert name will be absent from the result.
    for (const SmokeSensorRuleRow* row :
         {&kSmokeSensorAcOffNow, &kSmokeSensorAcOffFor60min, &kSmokeSensorLost60min,
          &kSmokeSensorLost3h, &kSmokeSensorLost12h, &kSmokeSensorLost24h, &kSmokeSensorTempered6h,
          &kSmokeSensorTempered12h}) {
      // Keeps the names unique: the Lost24h row uses contact_lost, which is already there, so
      // eight rows add seven names and the result holds eight.
      if (std::find(out.begin(), out.end(), row->alert_name) == out.end()) {
        out.push_back(row->alert_name);
      }
    }
    return out;
  }();
  return names;
}

}  // namespace waryfox::engine
