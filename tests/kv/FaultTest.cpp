// I/O errors and power cuts, through an in-memory file system: whatever
// write or flush fails, the commit reports it, the previous state stays
// readable, and after a power cut (unflushed writes dropped or torn) the
// reopened file is consistent and holds a committed state.
#include <gtest/gtest.h>

#include "MemEnv.h"
#include "TestUtil.h"
#include "kv/DB.h"

namespace waryfox::kv {
namespace {

using testing::DumpAll;
using testing::MemEnv;
using State = std::map<std::string, std::string>;

const std::string kPath = "/mem/store.db";

Options MemOptions(MemEnv* env) {
  Options o;
  o.env = env;
  o.page_size = 1024;
  return o;
}

// State A: two buckets, small and multi-page values.
util::Status WriteA(DB& db) {
  return db.Update([](Tx& tx) {
    auto b = tx.CreateBucket("devices");
    if (!b.ok()) return b.status();
    for (int i = 0; i < 60; ++i) {
      auto st = b->Put(testing::Key64(uint64_t(i)),
                       std::string(size_t(i * 37 % 300), char('a' + i % 26)));
      if (!st.ok()) return st;
    }
    if (auto st = b->Put("big", std::string(5000, 'B')); !st.ok()) return st;
    if (auto st = b->SetSequence(60); !st.ok()) return st;
    auto other = tx.CreateBucket("other");
    if (!other.ok()) return other.status();
    return other->Put("x", "1");
  });
}

// Change B: deletes, rewrites, growth by many new pages, a bucket removed.
util::Status ApplyB(Tx& tx) {
  Bucket b = tx.Bucket("devices");
  if (!b) return b.status();
  for (int i = 0; i < 60; i += 3) {
    if (auto st = b.Delete(testing::Key64(uint64_t(i))); !st.ok()) return st;
  }
  for (int i = 100; i < 220; ++i) {
    if (auto st = b.Put(testing::Key64(uint64_t(i)), std::string(200, char('A' + i % 26)));
        !st.ok()) {
      return st;
    }
  }
  if (auto st = b.Put("big", std::string(9000, 'C')); !st.ok()) return st;
  auto seq = b.NextSequence();
  if (!seq.ok()) return seq.status();
  return tx.DeleteBucket("other");
}

struct Fixture {
  MemEnv env;
  std::unique_ptr<DB> db;
  State a, b;

  void SetUp() {
    auto db_or = DB::Open(kPath, MemOptions(&env));
    ASSERT_TRUE(db_or.ok()) << db_or.status().message();
    db = std::move(*db_or);
    ASSERT_TRUE(WriteA(*db).ok());
    a = DumpAll(*db);
  }
  util::Status CommitB() {
    auto tx = db->Begin(true);
    if (!tx.ok()) return tx.status();
    if (auto st = ApplyB(*tx); !st.ok()) return st;
    return tx->Commit();
  }
  // Closes, cuts the power and opens again; the file must be sound.
  void Reopen(bool tear, uint32_t seed) {
    db.reset();
    env.PowerCut(tear, seed);
    auto db_or = DB::Open(kPath, MemOptions(&env));
    ASSERT_TRUE(db_or.ok()) << db_or.status().message();
    db = std::move(*db_or);
    ASSERT_EQ(db->Check(), std::vector<std::string>{});
  }
};

// The I/O operations commit B performs (writes and flushes).
int CountCommitIo() {
  Fixture f;
  f.SetUp();
  int before = f.env.writes() + f.env.syncs();
  EXPECT_TRUE(f.CommitB().ok());
  f.b = DumpAll(*f.db);
  EXPECT_NE(f.a, f.b);
  return f.env.writes() + f.env.syncs() - before;
}

TEST(FaultTest, CommitCostsTwoFlushes) {
  Fixture f;
  f.SetUp();
  int syncs = f.env.syncs();
  ASSERT_TRUE(f.db->Update([](Tx& tx) { return tx.Bucket("other").Put("y", "2"); }).ok());
  EXPECT_EQ(f.env.syncs() - syncs, 2);
}

TEST(FaultTest, MachineDiesAtEveryIoOfACommit) {
  const int total = CountCommitIo();
  ASSERT_GT(total, 5);
  State b;
  {
    Fixture f;
    f.SetUp();
    ASSERT_TRUE(f.CommitB().ok());
    b = DumpAll(*f.db);
  }
  for (int k = 1; k <= total; ++k) {
    // Seed 0 drops every unflushed write; the others keep random torn subsets.
    for (uint32_t seed = 0; seed < 8; ++seed) {
      SCOPED_TRACE("I/O " + std::to_string(k) + " seed " + std::to_string(seed));
      Fixture f;
      f.SetUp();
      f.env.DieAt(k);
      EXPECT_FALSE(f.CommitB().ok());
      // The failed commit left the previous state in place for readers.
      EXPECT_EQ(DumpAll(*f.db), f.a);
      f.Reopen(seed != 0, seed * 7919 + uint32_t(k));
      State got = DumpAll(*f.db);
      EXPECT_TRUE(got == f.a || got == b);
      // Until the meta page is written, only the previous state can survive.
      if (k < total - 1) {
        EXPECT_EQ(got, f.a);
      }
      // And the file takes new commits.
      EXPECT_TRUE(f.db->Update([](Tx& tx) { return tx.Bucket("devices").Put("after", "x"); }).ok());
      EXPECT_EQ(f.db->Check(), std::vector<std::string>{});
    }
  }
}

TEST(FaultTest, FailedWriteOrFlushThenRetry) {
  const int total = CountCommitIo();
  for (int k = 1; k <= total; ++k) {
    for (bool sync : {false, true}) {
      SCOPED_TRACE(std::string(sync ? "flush " : "write ") + std::to_string(k));
      Fixture f;
      f.SetUp();
      if (sync) {
        f.env.FailSyncAt(k);
      } else {
        f.env.FailWriteAt(k);
      }
      util::Status first = f.CommitB();
      if (first.ok()) continue;  // fewer writes (or flushes) than k
      EXPECT_EQ(DumpAll(*f.db), f.a);
      util::Status retry = f.CommitB();
      if (!retry.ok()) {
        // Only a failure while writing the meta page may refuse further
        // writes, and then with a clear reason until the file is reopened.
        EXPECT_NE(retry.message().find("reopen"), std::string::npos) << retry.message();
        f.Reopen(false, 0);
        ASSERT_TRUE(f.CommitB().ok());
      }
      State b = DumpAll(*f.db);
      f.Reopen(false, 0);
      EXPECT_EQ(DumpAll(*f.db), b);
    }
  }
}

TEST(FaultTest, PowerCutWhileCreatingLeavesAnOpenableFile) {
  int total;
  {
    MemEnv env;
    auto db = DB::Open(kPath, MemOptions(&env));
    ASSERT_TRUE(db.ok());
    total = env.writes() + env.syncs();
  }
  for (int k = 1; k <= total; ++k) {
    for (bool tear : {false, true}) {
      SCOPED_TRACE("I/O " + std::to_string(k));
      MemEnv env;
      env.DieAt(k);
      EXPECT_FALSE(DB::Open(kPath, MemOptions(&env)).ok());
      env.PowerCut(tear, uint32_t(k));
      auto db = DB::Open(kPath, MemOptions(&env));
      ASSERT_TRUE(db.ok()) << db.status().message();
      EXPECT_EQ((*db)->Check(), std::vector<std::string>{});
    }
  }
  // Once Open returned, a power cut keeps the file.
  MemEnv env;
  ASSERT_TRUE(DB::Open(kPath, MemOptions(&env)).ok());
  env.PowerCut(true, 1);
  EXPECT_TRUE(env.Exists(kPath));
  EXPECT_TRUE(DB::Open(kPath, MemOptions(&env)).ok());
}

}  // namespace
}  // namespace waryfox::kv
