// A record at the edges of every field type survives the store file on the
// architecture the test runs on: times before 1970 and after 2038 and 2106
// (32-bit time_t and unsigned 32-bit seconds), the extreme 32- and 64-bit
// integers, and a value over 64 KiB. The cross-architecture check
// (store_cross_architecture) then compares such files between the builds.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "db/DeviceCodec.h"
#include "db/MonDB.h"
#include "db/StoreForm.h"
#include "tests/support/TempDir.h"

namespace waryfox::db {
namespace {

using I32 = std::numeric_limits<int32_t>;
using I64 = std::numeric_limits<int64_t>;

Device ExtremeDevice() {
  Device d;
  d.Technology = "zw";
  d.Address = "255";
  d.Status = "online";
  d.WakeupInterval = I32::min();
  d.PingAttempt = I32::max();
  d.BatteryReportAttempt = I32::min();
  d.HealthIndex = I32::max();
  d.TimeSinceLastContact = I64::min();
  d.BatteryLevel = I64::max();
  d.IsCoverRemoved = true;
  // 2038-01-19 03:14:08 UTC: one second past a signed 32-bit time_t.
  d.LastContact = util::Time::FromUnix(int64_t{1} << 31, 0);
  // 2106-02-07 06:28:16 UTC: past unsigned 32-bit seconds, with nanoseconds.
  d.LastPing = util::Time::FromUnix(int64_t{1} << 32, 999999999);
  // The last instant of year 9999 in a zone 14 hours east.
  d.LastNotify = util::Time::FromCivil(9999, 12, 31, 23, 59, 59, 999999999, 14 * 3600, false);
  // Year 1 plus a nanosecond: far below a 32-bit time_t, yet not the zero time.
  d.LastWakeup = util::Time::FromCivil(1, 1, 1, 0, 0, 0, 1, 0, true);
  d.LastPowerOutage = util::Time::FromCivil(1901, 12, 13, 20, 45, 51, 0, -12 * 3600, false);
  d.ActiveRules = NewActiveRules();
  d.NumParams = std::map<std::string, int64_t>{
      {"i64min", I64::min()}, {"i64max", I64::max()}, {"i32min", I32::min()},
      {"i32max", I32::max()}, {"u32max", int64_t{0xFFFFFFFF}}};
  d.StrParams = std::map<std::string, std::string>{{"big", std::string(70 * 1024, 'w')}};
  return d;
}

TEST(StorePortabilityTest, ExtremeRecordRoundTripsThroughTheCodecAndTheStoreFile) {
  const Device want = ExtremeDevice();
  auto bytes = EncodeDevice(want);
  ASSERT_TRUE(bytes.ok()) << bytes.status().message();
  EXPECT_GT(bytes->size(), 64u * 1024);
  auto decoded = DecodeDevice(*bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  EXPECT_TRUE(*decoded == want);

  testsupport::TempDir dir;
  const std::string path = dir.File("waryfox-store.db");
  Device expected;  // the record as added (AddDevice gives the ID and its bookkeeping)
  {
    auto mdb = MonDB::NewMonDB(path);
    ASSERT_TRUE(mdb.ok()) << mdb.status().message();
    auto d = std::make_shared<Device>(want);
    ASSERT_TRUE((*mdb)->AddDevice(d).ok());
    expected = *d;
    ASSERT_TRUE((*mdb)->Stop().ok());
  }
  auto reopened = MonDB::NewMonDB(path);
  ASSERT_TRUE(reopened.ok()) << reopened.status().message();
  auto devices = (*reopened)->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  Device got = *devices[0];
  // The load's own bookkeeping: PreviousStatus starts as the stored Status.
  got.IsDirty = expected.IsDirty;
  EXPECT_EQ(got.PreviousStatus, got.Status);
  got.PreviousStatus = expected.PreviousStatus;
  // Field by field in the store form, so a difference names its field.
  nlohmann::ordered_json got_form = DeviceToStoreForm(got);
  nlohmann::ordered_json want_form = DeviceToStoreForm(expected);
  for (const auto& [key, value] : want_form.items()) {
    EXPECT_EQ(got_form[key], value) << key;
  }
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(got.NumParams, expected.NumParams);
  EXPECT_EQ(got.StrParams, expected.StrParams);
  EXPECT_EQ(got.TimeSinceLastContact, I64::min());
  EXPECT_EQ(got.WakeupInterval, I32::min());
}

}  // namespace
}  // namespace waryfox::db
