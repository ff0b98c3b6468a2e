// Files written by the standard implementation of the page format: they open,
// their "devices" bucket walks in key order with the expected sequence and
// keys, Check finds nothing, and they stay readable and consistent after we
// write to them.
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "kv/DB.h"

namespace waryfox::kv {
namespace {

using testing::CopyFixture;
using testing::Key64;
using testing::TempDir;

// What a fixture's text file promises about its database: the "devices" sequence and the record
// ids. Both tests load it first, turn the ids into keys with Key64 and compare them with what the
// opened store returns.
struct Expected {
  uint64_t sequence = 0;
  std::vector<uint64_t> ids;
};

// Picks lines out by prefix, since rfind with position 0 matches only at the start, and skips the
// rest. stoull stops at the first non-digit, so RECORD {"ID":7,... yields 7. A file that can't be
// opened gives sequence 0 and no ids instead of an error.
Expected ReadExpected(const std::string& name) {
  std::ifstream in(testing::FixturePath(name));
  Expected e;
  std::string line;
  const std::string seq = "SEQUENCE ", rec = "RECORD {\"ID\":";
  while (std::getline(in, line)) {
    if (line.rfind(seq, 0) == 0) e.sequence = std::stoull(line.substr(seq.size()));
    if (line.rfind(rec, 0) == 0) e.ids.push_back(std::stoull(line.substr(rec.size())));
  }
  return e;
}

// The parameter is a base name, to which the tests append ".db" and ".expected.txt".
class FixtureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FixtureTest, WalksDevicesAndPassesCheck) {
  TempDir dir;
  std::string path = CopyFixture(dir, GetParam() + ".db");
  Expected want = ReadExpected(GetParam() + ".expected.txt");
  ASSERT_FALSE(want.ids.empty());

  // Both modes open the same copy; each handle is destroyed at the end of its pass, before the
  // next open.
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    Options opts;
    opts.read_only = read_only;
    auto db = DB::Open(path, opts);
    ASSERT_TRUE(db.ok()) << db.status().message();
    EXPECT_EQ((*db)->Check(), std::vector<std::string>{});
    auto st = (*db)->View([&](Tx& tx) {
      Bucket b = tx.Bucket("devices");
      if (!b) return b.status();
      // EXPECT rather than ASSERT inside these lambdas: a fatal assertion does a bare return,
      // which won't compile where a Status is returned.
      EXPECT_EQ(b.Sequence(), want.sequence);
      std::vector<std::string> keys;
      auto walk = b.ForEach([&](std::string_view k, std::string_view v) {
        keys.emplace_back(k);
        EXPECT_GT(v.size(), 1000u);  // every record carries its type definitions
        return util::Status::OK();
      });
      EXPECT_TRUE(walk.ok()) << walk.message();
      std::vector<std::string> want_keys;
      for (uint64_t id : want.ids) want_keys.push_back(Key64(id));
      // The walk yields key order, so the ids are sorted as encoded keys, whatever their order in
      // the text file.
      std::sort(want_keys.begin(), want_keys.end());
      EXPECT_EQ(keys, want_keys);
      // Point reads find every record, backwards walk mirrors forwards.
      for (const auto& k : want_keys) {
        auto v = b.Get(k);
        EXPECT_TRUE(v.ok() && v->has_value());
      }
      Cursor c = b.NewCursor();
      std::vector<std::string> back;
      for (bool ok = c.Last(); ok; ok = c.Prev()) back.emplace_back(c.key());
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, keys);
      return util::Status::OK();
    });
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

TEST_P(FixtureTest, StaysConsistentAfterOurWrites) {
  TempDir dir;
  std::string path = CopyFixture(dir, GetParam() + ".db");
  Expected want = ReadExpected(GetParam() + ".expected.txt");
  {
    // The inner scope destroys this handle before the file is opened again below, so the later
    // checks read what reached the file.
    auto db = DB::Open(path);
    ASSERT_TRUE(db.ok()) << db.status().message();
    // Delete every other record, rewrite the rest bigger, add new ones.
    auto st = (*db)->Update([&](Tx& tx) {
      Bucket b = tx.Bucket("devices");
      if (!b) return b.status();
      for (size_t i = 0; i < want.ids.size(); ++i) {
        std::string k = Key64(want.ids[i]);
        // Even positions go, odd ones stay: of 5 ids, positions 0, 2 and 4 are deleted, 1 and 3
        // rewritten.
        if (i % 2 == 0) {
          if (auto s = b.Delete(k); !s.ok()) return s;
        } else {
          if (auto s = b.Put(k, std::string(3000, 'x')); !s.ok()) return s;
        }
      }
      // The new record takes the next sequence number as its key, expected to be want.sequence + 1
      // after reopening.
      auto next = b.NextSequence();
      if (!next.ok()) return next.status();
      return b.Put(Key64(*next), "new");
    });
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ((*db)->Check(), std::vector<std::string>{});
  }
  auto db = DB::Open(path);
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_EQ((*db)->Check(), std::vector<std::string>{});
  auto st = (*db)->View([&](Tx& tx) {
    Bucket b = tx.Bucket("devices");
    EXPECT_EQ(b.Sequence(), want.sequence + 1);
    size_t n = 0;
    auto walk = b.ForEach([&](std::string_view, std::string_view) {
      ++n;
      return util::Status::OK();
    });
    // Rounded-down half survives, plus the new record: 5 ids leave 2 + 1 = 3.
    EXPECT_EQ(n, want.ids.size() / 2 + 1);
    auto v = b.Get(Key64(want.sequence + 1));
    EXPECT_TRUE(v.ok() && v->has_value() && **v == "new");
    return walk;
  });
  EXPECT_TRUE(st.ok()) << st.message();
}

// Each name runs through both tests, so a new one needs its database and its expected text file.
INSTANTIATE_TEST_SUITE_P(Store, FixtureTest, ::testing::Values("small", "many"));

}  // namespace
}  // namespace waryfox::kv
