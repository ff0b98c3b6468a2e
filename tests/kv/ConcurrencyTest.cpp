// Readers in other threads walk the store while a writer commits: every
// reader sees one whole commit, never a mix, and the file stays sound.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "MemEnv.h"
#include "TestUtil.h"
#include "kv/DB.h"

namespace waryfox::kv {
namespace {

TEST(ConcurrencyTest, ReadersSeeWholeCommitsWhileWriterRuns) {
  testing::MemEnv env;
  Options o;
  o.env = &env;
  o.page_size = 1024;
  auto db_or = DB::Open("/mem/conc.db", o);
  ASSERT_TRUE(db_or.ok());
  DB& db = **db_or;
  constexpr int kKeys = 60;
  auto write_round = [&](int round) {
    return db.Update([&](Tx& tx) {
      auto b = tx.CreateBucketIfNotExists("devices");
      if (!b.ok()) return b.status();
      for (int k = 0; k < kKeys; ++k) {
        // Every key carries the round; sizes vary so pages split and merge.
        std::string v =
            std::to_string(round) + std::string(size_t((round * 7 + k * 13) % 400), '.');
        if (auto st = b->Put(testing::Key64(uint64_t(k)), v); !st.ok()) return st;
      }
      return util::Status::OK();
    });
  };
  ASSERT_TRUE(write_round(0).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> snapshots{0};
  auto reader = [&] {
    while (!stop.load()) {
      auto st = db.View([&](Tx& tx) {
        std::set<std::string> rounds;
        int n = 0;
        auto walk = tx.Bucket("devices").ForEach([&](std::string_view, std::string_view v) {
          rounds.insert(std::string(v.substr(0, v.find('.'))));
          ++n;
          return util::Status::OK();
        });
        EXPECT_TRUE(walk.ok()) << walk.message();
        EXPECT_EQ(n, kKeys);
        EXPECT_EQ(rounds.size(), 1u) << "a snapshot mixes commits";
        return walk;
      });
      if (!st.ok()) return;
      ++snapshots;
    }
  };
  std::thread r1(reader), r2(reader);
  // Keep committing until the readers have met a good number of snapshots.
  for (int round = 1; round <= 150 || (snapshots.load() < 50 && round < 100000); ++round) {
    ASSERT_TRUE(write_round(round).ok());
  }
  stop = true;
  r1.join();
  r2.join();
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_EQ(db.Check(), std::vector<std::string>{});
}

}  // namespace
}  // namespace waryfox::kv
