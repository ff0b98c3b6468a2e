#include "db/DeviceCodec.h"

#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gob/Decoder.h"
#include "gob/Encoder.h"

namespace waryfox::db {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", c);
  return out;
}

// Splits a record into its messages (count prefix included).
std::vector<std::string> Messages(const std::string& record) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < record.size()) {
    uint8_t b = static_cast<uint8_t>(record[pos]);
    size_t n = b, head = 1;
    if (b >= 128) {
      head = 1 + (256 - b);
      n = 0;
      for (size_t i = 1; i < head; i++) n = (n << 8) | static_cast<uint8_t>(record[pos + i]);
    }
    out.push_back(record.substr(pos, head + n));
    pos += head + n;
  }
  return out;
}

Device ExampleDevice() {
  Device d;
  d.ID = 1;
  d.Technology = "zw";
  d.Address = "5";
  d.PowerSource = "ac";
  d.WakeupInterval = -1;
  d.PreviousStatus = "online";
  d.Status = "online";
  d.MonOpStatus = "nop";
  d.MonitoringType = "ac";
  d.LastContact = util::Time::FromCivil(2021, 1, 1, 0, 0, 0, 0, 0, true);
  d.ActiveRules = NewActiveRules();
  d.IsDirty = true;
  return d;
}

TEST(DeviceCodecTest, ExampleRecordIsByteExact) {
  auto rec = EncodeDevice(ExampleDevice());
  ASSERT_TRUE(rec.ok()) << rec.status().message();
  auto msgs = Messages(*rec);
  ASSERT_EQ(msgs.size(), 10u);
  EXPECT_EQ(Hex(msgs[9]),
            "42 ff 82 01 02 04 02 7a 77 01 01 35 02 02 61 63 02 01 01 06 6f 6e 6c 69 6e 65 01 06 "
            "6f 6e 6c 69 6e 65 01 03 6e 6f 70 01 02 61 63 02 0f 01 00 00 00 0e d7 80 5d 00 00 00 "
            "00 00 ff ff 0e 01 00 00 05 01 00");
  EXPECT_EQ(Hex(msgs[1]), "10 ff 83 05 01 01 04 54 69 6d 65 01 ff 84 00 00 00");
  EXPECT_EQ(Hex(msgs[0].substr(3, 18)), "ff 81 03 01 01 06 44 65 76 69 63 65 01 ff 82 00 01 25");
  EXPECT_GT(rec->size() - msgs[9].size(), 900u);  // the definitions take close to a kilobyte
}

TEST(DeviceCodecTest, DefinitionsComeInTheFixedOrderWithTheirIds) {
  auto rec = EncodeDevice(Device{});
  ASSERT_TRUE(rec.ok());
  auto msgs = Messages(*rec);
  ASSERT_EQ(msgs.size(), 10u);
  // The type id follows the count: -t for a definition, t for the value.
  const char* want[] = {"ff 81", "ff 83", "ff 85", "ff 8d", "ff 87",
                        "ff 8b", "ff 89", "ff 8f", "ff 91", "ff 82"};
  for (size_t i = 0; i < 10; i++) {
    size_t head =
        static_cast<uint8_t>(msgs[i][0]) < 128 ? 1 : 1 + (256 - static_cast<uint8_t>(msgs[i][0]));
    EXPECT_EQ(Hex(msgs[i].substr(head, 2)), want[i]) << "message " << i + 1;
  }
  // An all-zero record without ActiveRules or maps is an empty structure.
  EXPECT_EQ(Hex(msgs[9]), "03 ff 82 00");
  // The unnamed active-rule structure (68) and the alert structure (69) are
  // exactly these definitions.
  EXPECT_EQ(Hex(msgs[4]),
            "27 ff 87 03 01 02 ff 88 00 01 02 01 04 4e 61 6d 65 01 0c 00 01 0c 41 63 74 69 76 65 "
            "41 6c 65 72 74 73 01 ff 8c 00 00 00");
  EXPECT_EQ(Hex(msgs[6]),
            "29 ff 89 03 01 01 0b 41 63 74 69 76 65 41 6c 65 72 74 01 ff 8a 00 01 02 01 02 49 44 "
            "01 0c 00 01 04 4e 61 6d 65 01 0c 00 00 00");
}

TEST(DeviceCodecTest, PresenceRulesOfReferencesMapsAndLists) {
  struct Case {
    const char* name;
    void (*change)(Device&);
    const char* value_hex;  // the value message
  } cases[] = {
      {"absent ActiveRules and maps are left out", [](Device&) {}, "03 ff 82 00"},
      {"present ActiveRules with no map: only its terminator",
       [](Device& d) { d.ActiveRules = ActiveRules{}; }, "05 ff 82 1e 00 00"},
      {"existing empty maps are written with count 0",
       [](Device& d) {
         d.NumParams.emplace();
         d.StrParams.emplace();
       },
       "07 ff 82 24 00 01 00 00"},
      {"zero numbers and texts inside maps are written",
       [](Device& d) {
         d.NumParams = std::map<std::string, int64_t>{{"", 0}};
       },
       "07 ff 82 24 01 00 00 00"},
      {"an empty alert list is left out like an absent one",
       [](Device& d) {
         d.ActiveRules = NewActiveRules();
         d.ActiveRules->AddActiveRule("r");
       },
       "0d ff 82 1e 01 01 01 72 01 01 72 00 00 00"},
      {"the zero time in a fixed zone is not the zero time",
       [](Device& d) { d.LastPing = util::Time::FromUnix(util::Time::kZeroUnix, 0, 0, false); },
       "14 ff 82 14 0f 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    Device d;
    c.change(d);
    auto rec = EncodeDevice(d);
    ASSERT_TRUE(rec.ok()) << c.name;
    EXPECT_EQ(Hex(Messages(*rec).back()), c.value_hex) << c.name;
    auto back = DecodeDevice(*rec);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.status().message();
    Device want = d;
    if (want.ActiveRules && want.ActiveRules->Rules) {
      for (auto& [k, r] : *want.ActiveRules->Rules) {
        if (r.ActiveAlerts && r.ActiveAlerts->empty()) r.ActiveAlerts.reset();
      }
    }
    EXPECT_TRUE(*back == want) << c.name;
  }
}

// A record written by another version: fields under other ids and in
// another order, unknown fields of every kind, known fields missing.
TEST(DeviceCodecTest, DecodesByFieldNameAndSkipsUnknownFields) {
  using gob::WireType;
  gob::Encoder e;
  e.Define(100, WireType::Struct("Device", 100,
                                 {{"Extra", 101},
                                  {"Address", gob::kStringId},
                                  {"LastPing", 102},
                                  {"Weights", 103},
                                  {"ID", gob::kIntId},
                                  {"ActiveRules", 104},
                                  {"Any", gob::kInterfaceId},
                                  {"Note", gob::kStringId}}));
  e.Define(101, WireType::Struct("Extra", 101, {{"A", gob::kIntId}, {"B", 105}}));
  e.Define(105, WireType::List("[]float", 105, gob::kFloatId));
  e.Define(102, WireType::Opaque("Time", 102));
  e.Define(103, WireType::Map("m", 103, gob::kIntId, gob::kStringId));
  e.Define(104, WireType::Struct("ActiveRules", 104, {{"Count", gob::kIntId}, {"Rules", 106}}));
  e.Define(106, WireType::Map("m2", 106, gob::kStringId, 107));
  e.Define(107, WireType::Struct("", 107, {{"ActiveAlerts", 108}, {"Name", gob::kStringId}}));
  e.Define(108, WireType::List("l", 108, 109));
  e.Define(109, WireType::Struct("ActiveAlert", 109,
                                 {{"Name", gob::kStringId}, {"ID", gob::kStringId}}));
  e.BeginValue(100);
  e.BeginStruct();
  e.Field(0), e.BeginStruct(), e.Field(0), e.Int(3), e.Field(1), e.Uint(2), e.Float(1), e.Float(2),
      e.EndStruct();
  e.Field(1), e.String("12");
  e.Field(2);
  ASSERT_TRUE(e.Time(util::Time::FromCivil(2020, 5, 6, 7, 8, 9, 10, 19800, false)).ok());
  e.Field(3), e.Uint(1), e.Int(4), e.String("w");
  e.Field(4), e.Int(42);
  e.Field(5), e.BeginStruct(), e.Field(0), e.Int(9), e.Field(1), e.Uint(1),
      e.String("isItPingTimeout");
  e.BeginStruct(), e.Field(0), e.Uint(1), e.BeginStruct(), e.Field(0), e.String("contact_lost"),
      e.Field(1), e.String("id-1"), e.EndStruct();
  e.Field(1), e.String("isItPingTimeout"), e.EndStruct();
  e.EndStruct();
  e.Field(6), e.String("int"), e.Int(gob::kIntId), e.BeginCounted(), e.Uint(0), e.Int(5),
      e.EndCounted();
  e.Field(7), e.String("note");
  e.EndStruct();
  e.EndValue();

  auto d = DecodeDevice(e.Take());
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->ID, 42);
  EXPECT_EQ(d->Address, "12");
  EXPECT_EQ(d->LastPing.FormatRFC3339Nano(), "2020-05-06T07:08:09.00000001+05:30");
  ASSERT_TRUE(d->ActiveRules && d->ActiveRules->Rules);
  const auto* rule = d->ActiveRules->GetActiveRule("isItPingTimeout");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->Name, "isItPingTimeout");
  ASSERT_TRUE(rule->ActiveAlerts);
  EXPECT_EQ(*rule->ActiveAlerts, (std::vector<ActiveAlert>{{"id-1", "contact_lost"}}));
  // Everything the stream does not carry stays zero.
  Device want;
  want.ID = 42;
  want.Address = "12";
  want.LastPing = d->LastPing;
  want.ActiveRules = d->ActiveRules;
  EXPECT_TRUE(*d == want);
}

TEST(DeviceCodecTest, RecordsThatDoNotFitTheDeviceAreErrors) {
  using gob::WireType;
  auto record = [](int64_t type, auto write) {
    gob::Encoder e;
    e.Define(65,
             WireType::Struct("Device", 65, {{"ID", type}, {"LastPing", type}, {"Name", type}}));
    e.Define(66, WireType::Opaque("Time", 66));
    e.BeginValue(65);
    e.BeginStruct();
    write(e);
    e.EndStruct();
    e.EndValue();
    return e.Take();
  };
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"ID beyond 32 bits",
       record(gob::kIntId, [](gob::Encoder& e) { e.Field(0), e.Int(1LL << 31); }),
       "field ID: 2147483648 out of range"},
      {"ID as a text", record(gob::kStringId, [](gob::Encoder& e) { e.Field(0), e.String("1"); }),
       "field ID: string where integer expected"},
      {"Name as a number", record(gob::kIntId, [](gob::Encoder& e) { e.Field(2), e.Int(1); }),
       "field Name: int where string expected"},
      {"time of 14 bytes",
       record(66, [](gob::Encoder& e) { e.Field(1), e.String(std::string(14, '\1')); }),
       "field LastPing: time: binary form of version 1 has 14 bytes"},
      {"time of version 3",
       record(66, [](gob::Encoder& e) { e.Field(1), e.String(std::string(15, '\3')); }),
       "unsupported binary version 3"},
      {"not a structure",
       [] {
         gob::Encoder e;
         e.BeginValue(gob::kIntId), e.Uint(0), e.Int(1), e.EndValue();
         return e.Take();
       }(),
       "decode record: a int value, not a record"},
      {"truncated", EncodeDevice(Device{}).value().substr(0, 500), "decode record: "},
  };
  for (const auto& c : cases) {
    auto d = DecodeDevice(c.data);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_NE(d.status().message().find(c.want), std::string::npos)
        << c.name << ": " << d.status().message();
  }
}

// Random records: every field set or left zero at random, texts with any
// bytes, times in all kinds of zones, maps and lists absent, empty or full.
class RandomDevice {
 public:
  explicit RandomDevice(uint32_t seed) : rng_(seed) {}

  Device Next() {
    Device d;
    d.ID = Maybe() ? Int32() : 0;
    for (std::string* s : {&d.Name, &d.DeviceType, &d.NexDeviceID, &d.Technology, &d.Address,
                           &d.Description, &d.PowerSource, &d.ProductHash, &d.PreviousStatus,
                           &d.Status, &d.MonOpStatus, &d.MonitoringType}) {
      *s = Maybe() ? Text() : "";
    }
    d.WakeupInterval = Maybe() ? Int32() : 0;
    d.TimeSinceLastContact = Maybe() ? Int64() : 0;
    d.BatteryLevel = Maybe() ? Int64() : 0;
    d.PingAttempt = Maybe() ? Int32() : 0;
    d.BatteryReportAttempt = Maybe() ? Int32() : 0;
    d.HealthIndex = Maybe() ? Int32() : 0;
    for (util::Time* t :
         {&d.LastContact, &d.LastWakeup, &d.LastFailure, &d.LastRecovery, &d.LastPing,
          &d.LastPingResponse, &d.LastBatteryRequest, &d.LastBatteryResponse, &d.LastNotify,
          &d.LastTemperActive, &d.LastPowerOutage}) {
      *t = Maybe() ? Time() : util::Time();
    }
    for (bool* b : {&d.IsCoverRemoved, &d.HavePowerOutage, &d.DeleteDevice, &d.IsDirty})
      *b = Maybe();
    if (Maybe()) {
      d.ActiveRules.emplace();
      if (Maybe()) {
        auto& rules = d.ActiveRules->Rules.emplace();
        for (int i = Below(4); i > 0; i--) {
          ActiveRule r;
          r.Name = Maybe() ? Text() : "";
          if (Maybe()) {
            auto& alerts = r.ActiveAlerts.emplace();
            for (int j = Below(4) + 1; j > 0; j--)
              alerts.push_back({Text(), Maybe() ? Text() : ""});
          }
          rules[Text()] = std::move(r);
        }
      }
    }
    if (Maybe()) {
      auto& m = d.NumParams.emplace();
      for (int i = Below(4); i > 0; i--) m[Text()] = Maybe() ? Int64() : 0;
    }
    if (Maybe()) {
      auto& m = d.StrParams.emplace();
      for (int i = Below(4); i > 0; i--) m[Text()] = Maybe() ? Text() : "";
    }
    return d;
  }

 private:
  bool Maybe() { return Below(2) == 0; }
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  int32_t Int32() { return static_cast<int32_t>(Int64()); }
  int64_t Int64() {
    // Small values and extremes as well as any 64-bit pattern.
    switch (Below(4)) {
      case 0:
        return Below(300) - 150;
      case 1:
        return Maybe() ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
      default:
        return static_cast<int64_t>(rng_() | (static_cast<uint64_t>(rng_()) << 32));
    }
  }
  std::string Text() {
    static const std::string_view pieces[] = {"a",  "zw",      ":",    " ",      "å",
                                              "漢", {"\0", 1}, "\xff", "online", "x"};
    std::string s;
    for (int i = Below(6); i > 0; i--) s += pieces[Below(10)];
    if (Below(20) == 0) s.append(static_cast<size_t>(Below(400)), 'q');
    return s;
  }
  util::Time Time() {
    int64_t unix =
        std::uniform_int_distribution<int64_t>(util::Time::kZeroUnix, 253402300799)(rng_);
    int32_t nsec = Maybe() ? 0 : std::uniform_int_distribution<int32_t>(0, 999999999)(rng_);
    int32_t offset = 0;
    switch (Below(4)) {
      case 0:
        return util::Time::FromUnix(unix, nsec);  // UTC
      case 1:
        offset = 60 * (Below(28 * 60 + 1) - 14 * 60);  // whole minutes, -14h to +14h
        if (offset == -60) offset = -120;              // the one offset the form cannot hold
        break;
      case 2:
        offset = 0;  // a fixed zone of offset 0
        break;
      default:
        offset = Maybe() ? -17762 : 4161;  // offsets with seconds
    }
    return util::Time::FromUnix(unix, nsec, offset, false);
  }

  std::mt19937 rng_;
};

TEST(DeviceCodecTest, RandomRecordsRoundTrip) {
  RandomDevice gen(20261215);
  for (int i = 0; i < 2000; i++) {
    Device d = gen.Next();
    auto rec = EncodeDevice(d);
    ASSERT_TRUE(rec.ok()) << i << ": " << rec.status().message();
    auto back = DecodeDevice(*rec);
    ASSERT_TRUE(back.ok()) << i << ": " << back.status().message();
    if (d.ActiveRules && d.ActiveRules->Rules) {
      for (auto& [k, r] : *d.ActiveRules->Rules) {
        if (r.ActiveAlerts && r.ActiveAlerts->empty()) r.ActiveAlerts.reset();
      }
    }
    ASSERT_TRUE(*back == d) << "record " << i;
    auto again = EncodeDevice(*back);
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(*again, *rec) << "record " << i;
  }
}

}  // namespace
}  // namespace waryfox::db
