// The store tool, run as a process against the fixtures and fresh files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/DeviceCodec.h"
#include "db/MonDB.h"
#include "kv/DB.h"
#include "tests/support/TempDir.h"

namespace waryfox::db {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kTool = std::string(WARYFOX_BINARY_DIR) + "/bin/waryfox-store";
const std::string kFixtures = std::string(WARYFOX_SOURCE_DIR) + "/tests/fixtures/store/";
const std::string kBeyondBudget =
    std::string(WARYFOX_SOURCE_DIR) + "/tests/fixtures/damaged/record_beyond_budget.bin";

using testsupport::ReadAll;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

class StoreToolTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }

  // Runs the tool with args (shell words) and `input` on standard input.
  ToolRun Tool(const std::string& args, const std::string& input = "") {
    std::string in = Path("stdin"), out = Path("stdout"), err = Path("stderr");
    std::ofstream(in, std::ios::binary) << input;
    std::string cmd = kTool + " " + args + " <" + in + " >" + out + " 2>" + err;
    int raw = std::system(cmd.c_str());
    ToolRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
  }

  testsupport::TempDir dir_;
};

// The expected file: "SEQUENCE n" and one "RECORD {json}" per record in key order.
struct Expected {
  uint64_t sequence = 0;
  std::vector<Json> records;
};
Expected ReadExpected(const std::string& name) {
  Expected e;
  std::ifstream in(kFixtures + name + ".expected.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SEQUENCE ", 0) == 0) e.sequence = std::stoull(line.substr(9));
    if (line.rfind("RECORD ", 0) == 0) e.records.push_back(Json::parse(line.substr(7)));
  }
  return e;
}

TEST_F(StoreToolTest, DumpReproducesTheFixtures) {
  for (const std::string name : {"small", "many"}) {
    Expected want = ReadExpected(name);
    ASSERT_FALSE(want.records.empty());
    std::string db = kFixtures + name + ".db";
    std::string before = ReadAll(db);
    ToolRun r = Tool("dump " + db);
    ASSERT_EQ(r.status, 0) << r.err;
    Json got = Json::parse(r.out);
    EXPECT_EQ(got["sequence"], want.sequence) << name;
    ASSERT_EQ(got["devices"].size(), want.records.size()) << name;
    for (size_t i = 0; i < want.records.size(); ++i) {
      EXPECT_EQ(got["devices"][i], want.records[i]) << name << " record " << i;
    }
    // Key order of the dump keeps the field order of every record.
    auto ordered = nlohmann::ordered_json::parse(r.out);
    auto it = ordered["devices"][0].begin();
    EXPECT_EQ(it.key(), "ID");
    EXPECT_EQ(ReadAll(db), before);
  }
}

TEST_F(StoreToolTest, LoadThenDumpRoundTrips) {
  ToolRun dumped = Tool("dump " + kFixtures + "many.db");
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  for (const std::string mode : {"", " --one-transaction"}) {
    std::string file = Path("copy" + std::to_string(mode.size()) + ".db");
    ToolRun loaded = Tool("load " + file + mode, dumped.out);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ToolRun again = Tool("dump " + file);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Json::parse(again.out), Json::parse(dumped.out)) << mode;
    ToolRun checked = Tool("check " + file);
    EXPECT_EQ(checked.status, 0) << checked.out;
  }
}

TEST_F(StoreToolTest, LoadAssignsIdentifiers) {
  std::string file = Path("ids.db");
  ToolRun r = Tool("load " + file, R"({"sequence": 3, "devices": [
      {"Address": "a", "Technology": "zw"},
      {"ID": 10, "Address": "b", "Technology": "zw"},
      {"ID": 0, "Address": "c", "Technology": "zigbee"}]})");
  ASSERT_EQ(r.status, 0) << r.err;
  // A second load adds after the raised sequence and replaces a given ID.
  r = Tool("load " + file, R"({"devices": [{"Address": "d"}, {"ID": 10, "Address": "B"}]})");
  ASSERT_EQ(r.status, 0) << r.err;
  ToolRun d = Tool("dump " + file);
  ASSERT_EQ(d.status, 0) << d.err;
  Json got = Json::parse(d.out);
  EXPECT_EQ(got["sequence"], 13);
  std::vector<std::pair<int, std::string>> ids;
  for (const auto& dev : got["devices"]) ids.emplace_back(dev["ID"], dev["Address"]);
  std::vector<std::pair<int, std::string>> want{{10, "B"}, {11, "a"}, {12, "c"}, {13, "d"}};
  EXPECT_EQ(ids, want);

  // The daemon's database reads the file and continues the sequence.
  {
    auto mdb = MonDB::NewMonDB(file);
    ASSERT_TRUE(mdb.ok()) << mdb.status().message();
    EXPECT_EQ((*mdb)->Size(), 4u);
    auto dev = std::make_shared<Device>();
    dev->Address = "e";
    ASSERT_TRUE((*mdb)->AddDevice(dev).ok());
    EXPECT_EQ(dev->ID, 14);
  }
}

// A store aged by four hours: every time stamp set is moved back, in any
// zone, and "never" stays never; everything else is unchanged.
TEST_F(StoreToolTest, AgeMovesEverySetTimeBack) {
  std::string file = Path("age.db");
  ToolRun r = Tool("load " + file, R"({"devices": [
      {"ID": 1, "Address": "7", "Technology": "zw", "MonOpStatus": "pip",
       "LastContact": "2026-03-01T12:00:00.5Z", "LastPing": "2026-03-01T14:30:00+02:00",
       "LastPowerOutage": "2026-03-01T03:00:00Z"},
      {"ID": 2, "Address": "8", "Technology": "zigbee"}]})");
  ASSERT_EQ(r.status, 0) << r.err;
  ToolRun before = Tool("dump " + file);
  ASSERT_EQ(before.status, 0) << before.err;
  r = Tool("age " + file + " 240");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("2 records"), std::string::npos) << r.err;
  ToolRun after = Tool("dump " + file);
  ASSERT_EQ(after.status, 0) << after.err;

  Json want = Json::parse(before.out);
  Json& first = want["devices"][0];
  first["LastContact"] = "2026-03-01T08:00:00.5Z";
  first["LastPing"] = "2026-03-01T10:30:00+02:00";
  first["LastPowerOutage"] = "2026-02-28T23:00:00Z";
  EXPECT_EQ(Json::parse(after.out), want);
  EXPECT_EQ(Tool("check " + file).status, 0);

  // A daemon's database reads the aged file.
  auto mdb = MonDB::NewMonDB(file);
  ASSERT_TRUE(mdb.ok()) << mdb.status().message();
  EXPECT_EQ((*mdb)->Size(), 2u);
}

// The service's blind-time record beside the records ages with them, and
// the check reads it: one that does not decode is a problem.
TEST_F(StoreToolTest, BlindTimeRecordAgesAndIsChecked) {
  std::string file = Path("blind.db");
  ASSERT_EQ(Tool("load " + file, R"({"devices": [{"ID": 1, "Address": "7"}]})").status, 0);
  BlindRecord record;
  record.last_running = util::Time::FromUnix(1772366400, 0);  // 2026-03-01T12:00:00Z
  record.periods = {{record.last_running.Add(-std::chrono::hours(2)),
                     record.last_running.Add(-std::chrono::hours(1))}};
  {
    auto mdb = MonDB::NewMonDB(file);
    ASSERT_TRUE(mdb.ok()) << mdb.status().message();
    ASSERT_TRUE((*mdb)->PutBlindRecord(record).ok());
  }
  ToolRun checked = Tool("check " + file);
  EXPECT_EQ(checked.status, 0) << checked.out;
  ToolRun aged = Tool("age " + file + " 240");
  ASSERT_EQ(aged.status, 0) << aged.err;
  {
    auto mdb = MonDB::NewMonDB(file);
    ASSERT_TRUE(mdb.ok()) << mdb.status().message();
    auto back = (*mdb)->GetBlindRecord();
    ASSERT_TRUE(back.ok() && back->has_value()) << back.status().message();
    ShiftTimes(record, -std::chrono::hours(4));
    EXPECT_TRUE((*back)->last_running.Equal(record.last_running))
        << (*back)->last_running.FormatRFC3339();
    EXPECT_EQ((*back)->periods, record.periods);
  }
  {
    auto db = kv::DB::Open(file, {});
    ASSERT_TRUE(db.ok()) << db.status().message();
    ASSERT_TRUE((*db)
                    ->Update([](kv::Tx& tx) {
                      return tx.Bucket(kServiceBucket).Put(kBlindTimeKey, "{\"blind\": 1}");
                    })
                    .ok());
    ASSERT_TRUE((*db)->Close().ok());
  }
  checked = Tool("check " + file);
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.out.find("blind time record lacks"), std::string::npos) << checked.out;
  aged = Tool("age " + file + " 10");
  EXPECT_EQ(aged.status, 1);
  EXPECT_NE(aged.err.find("left as it was"), std::string::npos) << aged.err;
}

TEST_F(StoreToolTest, BadInputChangesNothing) {
  std::string file = Path("bad.db");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "not a JSON document"},
      {R"([])", "expected"},
      {R"({"devices": {}})", "expected"},
      {R"({"sequence": -1, "devices": []})", "sequence"},
      {R"({"devices": [], "extra": 1})", "extra"},
      {R"({"devices": [{"ID": "x"}]})", "device 0: field ID"},
      {R"({"devices": [{"ID": -4}]})", "negative"},
      {R"({"devices": [{"ID": 2}, {"ID": 2}]})", "share ID 2"},
      {R"({"devices": [{"LastPing": "soon"}]})", "LastPing"},
  };
  for (const auto& [input, want] : cases) {
    ToolRun r = Tool("load " + file, input);
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_NE(r.err.find(want), std::string::npos) << input << " -> " << r.err;
    EXPECT_FALSE(fs::exists(file)) << input;
  }
}

TEST_F(StoreToolTest, UsageErrors) {
  for (const std::string args :
       {"", "frobnicate x", "dump", "dump a b", "check", "load", "load a b", "load a --all-at-once",
        "age a", "age a -5", "age a 4h", "age a 1 2"}) {
    ToolRun r = Tool(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find("usage: waryfox-store"), std::string::npos) << args;
  }
  EXPECT_EQ(Tool("--help").status, 0);
}

TEST_F(StoreToolTest, MissingOrForeignFiles) {
  ToolRun r = Tool("dump " + Path("nope.db"));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(Path("nope.db")));
  std::ofstream(Path("junk.db")) << std::string(8192, 'j');
  EXPECT_EQ(Tool("dump " + Path("junk.db")).status, 1);
  EXPECT_EQ(Tool("check " + Path("junk.db")).status, 1);
}

TEST_F(StoreToolTest, CheckReportsUndecodableRecordsAndDumpSkipsThem) {
  std::string file = Path("damaged.db");
  {
    auto store = kv::DB::Open(file);
    ASSERT_TRUE(store.ok());
    Device good;
    good.ID = 1;
    good.Address = "1";
    auto bytes = EncodeDevice(good);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE((*store)
                    ->Update([&](kv::Tx& tx) -> util::Status {
                      auto b = tx.CreateBucketIfNotExists(MonDB::kBucket);
                      if (!b.ok()) return b.status();
                      util::Status s = b->Put(MonDB::Itob(1), *bytes);
                      if (s.ok()) s = b->Put(MonDB::Itob(2), "\x03\xff\x81\x00");
                      if (s.ok()) s = b->Put(MonDB::Itob(7), *bytes);  // key and ID disagree
                      // A record that would decode to far more than its size.
                      if (s.ok()) s = b->Put(MonDB::Itob(3), ReadAll(kBeyondBudget));
                      return s;
                    })
                    .ok());
  }
  std::string before = ReadAll(file);
  ToolRun c = Tool("check " + file);
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("record under key 2 does not decode"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("key 7 holds the record with ID 1"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("record under key 3 does not decode: decode record: the record of"),
            std::string::npos)
      << c.out;
  ToolRun d = Tool("dump " + file);
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(Json::parse(d.out)["devices"].size(), 2u);
  EXPECT_NE(d.err.find("key 2"), std::string::npos);
  EXPECT_EQ(ReadAll(file), before);

  // A torn newest meta: the file opens in its older state, and check says so.
  std::string torn = before;
  auto le64 = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(torn[at + i]);
    return v;
  };
  const size_t ps = static_cast<size_t>(le64(24) & 0xFFFFFFFF);
  const size_t newest = le64(ps + 64) > le64(64) ? 1 : 0;
  torn[newest * ps + 70] ^= 0x01;  // inside its transaction id
  std::ofstream(file, std::ios::binary | std::ios::trunc) << torn;
  c = Tool("check " + file);
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("meta page " + std::to_string(newest) + " is unusable: checksum mismatch"),
            std::string::npos)
      << c.out;
}

TEST_F(StoreToolTest, CheckReportsRecordsWithRefusedAddresses) {
  std::string file = Path("poisoned.db");
  {
    auto store = kv::DB::Open(file);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)
                    ->Update([&](kv::Tx& tx) -> util::Status {
                      auto b = tx.CreateBucketIfNotExists(MonDB::kBucket);
                      if (!b.ok()) return b.status();
                      int32_t id = 0;
                      for (const char* address : {"12", "ctl\x01x", "../../etc/passwd"}) {
                        Device d;
                        d.ID = ++id;
                        d.Address = address;
                        auto bytes = EncodeDevice(d);
                        if (!bytes.ok()) return bytes.status();
                        util::Status s = b->Put(MonDB::Itob(id), *bytes);
                        if (!s.ok()) return s;
                      }
                      return util::Status::OK();
                    })
                    .ok());
  }
  std::string before = ReadAll(file);
  ToolRun c = Tool("check " + file);
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("record under key 2: device address \"ctl\\x01x\" refused: it holds a "
                       "control character; the service does not monitor it"),
            std::string::npos)
      << c.out;
  EXPECT_NE(c.out.find("record under key 3: device address \"../../etc/passwd\" refused: it "
                       "holds '/'"),
            std::string::npos)
      << c.out;
  EXPECT_EQ(c.out.find("key 1"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("2 problem(s)"), std::string::npos) << c.out;
  EXPECT_EQ(ReadAll(file), before);
}

TEST_F(StoreToolTest, AFileInUseGivesAClearMessage) {
  std::string file = Path("busy.db");
  auto held = MonDB::NewMonDB(file);  // as a running daemon holds it
  ASSERT_TRUE(held.ok());
  for (const std::string cmd : {"dump ", "check ", "load "}) {
    auto start = std::chrono::steady_clock::now();
    ToolRun r = Tool(cmd + file, R"({"devices": []})");
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_NE(r.err.find("in use"), std::string::npos) << cmd << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

}  // namespace
}  // namespace waryfox::db
