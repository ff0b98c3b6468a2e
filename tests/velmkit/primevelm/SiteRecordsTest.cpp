/*
 * Checks how JSON becomes site records and how records are written back, with no broker or client
 * involved. ParseResponse reads the outer value, then GetDevices and SiteFromResponse decode the
 * components held in its param; EncodeRecord goes the other way. Strictness differs by level: a
 * wrong type in the outer value fails the whole parse, while a malformed component just reads as
 * empty. VelmToResponse puts the checks of the message envelope in front of the same parsing.
 */
#include <gtest/gtest.h>

#include "velmkit/primevelm/Response.h"
#include "velmkit/primevelm/Site.h"

namespace waryfox::velmkit::primevelm {
namespace {

// A device answer as the hub core sends it: a Z-Wave sensor on batteries, a
// Zigbee plug, and a device of another adapter with a null battery level.
constexpr const char* kDeviceAnswer = R"({
  "errors": null,
  "cmd": "get",
  "param": {
    "device": [
      {
        "velm": {"adapter": "zwave-ad", "address": "12", "group": "ch_0"},
        "client": {"name": "Hallway smoke"},
        "functionality": "safety",
        "services": {
          "battery": {"addr": "/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0", "enabled": true,
                      "intf": ["cmd.lvl.get_report", "evt.lvl.report"], "props": {"max": 100}},
          "alarm_fire": {"intf": ["evt.alarm.report"], "props": {}}
        },
        "id": 7, "lrn": false, "model": "zw_271_4099_3", "modelAlias": "FGSD-002",
        "param": {"batteryLevel": 86, "wakeup": 21600},
        "problem": false, "room": 3, "changes": {}, "thing": null,
        "type": {"type": "sensor", "subtype": ["smoke"]}
      },
      {
        "velm": {"adapter": "zigbee", "address": "31", "group": ""},
        "client": {"name": "Plug", "openStateType": "open"},
        "functionality": null, "services": {}, "id": 9, "lrn": true,
        "model": "zb_ikea_plug", "modelAlias": "", "param": {"power": "on"},
        "problem": true, "room": null, "changes": null, "thing": 4, "type": {}
      },
      {
        "velm": {"adapter": "vinculum", "address": "2"},
        "id": 11, "model": "virtual_meter", "param": {"batteryLevel": null}
      }
    ]
  },
  "requestId": 1634045236,
  "success": true,
  "id": null
})";

// The three devices differ on purpose: the first has most members filled, the second has many
// nulls, and the third leaves most keys out. Together they show what a value, a null and a missing
// key each turn into.
TEST(SiteRecordsTest, DeviceAnswerDecodesEveryField) {
  auto r = ParseResponse(kDeviceAnswer);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->Cmd, "get");
  EXPECT_TRUE(r->Success);
  // "RequestID" is read whatever the letter case.
  EXPECT_EQ(r->RequestID, Json(1634045236));
  EXPECT_TRUE(r->Errors.is_null());

  auto devices = r->GetDevices();
  ASSERT_EQ(devices.size(), 3u);
  const Device& smoke = devices[0];
  EXPECT_EQ(smoke.Velm.Adapter, "zwave-ad");
  EXPECT_EQ(smoke.Velm.Address, "12");
  EXPECT_EQ(smoke.Velm.Group, "ch_0");
  EXPECT_EQ(smoke.Client.Name, "Hallway smoke");
  // The key is missing from this client object, and an optional member then has no value instead
  // of an empty string.
  EXPECT_FALSE(smoke.Client.OpenStateType.has_value());
  EXPECT_EQ(smoke.Functionality, "safety");
  // The JSON key is "services" while the member is Service; the map is keyed by service name.
  ASSERT_EQ(smoke.Service.count("battery"), 1u);
  EXPECT_TRUE(smoke.Service.at("battery").Enabled);
  EXPECT_EQ(smoke.Service.at("battery").Intf,
            (std::vector<std::string>{"cmd.lvl.get_report", "evt.lvl.report"}));
  EXPECT_EQ(smoke.Service.at("battery").Props.at("max"), Json(100));
  // This service has no "enabled" key, and a missing boolean reads as false.
  EXPECT_FALSE(smoke.Service.at("alarm_fire").Enabled);
  EXPECT_EQ(smoke.ID, 7);
  EXPECT_EQ(smoke.Model, "zw_271_4099_3");
  EXPECT_EQ(smoke.ModelAlias, "FGSD-002");
  EXPECT_EQ(smoke.Param.at("batteryLevel"), Json(86));
  EXPECT_EQ(smoke.Room, 3);
  // ThingID is read from the key "thing", which is null here and 4 in the next device.
  EXPECT_FALSE(smoke.ThingID.has_value());
  EXPECT_EQ(smoke.Type.at("subtype"), Json::parse(R"(["smoke"])"));

  const Device& plug = devices[1];
  EXPECT_EQ(plug.Velm.Adapter, "zigbee");
  EXPECT_EQ(plug.Client.OpenStateType, "open");
  // For an optional member, null has the same result as a missing key: no value.
  EXPECT_FALSE(plug.Functionality.has_value());
  EXPECT_TRUE(plug.Lrn);
  EXPECT_TRUE(plug.Problem);
  EXPECT_FALSE(plug.Room.has_value());
  EXPECT_EQ(plug.ThingID, 4);
  // A null map reads as an empty map and is not an error.
  EXPECT_TRUE(plug.Changes.empty());
  EXPECT_EQ(plug.Param.count("batteryLevel"), 0u);

  // A null value still leaves the key present.
  EXPECT_EQ(devices[2].Param.count("batteryLevel"), 1u);
  // Group is a plain string, so a missing key cannot be told from the explicit "" of the plug
  // above.
  EXPECT_EQ(devices[2].Velm.Group, "");
}

TEST(SiteRecordsTest, ComponentsAreEmptyWhenMissingOrMalformedButResponseStillReads) {
  struct Case {
    const char* name;
    const char* value;
    size_t devices;
  };
  // Rows with a wrong type inside the device component still parse, because that component is
  // decoded later, by GetDevices, which answers with an empty list. The last row also shows that
  // "success" may be missing.
  const Case cases[] = {
      {"no device component", R"({"cmd":"get","param":{"room":[]},"success":true})", 0},
      {"no param at all", R"({"cmd":"get","success":true})", 0},
      {"device component null", R"({"param":{"device":null},"success":true})", 0},
      {"success false keeps the list",
       R"({"param":{"device":[{"id":1,"velm":{"adapter":"zwave-ad","address":"5"}}]},"success":false,"errors":["busy"]})",
       1},
      {"device id as text", R"({"param":{"device":[{"id":"7"}]},"success":true})", 0},
      {"device list as object", R"({"param":{"device":{"id":7}},"success":true})", 0},
      {"param map of a device is a list", R"({"param":{"device":[{"id":7,"param":[1]}]}})", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseResponse(c.value);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
    EXPECT_EQ(r->GetDevices().size(), c.devices) << c.name;
  }
}

TEST(SiteRecordsTest, MalformedResponseValueIsAnError) {
  // These faults sit in the outer value itself, or the text is no complete JSON object, so there
  // is nothing to fall back on and the parse fails.
  const char* cases[] = {
      R"({"cmd":"get","success":"yes"})",  // boolean as text
      R"({"cmd":7})",                      // text as number
      R"({"param":["device"]})",           // component map as list
      R"([{"cmd":"get"}])",                // not an object
      R"("get")",                          //
      R"({"cmd":"get",)",                  // cut short
      R"()",                               // nothing
  };
  for (const char* value : cases) {
    auto r = ParseResponse(value);
    EXPECT_FALSE(r.ok()) << value;
    if (!r.ok()) {
      // Callers pass this text on, so a failure has to say something.
      EXPECT_FALSE(r.status().message().empty());
    }
  }
}

TEST(SiteRecordsTest, IntegersAreStrict) {
  struct Case {
    const char* id;
    bool ok;
    int64_t want;
  };
  // The largest int64_t is accepted and the number one above it is rejected instead of wrapping.
  // 1e2 and 2.0 are whole numbers in value but written in floating-point form, and that is enough
  // to refuse them. Null is accepted and leaves 0.
  const Case cases[] = {
      {"-3", true, -3},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"1.5", false, 0},
      {"1e2", false, 0},
      {"2.0", false, 0},
      {"true", false, 0},
      {"null", true, 0},
  };
  for (const auto& c : cases) {
    // The text is put in without quotes, so "true" and "null" arrive as JSON literals and not as
    // strings.
    auto d = ParseRecord<Device>(std::string(R"({"id":)") + c.id + "}");
    EXPECT_EQ(d.ok(), c.ok) << c.id;
    if (d.ok()) {
      EXPECT_EQ(d->ID, c.want) << c.id;
    }
  }
}

TEST(SiteRecordsTest, SiteFromResponseGathersAllComponents) {
  constexpr const char* kSiteAnswer = R"({
    "cmd": "get", "success": true, "requestId": null,
    "param": {
      "device": [{"id": 1, "model": "m1"}],
      "thing": [{"id": 2, "addr": "zw:12", "name": "Smoke", "devices": [1, 3], "props": {"a": "b"}, "room": 5}],
      "room": [{"alias": "Kitchen", "id": 5, "param": {"heating": {"desired": 21.5, "target": 20, "thermostat": true, "actuator": false, "power": "eco"}, "sensors": ["temp"], "lighting": null}, "client": {}, "type": null, "area": 2, "outside": false}],
      "area": [{"id": 2, "name": "Ground floor", "type": "floor", "props": {"hNumber": "1a", "transNr": "77"}}],
      "house": {"learning": null, "mode": "home", "time": "2021-11-03T14:05:06.12+01:00"},
      "shortcut": [{"id": 3, "client": {"name": "Night"}, "action": {"device": {"12": {"state": "off"}}, "room": {}}}],
      "mode": [{"id": "away", "action": {"device": {"7": {"armed": true}}, "room": null}}],
      "timer": [{"Action": {"Type": "shortcut", "Shortcut": 3, "Mode": "", "Action": {"device": {}}}, "client": {"name": "t"}, "enabled": true, "time": {"cron": "0 7 * * *"}, "id": 8}],
      "service": {"fireAlarm": {"enabled": true, "alarm": false}},
      "hub": {"mode": {"current": "home", "prev": "away"}}
    }
  })";
  // The answer holds ten components, from device to hub. The checks below follow nine of them into
  // the site and expect the tenth, hub, to be left behind.
  auto r = ParseResponse(kSiteAnswer);
  ASSERT_TRUE(r.ok()) << r.status().message();
  Site site = SiteFromResponse(*r);
  ASSERT_EQ(site.Device.size(), 1u);
  EXPECT_EQ(site.Device[0].Model, "m1");
  ASSERT_EQ(site.Thing.size(), 1u);
  // Device ids keep their order from the list, and an id need not belong to a device in the same
  // answer: 3 has none here.
  EXPECT_EQ(site.Thing[0].Devices, (std::vector<int64_t>{1, 3}));
  ASSERT_EQ(site.Room.size(), 1u);
  EXPECT_DOUBLE_EQ(site.Room[0].Param.Heating.Desired, 21.5);
  EXPECT_EQ(site.Room[0].Param.Heating.Power, "eco");
  EXPECT_EQ(site.Room[0].Area, 2);
  ASSERT_EQ(site.Area.size(), 1u);
  EXPECT_EQ(site.Area[0].Props.TransNr, "77");
  EXPECT_EQ(site.House.Mode, "home");
  // The time is written back as it came, with its two fraction digits and its +01:00 offset, so it
  // is neither padded to three digits nor moved to UTC.
  EXPECT_EQ(site.House.Time.FormatRFC3339Milli(), "2021-11-03T14:05:06.12+01:00");
  ASSERT_EQ(site.Shortcut.size(), 1u);
  // The two action maps differ in key type: a shortcut's device key "12" is converted to the
  // integer 12, while a mode's device key stays the text "7".
  EXPECT_EQ(site.Shortcut[0].Action.Device.at(12).at("state"), Json("off"));
  ASSERT_EQ(site.Mode.size(), 1u);
  EXPECT_EQ(site.Mode[0].Action.Device.at("7").at("armed"), Json(true));
  ASSERT_EQ(site.Timer.size(), 1u);
  // The timer's action is written with capitalised keys in the answer, unlike its neighbours
  // "client" and "enabled", and is read all the same.
  EXPECT_EQ(site.Timer[0].Action.Shortcut, 3);
  EXPECT_EQ(site.Timer[0].Time.at("cron"), Json("0 7 * * *"));
  EXPECT_EQ(site.Service.FireAlarm.at("enabled"), Json(true));
  // Not taken from the response.
  EXPECT_EQ(site.ID, 0);
  // The answer does carry a hub with current mode "home", so the empty string shows that
  // SiteFromResponse passes it over.
  EXPECT_EQ(site.Hub.Mode.Current, "");
  EXPECT_FALSE(site.Problem);
}

TEST(SiteRecordsTest, BadComponentsLeaveOnlyThemselvesEmpty) {
  auto r = ParseResponse(R"({"param":{
      "house": {"time": "yesterday", "mode": "home"},
      "shortcut": [{"id": 1, "action": {"device": {"twelve": {}}}}],
      "thing": [{"id": 2}]}})");
  ASSERT_TRUE(r.ok());
  Site site = SiteFromResponse(*r);
  // The mode in the answer is valid, but the unreadable time makes the whole house fall back to
  // its defaults; no half-read record is kept.
  EXPECT_EQ(site.House.Mode, "");
  // A shortcut's device keys have to be integers. "twelve" is not one, and the list ends up empty.
  EXPECT_TRUE(site.Shortcut.empty());
  // Shows that the two failures above do not spread: this component comes later in the same param
  // and is still read, although its one entry has nothing but an id.
  ASSERT_EQ(site.Thing.size(), 1u);
}

TEST(SiteRecordsTest, WrittenFormsLeaveOutEmptyMembers) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Component stays unset here and is written as null, whereas the unset requestId and id are left
  // out. The hub core relies on that explicit null being in the request.
  Request device_request;
  device_request.Cmd = "get";
  device_request.Param.Components = {"device"};
  // The opposite case: the component and both ids are set and get written, while the empty
  // component list drops out of param.
  Request full;
  full.Cmd = "get";
  full.Component = "device";
  full.Param.ID = 4;
  full.RequestID = 17;
  full.ID = "x";
  // Even an untouched site writes its service with an empty fireAlarm object; its other members
  // disappear.
  Site empty_site;
  Site site;
  site.ID = 3;
  // Inserted as b, then a, but expected as a, then b: the map is written in key order, which keeps
  // the text stable.
  site.Service.FireAlarm["b"] = 1;
  site.Service.FireAlarm["a"] = 2;
  // Empty devices and props are left out, yet the empty addr and the zero room are written, so a
  // default value alone does not decide whether a member is dropped.
  site.Thing.push_back(
      Thing{.ID = 1, .Addr = "", .Name = "t", .Devices = {}, .Props = {}, .Room = 0});
  primevelm::Client client;
  // Keeps the default Enabled, which is false and left out when written, while the empty props
  // still appears as {}.
  primevelm::Service service;
  service.Intf = {"evt.lvl.report"};
  const Case cases[] = {
      {"device request", EncodeRecord(device_request).dump(),
       R"({"cmd":"get","component":null,"param":{"components":["device"]}})"},
      {"full request", EncodeRecord(full).dump(),
       R"({"cmd":"get","component":"device","param":{"id":4},"requestId":17,"id":"x"})"},
      {"empty site", EncodeRecord(empty_site).dump(), R"({"service":{"fireAlarm":{}}})"},
      {"site", EncodeRecord(site).dump(),
       R"({"id":3,"thing":[{"id":1,"addr":"","name":"t","room":0}],"service":{"fireAlarm":{"a":2,"b":1}}})"},
      {"client", EncodeRecord(client).dump(), "{}"},
      {"service", EncodeRecord(service).dump(), R"({"intf":["evt.lvl.report"],"props":{}})"},
  };
  // Compares exact text, so a changed member order fails here just as a missing member does.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SiteRecordsTest, VelmToResponseChecksTypeAndValue) {
  struct Case {
    const char* name;
    std::string payload;
    const char* error;  // nullptr: success
    size_t devices;
  };
  // val goes in as raw JSON, which lets a row pair a declared val_t with a value of a different
  // kind.
  auto envelope = [](const char* type, const char* val_t, const std::string& val) {
    return std::string(R"({"type":")") + type + R"(","serv":"nexus","val_t":")" + val_t +
           R"(","val":)" + val +
           R"(,"tags":null,"props":null,"ver":"1","corid":"4f7c2a3e-9b1d-4c55-8e21-0a6b7d3f9e10",)"
           R"("ctime":"2021-11-03T14:05:06.12+01:00","uid":"0d8e5b6a-1f2c-4e3d-9a7b-5c6d7e8f9a0b"})";
  };
  // The last two rows fail from opposite sides: one declares an object but carries a list, the
  // other carries a readable object but declares "str_map". Both the declaration and the value
  // have to fit. As with the client, success false is no error by itself.
  const Case cases[] = {
      {"device answer", envelope("evt.pd7.response", "object", kDeviceAnswer), nullptr, 3},
      {"failed answer with devices",
       envelope("evt.pd7.response", "object",
                R"({"errors":"partial","param":{"device":[{"id":1}]},"success":false})"),
       nullptr, 1},
      {"other type", envelope("evt.pd7.notify", "object", kDeviceAnswer), "wrong velm msg type", 0},
      {"value not an object", envelope("evt.pd7.response", "object", "[1,2]"), "", 0},
      {"value not declared an object", envelope("evt.pd7.response", "str_map", R"({"cmd":"get"})"),
       "", 0},
  };
  for (const auto& c : cases) {
    auto [msg, read_status] = NewMessageFromBytes(c.payload);
    // The type is checked in addition to the value: the "other type" row carries the very answer
    // that gives three devices in the first row.
    auto r = VelmToResponse(msg);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
      EXPECT_EQ(r->GetDevices().size(), c.devices) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // An empty expected text means the wording is open, but the message must still not be empty.
      if (*c.error != 0) {
        EXPECT_EQ(r.status().message(), c.error) << c.name;
      } else {
        EXPECT_FALSE(r.status().message().empty()) << c.name;
      }
    }
  }
}

// A device that is written, read and written again has to give the same text. The first written
// form is the reference, not the received JSON, because writing leaves out empty members and so
// need not match what came in.
TEST(SiteRecordsTest, DeviceSurvivesWriteAndRead) {
  auto first = ParseResponse(kDeviceAnswer);
  ASSERT_TRUE(first.ok());
  for (const Device& d : first->GetDevices()) {
    std::string written = EncodeRecord(d).dump();
    auto again = ParseRecord<Device>(written);
    // Reading back is strict, so this also shows that EncodeRecord writes nothing that ParseRecord
    // would refuse, for a full device as well as for one with most members at their defaults.
    ASSERT_TRUE(again.ok()) << written;
    EXPECT_EQ(EncodeRecord(*again).dump(), written);
  }
}

}  // namespace
}  // namespace waryfox::velmkit::primevelm
