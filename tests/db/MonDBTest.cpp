#include "db/MonDB.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "db/DeviceCodec.h"
#include "kv/DB.h"
#include "tests/kv/MemEnv.h"
#include "tests/support/FileSafety.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "util/FakeClock.h"

namespace waryfox::db {
namespace {

namespace fs = std::filesystem;
using util::Time;

class MonDBTest : public ::testing::Test {
 protected:
  // This only picks the path. No store file exists until a test calls Open or PutRaw, so a test
  // can prepare the file first.
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = (dir_ / "waryfox-store.db").string();
  }

  // A failed open is recorded and gives null, so tests that expect trouble check the pointer
  // before using it.
  std::unique_ptr<MonDB> Open(const kv::Options& options = {}) {
    auto db = MonDB::NewMonDB(path_, &clock_, options);
    EXPECT_TRUE(db.ok()) << db.status().message();
    return db.ok() ? std::move(db).value() : nullptr;
  }
  // Closes db and opens the file again, as after a restart.
  std::unique_ptr<MonDB> Reopen(std::unique_ptr<MonDB> db) {
    // The store is stopped and the object destroyed before the file is opened again. Taking db by
    // value leaves the caller no handle to the old one.
    EXPECT_TRUE(db->Stop().ok());
    db.reset();
    return Open();
  }
  // Writes raw values straight into the bucket (as another writer would).
  void PutRaw(const std::vector<std::pair<int32_t, std::string>>& values, uint64_t sequence) {
    // This opens the file by itself, so tests call it before Open, and it closes the store again
    // at the end.
    auto store = kv::DB::Open(path_);
    ASSERT_TRUE(store.ok()) << store.status().message();
    ASSERT_TRUE((*store)
                    ->Update([&](kv::Tx& tx) -> util::Status {
                      auto bucket = tx.CreateBucketIfNotExists(MonDB::kBucket);
                      if (!bucket.ok()) return bucket.status();
                      for (const auto& [id, bytes] : values) {
                        auto s = bucket->Put(MonDB::Itob(id), bytes);
                        if (!s.ok()) return s;
                      }
                      // New identifiers continue from this number. It should be at least the
                      // highest id written, or a later add could get an id already in use.
                      return bucket->SetSequence(sequence);
                    })
                    .ok());
    ASSERT_TRUE((*store)->Close().ok());
  }

  // The record has no identifier yet: ID stays 0 until AddDevice accepts it.
  static std::shared_ptr<Device> NewDevice(std::string address, std::string tech = "zw") {
    auto d = std::make_shared<Device>();
    d->Address = std::move(address);
    d->Technology = std::move(tech);
    d->Status = "online";
    d->PowerSource = "ac";
    d->ActiveRules = NewActiveRules();
    return d;
  }

  // The record operations that run under the caller's lock, each under a
  // lock of its own.
  static std::shared_ptr<Device> ByAddress(MonDB& db, std::string_view address,
                                           std::string_view tech) {
    // The lock is taken on this database's own mutex and passed along as proof that the caller
    // holds it. It ends with the function, so a test that changes the returned record beside other
    // threads must lock again.
    RecordLock lock(&db.records_mu());
    return db.GetDeviceByAddress(lock, address, tech);
  }
  static std::shared_ptr<Device> ByID(MonDB& db, int32_t id, std::string_view tech) {
    RecordLock lock(&db.records_mu());
    return db.GetDeviceByID(lock, id, tech);
  }
  static util::Status Update(MonDB& db, const std::shared_ptr<Device>& d, std::string_view tech) {
    RecordLock lock(&db.records_mu());
    return db.UpdateDevice(lock, d, tech);
  }
  static DevicesStatusReport StatusReport(MonDB& db) {
    RecordLock lock(&db.records_mu());
    return db.GetDevicesStatus(lock);
  }

  // Gives the bytes of a stored value, so tests can plant records that AddDevice would refuse or
  // change.
  static std::string Encoded(Device d) {
    auto bytes = EncodeDevice(d);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : std::string();
  }

  // Time moves only when a test advances it, so sync times can be compared exactly.
  util::FakeClock clock_{Time::FromCivil(2024, 5, 6, 7, 8, 9, 0, 0, true)};
  // The capture lasts for the whole test, so counts add up over every open and sync in it, reopens
  // included.
  testsupport::LogCapture log_{log::Logger::Get(), log::Level::kDebug};
  testsupport::TempDir tmp_;
  fs::path dir_;
  std::string path_;
};

TEST_F(MonDBTest, ItobIsBigEndian) {
  // The length is given because the bytes start with zeros, which would end a plain C string. With
  // the high byte first, keys compared byte by byte sort in the order of the identifiers.
  EXPECT_EQ(MonDB::Itob(1), std::string("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_EQ(MonDB::Itob(256), std::string("\0\0\0\0\0\0\x01\x00", 8));
  // A negative identifier is sign-extended to eight bytes.
  EXPECT_EQ(MonDB::Itob(-1), std::string(8, '\xff'));
}

TEST_F(MonDBTest, IdentifiersComeFromTheSequenceAndAreNeverReused) {
  auto db = Open();
  ASSERT_NE(db, nullptr);
  EXPECT_GT(log_.Count("DB init is completed"), 0);
  EXPECT_TRUE(db->SyncTime().Equal(clock_.Now()));
  auto a = NewDevice("5");
  ASSERT_TRUE(db->AddDevice(a).ok());
  EXPECT_EQ(a->ID, 1);
  // Deleting the newest record does not turn the sequence back, so the next add gets 2 and not 1
  // again.
  ASSERT_TRUE(db->DeleteDevice(1, "zw").ok());
  EXPECT_EQ(log_.Count("<mdb> Deleting device 1 "), 1);
  EXPECT_EQ(db->Size(), 0u);
  auto b = NewDevice("6");
  ASSERT_TRUE(db->AddDevice(b).ok());
  EXPECT_EQ(b->ID, 2);

  // The sequence is stored in the file, so the numbering goes on with 3 after the restart.
  db = Reopen(std::move(db));
  auto c = NewDevice("7");
  ASSERT_TRUE(db->AddDevice(c).ok());
  EXPECT_EQ(c->ID, 3);
  auto devices = db->GetDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0]->ID, 2);
  EXPECT_EQ(devices[1].get(), c.get());  // the caller's record is the one in the list
}

TEST_F(MonDBTest, AddingAPresentAddressKeepsTheExistingRecord) {
  auto db = Open();
  auto first = NewDevice("5");
  ASSERT_TRUE(db->AddDevice(first).ok());
  // The sync clears the flag, so finding it set at the end proves that the second add marked the
  // existing record.
  db->SyncMemoryToDisk();
  ASSERT_FALSE(first->IsDirty);

  auto again = NewDevice("5");
  EXPECT_TRUE(db->AddDevice(again).ok());
  EXPECT_EQ(log_.Count("Device already exists"), 1);
  EXPECT_EQ(db->Size(), 1u);
  // The second object was not taken over: it gets no identifier, although the call reports
  // success.
  EXPECT_EQ(again->ID, 0);
  EXPECT_TRUE(first->IsDirty);

  // Same address on another technology is another device.
  ASSERT_TRUE(db->AddDevice(NewDevice("5", "zigbee")).ok());
  EXPECT_EQ(db->Size(), 2u);
}

TEST_F(MonDBTest, RestartLoadsInKeyOrderWithPreviousStatusAndActiveRules) {
  Device a;
  // The ids 2, 256 and 300 are written out of order below. Low byte first, 256 would sort before 2
  // because its key would begin with a zero byte, so the expected order also checks the key
  // layout.
  a.ID = 300;
  a.Address = "30";
  a.Technology = "zw";
  a.Status = "offline";
  // This differs from Status on purpose. After loading, the previous status must equal the current
  // one, here "offline".
  a.PreviousStatus = "online";
  a.ActiveRules = NewActiveRules();
  a.ActiveRules->AddActiveAlert("isItPingTimeout", {"id-1", "contact_lost"});
  Device b = a;
  b.ID = 2;
  b.Address = "2";
  b.Status = "sleep";
  // Loading must fill the gap with an empty rule set, so that code working on loaded records can
  // use it without a check.
  b.ActiveRules.reset();  // stored without one
  Device c = a;
  c.ID = 256;
  c.Address = "256";
  c.Status = "";
  // The sequence is set to the highest id, which makes the device added at the end number 301.
  PutRaw({{300, Encoded(a)}, {2, Encoded(b)}, {256, Encoded(c)}}, 300);

  auto db = Open();
  auto devices = db->GetDevices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]->ID, 2);
  EXPECT_EQ(devices[1]->ID, 256);
  EXPECT_EQ(devices[2]->ID, 300);
  for (const auto& d : devices) {
    EXPECT_EQ(d->PreviousStatus, d->Status) << d->ID;
    ASSERT_TRUE(d->ActiveRules.has_value()) << d->ID;
    ASSERT_TRUE(d->ActiveRules->Rules.has_value()) << d->ID;
  }
  EXPECT_TRUE(devices[0]->ActiveRules->Rules->empty());
  EXPECT_EQ(devices[2]->ActiveRules->GetActiveRule("isItPingTimeout")->ActiveAlerts->size(), 1u);
  // New identifiers continue after the stored sequence.
  auto d = NewDevice("9");
  ASSERT_TRUE(db->AddDevice(d).ok());
  EXPECT_EQ(d->ID, 301);
}

TEST_F(MonDBTest, AnUndecodableValueIsSkippedAndKept) {
  Device good;
  good.ID = 1;
  good.Address = "1";
  good.Technology = "zw";
  Device later = good;
  later.ID = 3;
  later.Address = "3";
  // Value 4 would decode to far more memory than its size.
  const std::string hostile =
      testsupport::ReadAll(WARYFOX_SOURCE_DIR "/tests/fixtures/damaged/record_beyond_budget.bin");
  ASSERT_FALSE(hostile.empty());
  // Record 3 follows a bad value, so finding it proves that loading goes on after an error. Of the
  // four values two load and two are logged, one of them for its decoded size.
  PutRaw(
      {{1, Encoded(good)}, {2, std::string("\x05garbage", 8)}, {3, Encoded(later)}, {4, hostile}},
      4);

  auto db = Open();
  ASSERT_EQ(db->Size(), 2u);
  EXPECT_EQ(log_.Count("Can't decode device record. Error: "), 2);
  EXPECT_EQ(log_.Count("decodes to more than"), 1);
  // The bad values are still in the file.
  db.reset();
  auto store = kv::DB::Open(path_);
  ASSERT_TRUE(store.ok());
  // Starts as false so that the test also fails if the callback is never run.
  bool present = false;
  ASSERT_TRUE((*store)
                  ->View([&](kv::Tx& tx) -> util::Status {
                    present = true;
                    for (int32_t id : {2, 4}) {
                      auto v = tx.Bucket(MonDB::kBucket).Get(MonDB::Itob(id));
                      if (!v.ok()) return v.status();
                      present = present && v->has_value();
                    }
                    return util::Status::OK();
                  })
                  .ok());
  EXPECT_TRUE(present);
}

TEST_F(MonDBTest, ARecordWithARefusedAddressStaysInTheFileUnmonitored) {
  Device good;
  good.ID = 1;
  good.Address = "1";
  good.Technology = "zw";
  Device control = good;
  control.ID = 2;
  // A control character in an address is refused. The log prints it as the escape \x01 and not as
  // the raw byte.
  control.Address = "ctl\x01x";
  Device slash = good;
  slash.ID = 3;
  slash.Address = "9/sv:siren_ctrl/ad:12";
  // Kept for comparison at the end, after an add, an update, a sync and a restart have gone over
  // the same file.
  const std::string poisoned = Encoded(control);
  PutRaw({{1, Encoded(good)}, {2, poisoned}, {3, Encoded(slash)}}, 3);

  auto db = Open();
  ASSERT_EQ(db->Size(), 1u);
  EXPECT_EQ(db->GetDevices()[0]->Address, "1");
  EXPECT_EQ(log_.Count("Stored device record 2: device address \"ctl\\x01x\" refused: it holds a "
                       "control character; kept in the store file, not monitored"),
            1);
  EXPECT_EQ(log_.Count("Stored device record 3: device address \"9/sv:siren_ctrl/ad:12\" "
                       "refused: it holds '/'"),
            1);
  // Nor can such a record be added; a new one takes the next identifier.
  auto bad = NewDevice(" 7");
  EXPECT_EQ(db->AddDevice(bad).message(), "device address \" 7\" refused: it holds white space");
  auto fresh = NewDevice("7");
  ASSERT_TRUE(db->AddDevice(fresh).ok());
  // Refused records keep their ids 2 and 3, and the refused add used none up, so the next one is
  // 4.
  EXPECT_EQ(fresh->ID, 4);
  db->GetDevices()[0]->Status = "offline";
  ASSERT_TRUE(Update(*db, db->GetDevices()[0], "zw").ok());
  db->SyncMemoryToDisk();
  db = Reopen(std::move(db));
  // The two are devices 1 and 4; the refused records are still passed over at this second load.
  EXPECT_EQ(db->Size(), 2u);
  // The database has to let go of the file before the test opens it directly.
  db.reset();

  // The refused record is still there, byte for byte.
  auto store = kv::DB::Open(path_);
  ASSERT_TRUE(store.ok());
  std::optional<std::string> kept;
  ASSERT_TRUE((*store)
                  ->View([&](kv::Tx& tx) -> util::Status {
                    auto v = tx.Bucket(MonDB::kBucket).Get(MonDB::Itob(2));
                    if (!v.ok()) return v.status();
                    if (v->has_value()) kept = std::string(**v);
                    return util::Status::OK();
                  })
                  .ok());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, poisoned);
}

TEST_F(MonDBTest, DeleteRemovesTheKeyByIdentifierButTheEntryOnlyOnTechnology) {
  auto db = Open();
  auto zw = NewDevice("5", "zw");
  ASSERT_TRUE(db->AddDevice(zw).ok());
  // The key is removed by identifier alone, but the entry in memory has to match the technology
  // too. With the wrong one the two drift apart until the next restart.
  ASSERT_TRUE(db->DeleteDevice(zw->ID, "zigbee").ok());
  EXPECT_EQ(db->Size(), 1u);  // list entry stays
  db = Reopen(std::move(db));
  EXPECT_EQ(db->Size(), 0u);  // the key was gone from the file

  // A missing key is no error; a matching list entry still goes.
  auto other = NewDevice("6");
  ASSERT_TRUE(db->AddDevice(other).ok());
  ASSERT_TRUE(db->DeleteDevice(other->ID, "zw").ok());
  // Deleting twice, or deleting an id that never existed, reports success.
  EXPECT_TRUE(db->DeleteDevice(other->ID, "zw").ok());
  EXPECT_TRUE(db->DeleteDevice(999, "zw").ok());
  EXPECT_EQ(db->Size(), 0u);
}

// The lookups answer through an index; after every step of a table of
// operations, each key met so far is looked up both ways and compared to a
// plain walk of the list (the first record in list order, or none).
TEST_F(MonDBTest, LookupsAgreeWithAWalkOfTheList) {
  // Stored records sharing keys: the value's ID need not be its key's.
  auto stored = [](int32_t id, std::string address, std::string tech) {
    Device d;
    d.ID = id;
    d.Address = std::move(address);
    d.Technology = std::move(tech);
    d.ActiveRules = NewActiveRules();
    return Encoded(d);
  };
  PutRaw({{1, stored(1, "5", "zw")},
          {2, stored(2, "5", "zw")},      // address of key 1
          {3, stored(1, "8", "zw")},      // ID of key 1
          {4, stored(4, "5", "zigbee")},  // address of key 1, other technology
          {5, stored(5, "5", "zw")}},     // a third with the address of key 1
         5);
  auto db = Open();
  ASSERT_NE(db, nullptr);

  auto listed = [&](size_t i) { return db->GetDevices().at(i); };
  // In place, then told to the database.
  auto change = [&](size_t i, const std::function<void(Device&)>& how) {
    auto d = listed(i);
    RecordLock lock(&db->records_mu());
    how(*d);
    std::string tech = d->Technology;
    EXPECT_TRUE(db->UpdateDevice(lock, d, tech).ok());
  };
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"loaded with shared keys", [] {}},
      {"added", [&] { ASSERT_TRUE(db->AddDevice(NewDevice("9")).ok()); }},
      {"added on another technology",
       [&] { ASSERT_TRUE(db->AddDevice(NewDevice("9", "zigbee")).ok()); }},
      {"a present key refused", [&] { ASSERT_TRUE(db->AddDevice(NewDevice("8")).ok()); }},
      {"first of a shared ID and address deleted",
       [&] { ASSERT_TRUE(db->DeleteDevice(1, "zw").ok()); }},
      {"deleted on another technology than its own",
       [&] { ASSERT_TRUE(db->DeleteDevice(2, "zigbee").ok()); }},
      {"address changed to one a later record has",
       [&] { change(0, [](Device& d) NO_THREAD_SAFETY_ANALYSIS { d.Address = "8"; }); }},
      {"ID changed", [&] { change(1, [](Device& d) NO_THREAD_SAFETY_ANALYSIS { d.ID = 40; }); }},
      {"technology changed",
       [&] { change(2, [](Device& d) NO_THREAD_SAFETY_ANALYSIS { d.Technology = "zw"; }); }},
      {"synced and reloaded",
       [&] {
         db->MarkDirty();
         db->SyncMemoryToDisk();
         db = Reopen(std::move(db));
       }},
      {"last of a shared address deleted", [&] {
         auto last = listed(db->Size() - 1);
         int32_t id;
         std::string tech;
         {
           RecordLock lock(&db->records_mu());
           id = last->ID;
           tech = last->Technology;
         }
         ASSERT_TRUE(db->DeleteDevice(id, tech).ok());
       }}};

  // Every key met so far, those of the list as it is now first (the last
  // record's first), so that a key a record just took is asked before any
  // other lookup could have set the index right again.
  std::vector<std::pair<std::string, std::string>> addresses;
  std::vector<std::pair<int32_t, std::string>> ids;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    RecordLock lock(&db->records_mu());
    const auto list = db->GetDevices(lock);
    for (auto d = list.rbegin(); d != list.rend(); ++d) {
      for (std::string tech : {"zw", "zigbee"}) {
        addresses.insert(addresses.begin(), {(*d)->Address, tech});
        ids.insert(ids.begin(), {(*d)->ID, tech});
      }
    }
    for (const auto& [address, tech] : addresses) {
      auto walk = std::find_if(list.begin(), list.end(), [&](const auto& d) REQUIRES(kRecords) {
        return d->Address == address && d->Technology == tech;
      });
      EXPECT_EQ(db->GetDeviceByAddress(lock, address, tech), walk == list.end() ? nullptr : *walk)
          << address << " " << tech;
    }
    for (const auto& [id, tech] : ids) {
      auto walk = std::find_if(list.begin(), list.end(), [&](const auto& d) REQUIRES(kRecords) {
        return d->ID == id && d->Technology == tech;
      });
      EXPECT_EQ(db->GetDeviceByID(lock, id, tech), walk == list.end() ? nullptr : *walk)
          << id << " " << tech;
    }
  }
}

TEST_F(MonDBTest, DirtyFlagsAndSync) {
  auto db = Open();
  auto a = NewDevice("5");
  auto b = NewDevice("6");
  ASSERT_TRUE(db->AddDevice(a).ok());
  ASSERT_TRUE(db->AddDevice(b).ok());
  EXPECT_FALSE(db->IsDirty());
  db->SyncMemoryToDisk();  // nothing marked yet: nothing written

  // A lookup marks nothing; the one who changes a record marks it.
  ASSERT_EQ(ByAddress(*db, "5", "zw"), a);
  ASSERT_EQ(ByID(*db, b->ID, "zw"), b);
  EXPECT_EQ(ByAddress(*db, "5", "zigbee"), nullptr);
  EXPECT_FALSE(a->IsDirty);
  EXPECT_FALSE(b->IsDirty);
  {
    RecordLock lock(&db->records_mu());
    a->BatteryLevel = 42;
    a->IsDirty = true;
    b->BatteryLevel = 77;  // changed but never marked: not written
  }

  clock_.Advance(std::chrono::minutes(5));
  db->MarkDirty();
  EXPECT_TRUE(db->IsDirty());
  db->SyncMemoryToDisk();
  EXPECT_FALSE(db->IsDirty());
  EXPECT_FALSE(a->IsDirty);
  EXPECT_TRUE(db->SyncTime().Equal(clock_.Now()));
  EXPECT_EQ(log_.Count("Serializing memory to DISK "), 2);
  EXPECT_EQ(log_.Count("Done serializing memory to DISK "), 2);

  db = Reopen(std::move(db));
  auto ra = ByAddress(*db, "5", "zw");
  auto rb = ByAddress(*db, "6", "zw");
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->BatteryLevel, 42);
  EXPECT_EQ(rb->BatteryLevel, 0);
  EXPECT_TRUE(ra->IsDirty) << "stored as it was when written";
}

TEST_F(MonDBTest, OperationsUnderTheCallersLockRefuseAnotherDatabasesLock) {
  auto db = Open();
  ASSERT_TRUE(db->AddDevice(NewDevice("5")).ok());
  // This mutex belongs to no database. EXPECT_DEATH runs the block in a child process, so the
  // abort there leaves this test and its store running.
  RecordMutex other;
  EXPECT_DEATH(
      {
        RecordLock lock(&other);
        (void)db->GetDeviceByAddress(lock, "5", "zw");
      },
      "the lock shown is not this database's");
  // This overload is for callers that already hold the lock.
  RecordLock lock(&db->records_mu());
  EXPECT_EQ(db->GetDevices(lock).size(), 1u);
}

TEST_F(MonDBTest, UpdateDeviceMarksOrAdds) {
  auto db = Open();
  auto a = NewDevice("5");
  ASSERT_TRUE(Update(*db, a, "zw").ok());  // unknown: added
  EXPECT_EQ(a->ID, 1);
  EXPECT_EQ(db->Size(), 1u);
  // Clears the flags left by the add, so the marks checked below come from the second update. That
  // call finds the device present and marks it without adding it again.
  db->SyncMemoryToDisk();
  ASSERT_TRUE(Update(*db, a, "zw").ok());
  EXPECT_TRUE(a->IsDirty);
  EXPECT_TRUE(db->IsDirty());
  EXPECT_EQ(db->Size(), 1u);
}

TEST_F(MonDBTest, StatusReportInListOrder) {
  auto db = Open();
  EXPECT_TRUE(StatusReport(*db).empty());
  auto a = NewDevice("5");
  a->MonitoringType = "ac";
  auto b = NewDevice("3", "zigbee");
  b->Status = "offline";
  b->PowerSource = "battery";
  b->MonitoringType = "slp";
  ASSERT_TRUE(db->AddDevice(a).ok());
  ASSERT_TRUE(db->AddDevice(b).ok());
  // The order is that of adding, "5" before "3", and not that of the addresses.
  DevicesStatusReport want{{"5", "online", "zw", "ac", "ac"},
                           {"3", "offline", "zigbee", "battery", "slp"}};
  EXPECT_EQ(StatusReport(*db), want);
}

TEST_F(MonDBTest, PrintTable) {
  auto db = Open();
  db->Print();
  auto lines = db->TableLines();
  // Without devices the table still has two lines, the header and its rule, of equal width.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 290u);
  EXPECT_EQ(lines[1].size(), 290u);
  EXPECT_EQ(lines[0].substr(0, 40), "| Id | Add |    Product hash    |Power s");
  EXPECT_NE(lines[0].find("|      AC OFF  At    |"), std::string::npos);
  // Print sends the table to the log, while TableLines returns the lines and logs nothing more.
  EXPECT_EQ(log_.Count("| Id | Add |"), 1);
  EXPECT_EQ(log_.Count("|----|-----|"), 1);

  auto d = NewDevice("5");
  d->ProductHash = "abc";
  d->WakeupInterval = -1;
  d->MonitoringType = "ac";
  d->MonOpStatus = "nop";
  // The table prints month.day and the time in the value's own zone, with no year and at most
  // three digits of fraction: .500000000 becomes .5 and .123456789 becomes .123. A time never set
  // therefore reads 01.01 00:00:00.
  d->LastContact = Time::FromCivil(2021, 3, 4, 5, 6, 7, 500000000, 3600, false);
  d->LastPing = Time::FromCivil(2021, 12, 31, 23, 0, 1, 123456789, 0, true);
  d->IsCoverRemoved = true;
  // This replaces the short hash set above. It is wider than its column, so the row must grow past
  // the header width instead of cutting the value.
  d->ProductHash = "a-very-long-product-hash-that-is-never-cut";
  ASSERT_TRUE(db->AddDevice(d).ok());
  lines = db->TableLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[2],
      "|  1 |   5 | a-very-long-product-hash-that-is-never-cut |      ac |   -1 |     zw |"
      "                ac |         nop |   online |   03.04 05:06:07.5 |     01.01 00:00:00 |"
      "     01.01 00:00:00 |     01.01 00:00:00 | 12.31 23:00:01.123 |     01.01 00:00:00 |"
      "   true |     01.01 00:00:00 |  false |     01.01 00:00:00 |");
}

TEST_F(MonDBTest, OpenFailureIsReported) {
  // The parent folder does not exist, so the file cannot be created. The log must name the file,
  // once.
  path_ = (dir_ / "missing-dir" / "store.db").string();
  auto db = MonDB::NewMonDB(path_, &clock_);
  EXPECT_FALSE(db.ok());
  EXPECT_EQ(log_.Count("store.db"), 1);
}

// A store symlink planted by another user, above all one to a missing
// file, must not make the daemon write (or create) a store at its target.
// Root's own link (an operator's, into another folder) is followed.
TEST_F(MonDBTest, StoreIsNotOpenedThroughAnotherUsersSymlink) {
  if (!testsupport::CanPlantForOthers()) {
    GTEST_SKIP() << "giving a link to another user needs root";
  }
  const std::string target = (dir_ / "elsewhere.db").string();
  // An empty string means that the link was planted; otherwise the text says why not.
  ASSERT_EQ(testsupport::PlantLink(target, path_, testsupport::kOtherUser), "");
  auto refused = MonDB::NewMonDB(path_, &clock_);
  ASSERT_FALSE(refused.ok());
  // The target did not exist, so opening through the link with the right to create would have made
  // it.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(log_.Count("Can't open store file " + path_ + " . Error: open " + path_ +
                       ": open: symlink owned by uid 65534, neither root nor this daemon's user "
                       "(uid 0): not followed"),
            1);

  fs::remove(path_);
  // The same link to the same missing file, now owned by root, is followed, and the store is
  // created at the target.
  ASSERT_EQ(testsupport::PlantLink(target, path_, 0), "");
  auto db = Open();
  ASSERT_NE(db, nullptr);
  auto a = NewDevice("5");
  ASSERT_TRUE(db->AddDevice(a).ok());
  db = Reopen(std::move(db));
  EXPECT_EQ(db->Size(), 1u);
  // The new store must be readable and writable by its owner alone, also when it was reached
  // through a link.
  EXPECT_EQ(testsupport::ModeOf(target), 0600u);
}

TEST_F(MonDBTest, MissingBucketMakesWritesFailClearly) {
  {  // A store file without the bucket, opened read-only so it cannot be created.
    // Opening creates the file but no bucket, since that is a separate step taken inside an
    // update.
    auto store = kv::DB::Open(path_);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->Close().ok());
  }
  kv::Options ro;
  // The database cannot create its bucket in a read-only store. Opening still succeeds with an
  // empty list, and the two problems are logged.
  ro.read_only = true;
  auto db = Open(ro);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(log_.Count("Can't create bucket devices . Error: "), 1);
  EXPECT_EQ(log_.Count("Can't read devices from store file"), 1);
  auto a = NewDevice("5");
  util::Status added = db->AddDevice(a);
  EXPECT_FALSE(added.ok());
  // The write failed, so the device must not appear in memory either; otherwise it would be
  // monitored but lost at a restart.
  EXPECT_EQ(db->Size(), 0u);
  EXPECT_FALSE(db->DeleteDevice(1, "zw").ok());
}

// An in-memory file system that can also refuse to open files.
class FaultyEnv : public kv::testing::MemEnv {
 public:
  util::Result<std::unique_ptr<kv::File>> OpenFile(const std::string& path, bool writable,
                                                   bool create, uint32_t mode) override {
    // Each refused open uses up one count; at zero, opens reach the in-memory files again.
    if (fail_opens > 0) {
      --fail_opens;
      return util::Status::Error("open: Input/output error");
    }
    return MemEnv::OpenFile(path, writable, create, mode);
  }
  // Set by the test just before the sync whose reopen should fail.
  std::atomic<int> fail_opens{0};
};

// CommitDevice writes one record at once, as it is, and leaves the others
// to the sync; a record deleted meanwhile is not brought back, and a failed
// commit leaves the record marked for the next sync.
TEST_F(MonDBTest, CommitWritesOneRecordAtOnce) {
  FaultyEnv env;
  kv::Options options;
  options.env = &env;
  const std::string path = "mem/waryfox-store.db";
  auto db = MonDB::NewMonDB(path, &clock_, options);
  ASSERT_TRUE(db.ok()) << db.status().message();
  // The battery levels the file holds now (what a crash would leave), read
  // from a copy of it; -1 for a record it does not hold.
  auto in_file = [&](std::string_view address) {
    env.SetContents("mem/copy.db", env.Contents(path));
    auto copy = MonDB::NewMonDB("mem/copy.db", &clock_, options);
    EXPECT_TRUE(copy.ok());
    if (!copy.ok()) return -2;
    auto d = ByAddress(**copy, address, "zw");
    int level = -1;
    if (d) {
      RecordLock lock(&(*copy)->records_mu());
      level = d->BatteryLevel;
    }
    (void)(*copy)->Stop();
    return level;
  };
  auto a = NewDevice("5");
  auto b = NewDevice("6");
  ASSERT_TRUE((*db)->AddDevice(a).ok());
  ASSERT_TRUE((*db)->AddDevice(b).ok());
  {
    RecordLock lock(&(*db)->records_mu());
    a->BatteryLevel = 42;
    b->BatteryLevel = 43;
  }
  ASSERT_TRUE(Update(**db, a, "zw").ok());
  ASSERT_TRUE(Update(**db, b, "zw").ok());
  {
    RecordLock lock(&(*db)->records_mu());
    ASSERT_TRUE((*db)->CommitDevice(*a).ok());
    EXPECT_FALSE(a->IsDirty);
    EXPECT_TRUE(b->IsDirty);
  }
  EXPECT_EQ(in_file("5"), 42);
  EXPECT_EQ(in_file("6"), 0);

  // A failed commit: the record waits for the sync.
  {
    RecordLock lock(&(*db)->records_mu());
    a->BatteryLevel = 44;
    env.FailWriteAt(1);
    util::Status st = (*db)->CommitDevice(*a);
    EXPECT_EQ(st.message().rfind("device 5 (zw, id 1): ", 0), 0u) << st.message();
    EXPECT_TRUE(a->IsDirty);
  }
  EXPECT_TRUE((*db)->IsDirty());
  EXPECT_EQ(in_file("5"), 42);
  EXPECT_EQ((*db)->SyncMemoryToDisk().written, 2u);
  EXPECT_EQ(in_file("5"), 44);

  // Deleted, then committed by a task that still held it: stays deleted.
  ASSERT_TRUE((*db)->DeleteDevice(b->ID, "zw").ok());
  {
    RecordLock lock(&(*db)->records_mu());
    EXPECT_TRUE((*db)->CommitDevice(*b).ok());
  }
  EXPECT_EQ(in_file("6"), -1);
  ASSERT_TRUE((*db)->Stop().ok());
}

// A record whose write fails stays marked and reaches the file at a later
// sync; a commit that failed at its meta page makes the database reopen the
// store (once per failure), and a failed reopen is tried again next sync.
TEST_F(MonDBTest, FailedSavesAreKeptForTheNextSync) {
  struct Case {
    const char* what;
    int fail_write;  // nth write from now fails
    int fail_sync;   // nth flush from now fails (2: the meta page's)
    int fail_opens;  // reopens that fail
    bool a_saved;    // the first sync writes the first record anyway
    bool b_saved;    // ... and the second
  };
  // One write transaction holds both records: they are saved together or
  // not at all.
  for (const Case& c : {
           Case{"a page write fails", 1, 0, 0, false, false},
           Case{"the pages' flush fails", 0, 1, 0, false, false},
           Case{"the meta flush fails", 0, 2, 0, true, true},
           Case{"the meta flush and the reopen fail", 0, 2, 1, false, false},
       }) {
    SCOPED_TRACE(c.what);
    FaultyEnv env;
    kv::Options options;
    options.env = &env;
    auto open = [&] {
      auto db = MonDB::NewMonDB("mem/waryfox-store.db", &clock_, options);
      EXPECT_TRUE(db.ok()) << db.status().message();
      return db.ok() ? std::move(db).value() : nullptr;
    };
    auto db = open();
    ASSERT_NE(db, nullptr);
    auto a = NewDevice("5");
    auto b = NewDevice("6");
    ASSERT_TRUE(db->AddDevice(a).ok());
    ASSERT_TRUE(db->AddDevice(b).ok());
    int reopens_before = log_.Count("Reopening store file");
    {
      RecordLock lock(&db->records_mu());
      a->BatteryLevel = 42;
      b->BatteryLevel = 43;
    }
    ASSERT_TRUE(Update(*db, a, "zw").ok());
    ASSERT_TRUE(Update(*db, b, "zw").ok());

    env.FailWriteAt(c.fail_write);
    env.FailSyncAt(c.fail_sync);
    env.fail_opens = c.fail_opens;
    const std::string save_failed = "failed to save device to database. Error: ";
    int failures_before = log_.Count(save_failed);
    int a_failures_before = log_.Count(save_failed + "device 5 (zw, id 1) and 1 more: ");
    int named_before = log_.Count(save_failed + "device ");
    db->SyncMemoryToDisk();
    // The failure line names the devices.
    EXPECT_EQ(log_.Count(save_failed + "device 5 (zw, id 1) and 1 more: ") - a_failures_before,
              c.a_saved ? 0 : 1);
    EXPECT_EQ(log_.Count(save_failed + "device ") - named_before,
              log_.Count(save_failed) - failures_before);
    EXPECT_EQ(log_.Count("Reopening store file") - reopens_before, c.fail_sync == 2 ? 1 : 0);
    EXPECT_EQ(a->IsDirty, !c.a_saved);
    EXPECT_EQ(b->IsDirty, !c.b_saved);
    EXPECT_EQ(db->IsDirty(), !(c.a_saved && c.b_saved));

    db->SyncMemoryToDisk();  // no faults now
    EXPECT_FALSE(a->IsDirty);
    EXPECT_FALSE(b->IsDirty);
    EXPECT_FALSE(db->IsDirty());

    // Later changes are written too, and a restart finds them all.
    {
      RecordLock lock(&db->records_mu());
      b->HealthIndex = 7;
    }
    ASSERT_TRUE(Update(*db, b, "zw").ok());
    db->SyncMemoryToDisk();
    ASSERT_TRUE(db->Stop().ok());
    db = open();
    ASSERT_NE(db, nullptr);
    auto ra = ByAddress(*db, "5", "zw");
    auto rb = ByAddress(*db, "6", "zw");
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->BatteryLevel, 42);
    EXPECT_EQ(rb->BatteryLevel, 43);
    EXPECT_EQ(rb->HealthIndex, 7);
  }
  EXPECT_EQ(log_.Count("Can't reopen store file mem/waryfox-store.db . Error: "), 1);
}

// An alert event committed with its record is in the events bucket until
// removed, listed in the order it was stored, survives a restart, and never
// touches the devices bucket; one whose record is gone is still stored.
TEST_F(MonDBTest, EventsAreStoredWithTheirRecordUntilRemoved) {
  auto db = Open();
  auto a = NewDevice("5");
  ASSERT_TRUE(db->AddDevice(a).ok());
  std::vector<MonDB::StoredEvent> events = {
      {0, "service/event/alert", "{\"n\":1}"},
      {0, "service/event/alert",
       std::string("\x00"
                   "bin\xff",
                   5)},
      {0, "t", ""},
  };
  for (auto& e : events) {
    RecordLock lock(&db->records_mu());
    a->BatteryLevel++;
    ASSERT_TRUE(db->CommitDevice(*a, &e).ok());
  }
  EXPECT_EQ(events[0].key, 1u);
  EXPECT_EQ(events[2].key, 3u);
  db = Reopen(std::move(db));
  a = ByAddress(*db, "5", "zw");
  ASSERT_NE(a, nullptr);
  {
    RecordLock lock(&db->records_mu());
    EXPECT_EQ(a->BatteryLevel, 3);
  }
  auto stored = db->StoredEvents();
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  ASSERT_EQ(stored->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*stored)[i].key, events[i].key);
    EXPECT_EQ((*stored)[i].topic, events[i].topic);
    EXPECT_EQ((*stored)[i].payload, events[i].payload);
  }
  ASSERT_TRUE(db->RemoveEvents({1, 3, 99}).ok());
  stored = db->StoredEvents();
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].key, 2u);

  // The record is gone: its event is stored all the same, the record not.
  ASSERT_TRUE(db->DeleteDevice(a->ID, "zw").ok());
  MonDB::StoredEvent late{0, "t", "late"};
  {
    RecordLock lock(&db->records_mu());
    ASSERT_TRUE(db->CommitDevice(*a, &late).ok());
  }
  EXPECT_EQ(late.key, 4u);
  db = Reopen(std::move(db));
  EXPECT_EQ(db->Size(), 0u);
  stored = db->StoredEvents();
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].payload, "late");

  // The devices bucket holds records only.
  ASSERT_TRUE(db->Stop().ok());
  db.reset();
  auto store = kv::DB::Open(path_);
  ASSERT_TRUE(store.ok());
  size_t device_keys = 0;
  ASSERT_TRUE((*store)
                  ->View([&](kv::Tx& tx) {
                    return tx.Bucket(MonDB::kBucket).ForEach([&](auto, auto) {
                      ++device_keys;
                      return util::Status::OK();
                    });
                  })
                  .ok());
  EXPECT_EQ(device_keys, 0u);
  ASSERT_TRUE((*store)->Close().ok());
}

TEST_F(MonDBTest, BadEventValuesAreRefused) {
  const std::string key = MonDB::EventKey(7);
  EXPECT_EQ(key, std::string("\0\0\0\0\0\0\0\x07", 8));
  auto good = MonDB::DecodeEvent(key, MonDB::EncodeEvent({7, "a/b", "xyz"}));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->key, 7u);
  EXPECT_EQ(good->topic, "a/b");
  EXPECT_EQ(good->payload, "xyz");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"short", MonDB::EncodeEvent({0, "a", "b"})},
      {key, std::string("\0\0", 2)},
      {key, std::string("\0\0\0\x09"
                        "abc",
                        7)},
      {key, std::string("\0\0\0\0abc", 7)},
  };
  for (const auto& [k, v] : bad) EXPECT_FALSE(MonDB::DecodeEvent(k, v).ok()) << v.size();
}

// A crash at any I/O of the commit (then a power cut that may tear the
// unflushed writes) leaves the record's change and its event both in the
// file, or neither.
TEST_F(MonDBTest, ACrashLeavesTheRecordAndItsEventBothOrNeither) {
  const std::string path = "mem/waryfox-store.db";
  int both = 0;
  int neither = 0;
  for (int die_at = 1;; ++die_at) {
    kv::testing::MemEnv env;
    kv::Options options;
    options.env = &env;
    auto db = MonDB::NewMonDB(path, &clock_, options);
    ASSERT_TRUE(db.ok());
    auto a = NewDevice("5");
    ASSERT_TRUE((*db)->AddDevice(a).ok());
    const int before = env.writes() + env.syncs();
    env.DieAt(die_at);
    MonDB::StoredEvent event{0, "service/event/alert", "opened"};
    util::Status st;
    {
      RecordLock lock(&(*db)->records_mu());
      a->BatteryLevel = 77;
      st = (*db)->CommitDevice(*a, &event);
    }
    const bool finished = st.ok() && env.writes() + env.syncs() - before < die_at;
    db->reset();
    env.PowerCut(/*tear=*/true, static_cast<uint32_t>(die_at));
    auto again = MonDB::NewMonDB(path, &clock_, options);
    ASSERT_TRUE(again.ok());
    auto d = ByAddress(**again, "5", "zw");
    ASSERT_NE(d, nullptr) << die_at;
    int level = 0;
    {
      RecordLock lock(&(*again)->records_mu());
      level = d->BatteryLevel;
    }
    auto stored = (*again)->StoredEvents();
    ASSERT_TRUE(stored.ok()) << stored.status().message();
    if (level == 77) {
      ++both;
      ASSERT_EQ(stored->size(), 1u) << "crash at I/O " << die_at;
      EXPECT_EQ((*stored)[0].payload, "opened");
    } else {
      ++neither;
      EXPECT_EQ(level, 0);
      EXPECT_TRUE(stored->empty()) << "crash at I/O " << die_at;
    }
    (void)(*again)->Stop();
    if (finished) break;
    ASSERT_LT(die_at, 100) << "the commit never finished";
  }
  EXPECT_GT(neither, 0);
  EXPECT_GT(both, 0);
}

// A store over an in-memory file system holding kMany records, each with
// its battery level at `level`.
class ManyRecords {
 public:
  static constexpr int kMany = 40;
  static constexpr const char* kPath = "mem/waryfox-store.db";

  explicit ManyRecords(util::Clock* clock) : clock_(clock) { options_.env = &env_; }

  std::unique_ptr<MonDB> Open() {
    auto db = MonDB::NewMonDB(kPath, clock_, options_);
    EXPECT_TRUE(db.ok()) << db.status().message();
    return db.ok() ? std::move(db).value() : nullptr;
  }
  static std::vector<std::shared_ptr<Device>> NewRecords(int level) {
    std::vector<std::shared_ptr<Device>> devices;
    for (int i = 0; i < kMany; ++i) {
      auto d = std::make_shared<Device>();
      UnsharedRecords unshared;
      d->Address = std::to_string(i + 2);
      d->Technology = "zw";
      d->BatteryLevel = level;
      d->ActiveRules = NewActiveRules();
      devices.push_back(std::move(d));
    }
    return devices;
  }
  static std::vector<util::Status> AddAll(MonDB& db, int level) {
    RecordLock lock(&db.records_mu());
    return db.AddDevices(lock, NewRecords(level));
  }
  // Sets the level of the first `changed` records and marks them all.
  static void Change(MonDB& db, int changed, int level) {
    RecordLock lock(&db.records_mu());
    auto devices = db.GetDevices(lock);
    for (int i = 0; i < kMany; ++i) {
      if (i < changed) devices[i]->BatteryLevel = level;
      devices[i]->IsDirty = true;
    }
    db.MarkDirty();
  }
  // The levels the file holds now, after a power cut, if its store is sound.
  std::vector<int64_t> LevelsAfterPowerCut(bool tear, uint32_t seed) {
    env_.PowerCut(tear, seed);
    {
      auto store = kv::DB::Open(kPath, options_);
      EXPECT_TRUE(store.ok()) << store.status().message();
      if (!store.ok()) return {};
      EXPECT_EQ((*store)->Check(), std::vector<std::string>{});
    }
    auto db = Open();
    std::vector<int64_t> levels;
    if (!db) return levels;
    RecordLock lock(&db->records_mu());
    for (const auto& d : db->GetDevices(lock)) levels.push_back(d->BatteryLevel);
    return levels;
  }

  kv::testing::MemEnv env_;

 private:
  util::Clock* clock_;
  kv::Options options_;
};

// Adding many records and writing many changed ones cost one commit each
// (two flushes); records whose stored bytes are already theirs are not
// written again, and a write with nothing new commits nothing.
TEST_F(MonDBTest, AWriteOfManyRecordsIsOneCommitLeavingUnchangedOnesAlone) {
  ManyRecords store(&clock_);
  auto db = store.Open();
  ASSERT_NE(db, nullptr);
  int syncs = store.env_.syncs();
  for (const auto& st : ManyRecords::AddAll(*db, 10)) ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(store.env_.syncs() - syncs, 2);
  EXPECT_EQ(db->Size(), size_t{ManyRecords::kMany});

  // Every record is marked once: all are written, as the flag itself is stored.
  ManyRecords::Change(*db, 0, 0);
  syncs = store.env_.syncs();
  auto outcome = db->SyncMemoryToDisk();
  EXPECT_EQ(store.env_.syncs() - syncs, 2);
  EXPECT_EQ(outcome.written, size_t{ManyRecords::kMany});

  struct Case {
    const char* what;
    int changed;
    int flushes;
  };
  for (const Case& c : {Case{"some changed", 5, 2}, Case{"none changed", 0, 0}}) {
    SCOPED_TRACE(c.what);
    ManyRecords::Change(*db, c.changed, 20);
    syncs = store.env_.syncs();
    int writes = store.env_.writes();
    outcome = db->SyncMemoryToDisk();
    EXPECT_EQ(store.env_.syncs() - syncs, c.flushes);
    if (c.changed == 0) {
      EXPECT_EQ(store.env_.writes(), writes);
    }
    EXPECT_EQ(outcome.written, size_t(c.changed));
    EXPECT_EQ(outcome.unchanged, size_t(ManyRecords::kMany - c.changed));
    EXPECT_EQ(outcome.failed, 0u);
    EXPECT_FALSE(db->IsDirty());
    RecordLock lock(&db->records_mu());
    for (const auto& d : db->GetDevices(lock)) EXPECT_FALSE(d->IsDirty) << d->ID;
  }
  ASSERT_TRUE(db->Stop().ok());
  db.reset();
  std::vector<int64_t> want(ManyRecords::kMany, 10);
  std::fill(want.begin(), want.begin() + 5, 20);
  EXPECT_EQ(store.LevelsAfterPowerCut(false, 0), want);
}

// The machine dies at each write or flush of an add of many records and of
// a sync of many changed ones; after the power cut (unflushed writes lost or
// torn) the store is sound and holds all of the write or none of it.
TEST_F(MonDBTest, ACrashInAWriteOfManyRecordsKeepsAllOrNone) {
  struct Case {
    const char* what;
    std::function<void(MonDB&)> before;  // not cut
    std::function<void(MonDB&)> write;
    std::vector<int64_t> old_levels, new_levels;
  };
  const std::vector<Case> cases = {
      {"add",
       [](MonDB&) {},
       [](MonDB& db) { (void)ManyRecords::AddAll(db, 10); },
       {},
       std::vector<int64_t>(ManyRecords::kMany, 10)},
      {"sync", [](MonDB& db) { (void)ManyRecords::AddAll(db, 10); },
       [](MonDB& db) {
         ManyRecords::Change(db, ManyRecords::kMany, 30);
         db.SyncMemoryToDisk();
       },
       std::vector<int64_t>(ManyRecords::kMany, 10), std::vector<int64_t>(ManyRecords::kMany, 30)},
  };
  for (const Case& c : cases) {
    int total;
    {  // How many writes and flushes the write makes.
      ManyRecords store(&clock_);
      auto db = store.Open();
      c.before(*db);
      int before = store.env_.writes() + store.env_.syncs();
      c.write(*db);
      total = store.env_.writes() + store.env_.syncs() - before;
      ASSERT_GE(total, 4);
      db.reset();
      ASSERT_EQ(store.LevelsAfterPowerCut(false, 0), c.new_levels);
    }
    for (int k = 1; k <= total; ++k) {
      for (uint32_t seed = 0; seed < 4; ++seed) {
        SCOPED_TRACE(std::string(c.what) + " dies at I/O " + std::to_string(k) + ", seed " +
                     std::to_string(seed));
        ManyRecords store(&clock_);
        auto db = store.Open();
        c.before(*db);
        store.env_.DieAt(k);
        c.write(*db);
        db.reset();
        auto levels = store.LevelsAfterPowerCut(seed != 0, seed * 7919 + uint32_t(k));
        EXPECT_TRUE(levels == c.old_levels || levels == c.new_levels) << levels.size();
        // Until the last flush the previous state is what is durable.
        if (k < total - 1) {
          EXPECT_EQ(levels, c.old_levels);
        }
      }
    }
  }
}

TEST_F(MonDBTest, StopClosesTheStore) {
  auto db = Open();
  ASSERT_TRUE(db->Stop().ok());
  // The object outlives its store: an add after Stop returns an error and must not crash.
  auto a = NewDevice("5");
  util::Status added = db->AddDevice(a);
  EXPECT_EQ(added.message(), "store is closed");
  // The file is free for another opener now.
  auto again = kv::DB::Open(path_);
  EXPECT_TRUE(again.ok());
}

// Several tasks at once: adders, deleters, lookups with changes, walkers and
// syncs. Run under ThreadSanitizer this checks the locking rule.
TEST_F(MonDBTest, ConcurrentUse) {
  auto db = Open();
  constexpr int kPerThread = 20;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto d = NewDevice(std::to_string(t * 1000 + i));
        ASSERT_TRUE(db->AddDevice(d).ok());
        if (i % 3 == 0) {
          ASSERT_TRUE(db->DeleteDevice(d->ID, "zw").ok());
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      for (const auto& d : db->GetDevices()) {
        RecordLock lock(&db->records_mu());
        if (auto found = db->GetDeviceByID(lock, d->ID, "zw")) {
          found->BatteryLevel += 1;
          found->IsDirty = true;
        }
      }
      db->MarkDirty();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      db->SyncMemoryToDisk();
      StatusReport(*db);
      db->TableLines();
    }
  });
  threads.clear();
  db->SyncMemoryToDisk();
  size_t size = db->Size();
  EXPECT_EQ(size, 2u * (kPerThread - 7));
  db = Reopen(std::move(db));
  EXPECT_EQ(db->Size(), size);  // deleted records were not written back by a sync
}

}  // namespace
}  // namespace waryfox::db
