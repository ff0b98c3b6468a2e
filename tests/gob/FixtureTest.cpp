// Records written by the standard implementations: every stored value
// decodes to the record listed in the fixture's .expected.txt, and encodes
// back into a value that decodes to the same record.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RecordMessages.h"
#include "db/DeviceCodec.h"
#include "db/StoreForm.h"
#include "kv/DB.h"
#include "kv/Tx.h"

namespace waryfox::db {
namespace {

using gob::testing::Hex;
using gob::testing::Messages;

namespace fs = std::filesystem;

const std::string kFixtures = WARYFOX_SOURCE_DIR "/tests/fixtures/store/";

struct Stored {
  uint64_t sequence = 0;
  std::vector<std::pair<std::string, std::string>> records;  // key, value in key order
};

// Reads the devices bucket of a copy of the fixture.
Stored ReadStore(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("gob_fixture_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path copy = dir / name;
  fs::copy_file(kFixtures + name, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
  Stored out;
  {
    kv::Options opts;
    opts.read_only = true;
    auto db = kv::DB::Open(copy.string(), opts);
    EXPECT_TRUE(db.ok()) << db.status().message();
    if (!db.ok()) return out;
    util::Status s = (*db)->View([&](kv::Tx& tx) -> util::Status {
      kv::Bucket b = tx.Bucket("devices");
      if (!b) return b.status();
      out.sequence = b.Sequence();
      return b.ForEach([&](std::string_view k, std::string_view v) {
        out.records.emplace_back(std::string(k), std::string(v));
        return util::Status::OK();
      });
    });
    EXPECT_TRUE(s.ok()) << s.message();
  }
  fs::remove_all(dir);
  return out;
}

struct Expected {
  uint64_t sequence = 0;
  std::vector<nlohmann::ordered_json> records;
};

Expected ReadExpected(const std::string& name) {
  Expected out;
  std::ifstream in(kFixtures + name);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SEQUENCE ", 0) == 0) out.sequence = std::stoull(line.substr(9));
    if (line.rfind("RECORD ", 0) == 0)
      out.records.push_back(nlohmann::ordered_json::parse(line.substr(7)));
  }
  return out;
}

bool HasMapOfSeveral(const Device& d) {
  if (d.NumParams && d.NumParams->size() > 1) return true;
  if (d.StrParams && d.StrParams->size() > 1) return true;
  return d.ActiveRules && d.ActiveRules->Rules && d.ActiveRules->Rules->size() > 1;
}

class FixtureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FixtureTest, EveryRecordDecodesToItsExpectedForm) {
  Stored stored = ReadStore(GetParam() + ".db");
  Expected expected = ReadExpected(GetParam() + ".expected.txt");
  ASSERT_FALSE(expected.records.empty());
  EXPECT_EQ(stored.sequence, expected.sequence);
  ASSERT_EQ(stored.records.size(), expected.records.size());
  int byte_identical = 0;
  for (size_t i = 0; i < stored.records.size(); i++) {
    const auto& [key, value] = stored.records[i];
    auto d = DecodeDevice(value);
    ASSERT_TRUE(d.ok()) << "record " << i << ": " << d.status().message();
    EXPECT_EQ(DeviceToStoreForm(*d), expected.records[i]) << "record " << i;
    std::string want_key(8, '\0');
    for (int b = 0; b < 8; b++)
      want_key[7 - b] = static_cast<char>((static_cast<int64_t>(d->ID) >> (8 * b)) & 0xff);
    EXPECT_EQ(key, want_key) << "record " << i;

    auto again = EncodeDevice(*d);
    ASSERT_TRUE(again.ok()) << again.status().message();
    auto back = DecodeDevice(*again);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_TRUE(*back == *d) << "record " << i;

    // Same definitions where the writer has no choice of names, and the same
    // value bytes unless a map's entry order (free) may differ.
    auto theirs = Messages(value), ours = Messages(*again);
    ASSERT_EQ(theirs.size(), 10u);
    ASSERT_EQ(ours.size(), 10u);
    for (size_t m : {0, 1, 2, 4, 6})
      EXPECT_EQ(ours[m], theirs[m]) << "record " << i << " message " << m + 1;
    if (!HasMapOfSeveral(*d)) {
      EXPECT_EQ(ours[9], theirs[9]) << "record " << i;
      byte_identical++;
    }
  }
  // Every record of the small file has a map of several entries.
  if (GetParam() == "many") {
    EXPECT_GT(byte_identical, 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Store, FixtureTest, ::testing::Values("small", "many"));

}  // namespace
}  // namespace waryfox::db
