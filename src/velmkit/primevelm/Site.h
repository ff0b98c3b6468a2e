// Site: the hub core's site model as it travels in its "get" answers:
// devices, things, rooms, areas, the house, the hub, shortcuts, modes, timers
// and services. These are plain records read with DecodeRecord and written
// with EncodeRecord (JsonCodec.h); each lists its JSON members, in order, in
// Fields(). They are grouped here because they only make sense together.
//
// The hub core's Device is a different record from the monitoring
// database's db::Device; NexusClient converts one into the other.
//
// Thread-safety: plain value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmkit/primevelm/JsonCodec.h"

namespace waryfox::velmkit::primevelm {

// How the device is reached on the bus.
struct Velm {
  static constexpr const char* kJsonName = "Velm";
  std::string Adapter;
  std::string Address;
  std::string Group;

  // The visitor gets each member by reference, so this one list can serve decoding as well as
  // encoding; a member with no call here is neither read nor written.
  template <class V>
  void Fields(V& v) {
    v("adapter", Adapter);
    v("address", Address);
    v("group", Group);
  }
};

// What the user interface shows.
struct Client {
  static constexpr const char* kJsonName = "Client";
  std::optional<std::string> Name;
  std::optional<std::string> OpenStateType;

  template <class V>
  void Fields(V& v) {
    v("name", Name, Omit::kEmpty);
    v("openStateType", OpenStateType, Omit::kEmpty);
  }
};

// One service of a hub-core device.
struct Service {
  static constexpr const char* kJsonName = "Service";
  std::string Addr;
  bool Enabled = false;
  std::vector<std::string> Intf;
  AnyMap Props;

  template <class V>
  void Fields(V& v) {
    v("addr", Addr, Omit::kEmpty);
    v("enabled", Enabled, Omit::kEmpty);
    v("intf", Intf);
    v("props", Props);
  }
};

// A device as the hub core knows it.
struct Device {
  static constexpr const char* kJsonName = "Device";
  // The type is written with its namespace because the member has the same name: inside the
  // struct, plain Velm would otherwise stand for two things, which C++ does not allow. Client and
  // Service below need it for the same reason.
  primevelm::Velm Velm;
  primevelm::Client Client;
  std::optional<std::string> Functionality;
  // Keyed by text, so two services cannot share a key, and a walk over the map runs in key order
  // rather than in the order of the JSON.
  std::map<std::string, primevelm::Service> Service;
  int64_t ID = 0;
  bool Lrn = false;
  std::string Model;
  std::string ModelAlias;
  AnyMap Param;
  bool Problem = false;
  // Optional, so a device with no room stays distinct from one whose room is 0. Thing::Room is a
  // plain number and cannot tell the two apart.
  std::optional<int64_t> Room;
  AnyMap Changes;
  std::optional<int64_t> ThingID;
  AnyMap Type;

  template <class V>
  void Fields(V& v) {
    v("velm", Velm);
    v("client", Client);
    v("functionality", Functionality);
    // The JSON name is the plural "services" although the member is Service; likewise ThingID
    // travels as "thing". Renaming a member leaves the JSON as it is; changing the quoted name
    // does not.
    v("services", Service);
    v("id", ID);
    v("lrn", Lrn);
    v("model", Model);
    v("modelAlias", ModelAlias);
    v("param", Param);
    v("problem", Problem);
    v("room", Room);
    v("changes", Changes);
    v("thing", ThingID);
    v("type", Type);
  }
};

struct Thing {
  static constexpr const char* kJsonName = "Thing";
  int64_t ID = 0;
  std::string Addr;
  std::string Name;
  std::vector<int64_t> Devices;
  std::map<std::string, std::string> Props;
  int64_t Room = 0;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("addr", Addr);
    v("name", Name);
    v("devices", Devices, Omit::kEmpty);
    v("props", Props, Omit::kEmpty);
    v("room", Room);
  }
};

struct RoomHeating {
  static constexpr const char* kJsonName = "RoomHeating";
  double Desired = 0;
  double Target = 0;
  bool Thermostat = false;
  bool Actuator = false;
  std::string Power;

  template <class V>
  void Fields(V& v) {
    v("desired", Desired);
    v("target", Target);
    v("thermostat", Thermostat);
    v("actuator", Actuator);
    v("power", Power);
  }
};

struct RoomParams {
  static constexpr const char* kJsonName = "RoomParams";
  RoomHeating Heating;
  // Held as raw Json, as are Security, Shading and Triggers: their inner layout is not spelt out
  // here, so code that uses them must check the shape itself.
  Json Lighting;
  Json Security;
  std::vector<std::string> Sensors;
  Json Shading;
  Json Triggers;

  template <class V>
  void Fields(V& v) {
    v("heating", Heating);
    v("lighting", Lighting);
    v("security", Security);
    v("sensors", Sensors);
    v("shading", Shading);
    v("triggers", Triggers);
  }
};

struct Room {
  static constexpr const char* kJsonName = "Room";
  std::string Alias;
  int64_t ID = 0;
  RoomParams Param;
  primevelm::Client Client;
  std::optional<std::string> Type;
  std::optional<int64_t> Area;
  bool Outside = false;

  template <class V>
  void Fields(V& v) {
    v("alias", Alias);
    v("id", ID);
    v("param", Param);
    v("client", Client);
    v("type", Type);
    v("area", Area);
    v("outside", Outside);
  }
};

struct AreaProps {
  static constexpr const char* kJsonName = "AreaProps";
  std::string HNumber;
  std::string TransNr;

  template <class V>
  void Fields(V& v) {
    v("hNumber", HNumber);
    v("transNr", TransNr);
  }
};

struct Area {
  static constexpr const char* kJsonName = "Area";
  int64_t ID = 0;
  std::string Name;
  std::string Type;
  AreaProps Props;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("name", Name);
    v("type", Type);
    v("props", Props);
  }
};

struct House {
  static constexpr const char* kJsonName = "House";
  Json Learning;
  std::string Mode;
  // A util::Time, whereas Timer::Time further down is an open AnyMap; the two share the JSON name
  // "time" but not its form.
  util::Time Time;

  template <class V>
  void Fields(V& v) {
    v("learning", Learning);
    v("mode", Mode);
    v("time", Time);
  }
};

struct HubMode {
  static constexpr const char* kJsonName = "HubMode";
  std::string Current;
  std::string Prev;

  template <class V>
  void Fields(V& v) {
    v("current", Current);
    v("prev", Prev);
  }
};

struct Hub {
  static constexpr const char* kJsonName = "Hub";
  // The mode sits one level down: Current "b" and Prev "a" travel as {"mode": {"current": "b",
  // "prev": "a"}}.
  HubMode Mode;

  template <class V>
  void Fields(V& v) {
    v("mode", Mode);
  }
};

struct ShortcutAction {
  static constexpr const char* kJsonName = "ShortcutAction";
  // JSON object names are text, so these integer keys have to be converted on the way in and out:
  // the entry "12" becomes key 12. ModeAction below uses AnyMap for the same two names and puts no
  // such demand on its keys.
  std::map<int64_t, AnyMap> Device;
  std::map<int64_t, AnyMap> Room;

  template <class V>
  void Fields(V& v) {
    v("device", Device);
    v("room", Room);
  }
};

struct Shortcut {
  static constexpr const char* kJsonName = "Shortcut";
  int64_t ID = 0;
  primevelm::Client Client;
  ShortcutAction Action;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("client", Client);
    v("action", Action);
  }
};

struct ModeAction {
  static constexpr const char* kJsonName = "ModeAction";
  AnyMap Device;
  AnyMap Room;

  template <class V>
  void Fields(V& v) {
    v("device", Device);
    v("room", Room);
  }
};

struct Mode {
  static constexpr const char* kJsonName = "Mode";
  std::string ID;
  ModeAction Action;

  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("action", Action);
  }
};

struct TimerAction {
  static constexpr const char* kJsonName = "TimerAction";
  std::string Type;
  // A number like Shortcut::ID, while Mode is text like Mode::ID. 0 is also the starting value, so
  // an explicit 0 cannot be told from a shortcut that was never set.
  int64_t Shortcut = 0;
  std::string Mode;
  ShortcutAction Action;

  template <class V>
  void Fields(V& v) {
    // These four names start with a capital, unlike nearly all others in this header. JSON names
    // are case-sensitive, so bringing them into line would change what is written.
    v("Type", Type);
    v("Shortcut", Shortcut);
    v("Mode", Mode);
    v("Action", Action);
  }
};

struct Timer {
  static constexpr const char* kJsonName = "Timer";
  TimerAction Action;
  primevelm::Client Client;
  bool Enabled = false;
  AnyMap Time;
  int64_t ID = 0;

  template <class V>
  void Fields(V& v) {
    // "Action" is capitalised here but lower-case in Shortcut and Mode; the other names of this
    // record are lower-case.
    v("Action", Action);
    v("client", Client);
    v("enabled", Enabled);
    v("time", Time);
    v("id", ID);
  }
};

struct NexServices {
  static constexpr const char* kJsonName = "NexServices";
  AnyMap FireAlarm;

  template <class V>
  void Fields(V& v) {
    v("fireAlarm", FireAlarm);
  }
};

// The whole site.
struct Site {
  static constexpr const char* kJsonName = "Site";
  int64_t ID = 0;
  // The vectors keep the order and any repeats they are filled with; finding a record by its ID
  // means searching, since nothing here indexes them.
  std::vector<primevelm::Device> Device;
  std::vector<primevelm::Thing> Thing;
  std::vector<primevelm::Room> Room;
  primevelm::House House;
  primevelm::Hub Hub;
  std::vector<primevelm::Area> Area;
  std::vector<primevelm::Shortcut> Shortcut;
  NexServices Service;
  std::vector<primevelm::Mode> Mode;
  std::vector<primevelm::Timer> Timer;
  bool Problem = false;

  template <class V>
  void Fields(V& v) {
    v("id", ID, Omit::kEmpty);
    v("device", Device, Omit::kEmpty);
    v("thing", Thing, Omit::kEmpty);
    v("room", Room, Omit::kEmpty);
    v("house", House, Omit::kEmpty);
    v("hub", Hub, Omit::kEmpty);
    v("area", Area, Omit::kEmpty);
    v("shortcut", Shortcut, Omit::kEmpty);
    // The one call of the twelve without Omit::kEmpty, so an empty service record is treated
    // differently from an empty room list.
    v("service", Service);
    v("mode", Mode, Omit::kEmpty);
    v("timer", Timer, Omit::kEmpty);
    v("problem", Problem, Omit::kEmpty);
  }
};

}  // namespace waryfox::velmkit::primevelm
