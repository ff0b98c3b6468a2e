// Randomised operations against an in-memory model: puts (values from empty
// to several pages), deletes, nested bucket creation and deletion, sequences,
// commits and rollbacks, reopening now and then, and long-lived readers that
// must keep seeing their snapshot while later commits free and reuse pages.
// After every commit Check is clean and the file equals the model.
#include <map>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "TestUtil.h"
#include "kv/DB.h"

namespace waryfox::kv {
namespace {

struct MBucket {
  std::map<std::string, std::string> kv;
  std::map<std::string, MBucket> sub;
  uint64_t seq = 0;
  bool operator==(const MBucket&) const = default;
};

void PrintTo(const MBucket& b, std::ostream* os) {
  *os << "{seq " << b.seq << ", " << b.kv.size() << " keys:";
  int n = 0;
  for (const auto& [k, v] : b.kv) {
    if (++n > 6) {
      *os << " ...";
      break;
    }
    *os << " " << ::testing::PrintToString(k) << "(" << v.size() << ")";
  }
  for (const auto& [k, sb] : b.sub) {
    *os << " [" << k << ": ";
    PrintTo(sb, os);
    *os << "]";
  }
  *os << "}";
}

// Reads a bucket back into the model's form.
util::Status Load(const Bucket& b, MBucket* out, int depth = 0) {
  out->seq = b.Sequence();
  Cursor c = b.NewCursor();
  for (bool ok = c.First(); ok; ok = c.Next()) {
    if (c.is_bucket()) {
      Bucket nb = b.NestedBucket(c.key());
      if (!nb) return nb.status();
      if (auto st = Load(nb, &out->sub[std::string(c.key())], depth + 1); !st.ok()) return st;
    } else {
      out->kv.emplace(std::string(c.key()), std::string(c.value()));
    }
  }
  return c.status();
}

MBucket Snapshot(Tx& tx) {
  MBucket root;
  auto st = Load(tx.Root(), &root);
  EXPECT_TRUE(st.ok()) << st.message();
  root.seq = 0;  // the root's own sequence is not modelled
  return root;
}

class Model {
 public:
  explicit Model(uint32_t seed) : rng_(seed) {}

  std::string Key() {
    // Short keys from a small space (so puts replace and deletes hit),
    // some with bytes >= 0x80 to exercise unsigned ordering.
    int n = Uniform(0, 400);
    std::string k = "k" + std::to_string(n);
    if (n % 7 == 0) k.push_back(char(0xF0 + n % 10));
    if (n % 11 == 0) k.append(size_t(n % 50), 'z');
    return k;
  }
  std::string Value(uint32_t page_size) {
    int r = Uniform(0, 99);
    size_t len;
    if (r < 10) {
      len = 0;
    } else if (r < 80) {
      len = size_t(Uniform(1, 100));
    } else if (r < 95) {
      len = size_t(Uniform(100, int(page_size)));
    } else {
      len = size_t(Uniform(int(page_size), int(page_size) * 4));
    }
    std::string v(len, '\0');
    for (auto& ch : v) ch = char(rng_() & 0xFF);
    return v;
  }
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::mt19937 rng_;
};

const char* kTop[] = {"alpha", "beta", "devices"};

struct Reader {
  Tx tx;
  MBucket expect;
};

struct ModelParam {
  uint32_t seed;
  uint32_t page_size;
  // The page cache's bound: the default, or so small that pages are dropped
  // and replaced all the time (never a stale page read back).
  size_t cache_bytes = Options{}.cache_bytes;
};

class ModelTest : public ::testing::TestWithParam<ModelParam> {};

TEST_P(ModelTest, RandomOperationsMatchModel) {
  const uint32_t kPageSize = GetParam().page_size;
  if (const char* seed = getenv("KV_MODEL_SEED")) SCOPED_TRACE(seed);
  testing::TempDir dir;
  const std::string path = dir.File("model.db");
  Options opts;
  opts.page_size = kPageSize;
  opts.cache_bytes = GetParam().cache_bytes;
  auto db_or = DB::Open(path, opts);
  ASSERT_TRUE(db_or.ok()) << db_or.status().message();
  std::unique_ptr<DB> db = std::move(*db_or);

  Model rnd(getenv("KV_MODEL_SEED") ? uint32_t(atoi(getenv("KV_MODEL_SEED"))) : GetParam().seed);
  MBucket committed;
  std::vector<std::unique_ptr<Reader>> readers;
  int commits = 0;

  for (int round = 0; round < 300; ++round) {
    auto tx_or = db->Begin(true);
    ASSERT_TRUE(tx_or.ok()) << tx_or.status().message();
    Tx tx = std::move(*tx_or);
    MBucket model = committed;
    const int ops = rnd.Uniform(1, 25);
    for (int i = 0; i < ops; ++i) {
      const char* top = kTop[rnd.Uniform(0, 2)];
      auto b_or = tx.CreateBucketIfNotExists(top);
      ASSERT_TRUE(b_or.ok()) << b_or.status().message();
      Bucket b = *b_or;
      MBucket* mb = &model.sub[top];
      // Sometimes work inside a nested bucket.
      if (rnd.Uniform(0, 4) == 0) {
        std::string name = "nest" + std::to_string(rnd.Uniform(0, 2));
        if (mb->kv.count(name) == 0) {
          auto nb = b.CreateBucketIfNotExists(name);
          ASSERT_TRUE(nb.ok()) << nb.status().message();
          b = *nb;
          mb = &mb->sub[name];
        }
      }
      int op = rnd.Uniform(0, 99);
      if (op < 55) {
        std::string k = rnd.Key();
        if (mb->sub.count(k) != 0) continue;
        std::string v = rnd.Value(kPageSize);
        ASSERT_TRUE(b.Put(k, v).ok());
        mb->kv[k] = v;
      } else if (op < 85) {
        std::string k = rnd.Key();
        if (mb->sub.count(k) != 0) continue;
        ASSERT_TRUE(b.Delete(k).ok());
        mb->kv.erase(k);
      } else if (op < 90) {
        auto s = b.NextSequence();
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(*s, ++mb->seq);
      } else if (op < 95) {
        // Delete a whole top-level bucket (nested ones go with it).
        ASSERT_TRUE(tx.DeleteBucket(top).ok());
        model.sub.erase(top);
      } else {
        // Bulk: a run of ascending keys, enough to split pages.
        int base = rnd.Uniform(0, 1000);
        for (int j = 0; j < 60; ++j) {
          std::string k = "bulk" + std::to_string(base + j);
          std::string v(size_t(rnd.Uniform(0, 60)), char('a' + j % 26));
          ASSERT_TRUE(b.Put(k, v).ok());
          mb->kv[k] = v;
        }
      }
    }
    // Reads inside the write transaction see its own changes.
    ASSERT_EQ(Snapshot(tx), model) << "round " << round;

    if (rnd.Uniform(0, 9) == 0) {
      ASSERT_TRUE(tx.Rollback().ok());
    } else {
      auto st = tx.Commit();
      ASSERT_TRUE(st.ok()) << st.message();
      committed = model;
      ++commits;
      auto problems = db->Check();
      ASSERT_EQ(problems, std::vector<std::string>{}) << "round " << round;
    }

    // Long-lived readers keep their snapshot while later commits reuse pages.
    if (rnd.Uniform(0, 14) == 0 && readers.size() < 3) {
      auto r = db->Begin(false);
      ASSERT_TRUE(r.ok());
      readers.push_back(std::make_unique<Reader>(Reader{std::move(*r), committed}));
    }
    if (!readers.empty() && rnd.Uniform(0, 9) == 0) {
      Reader& r = *readers.front();
      EXPECT_EQ(Snapshot(r.tx), r.expect) << "reader snapshot changed, round " << round;
      readers.erase(readers.begin());
    }

    if (rnd.Uniform(0, 39) == 0) {
      readers.clear();
      db.reset();
      auto again = DB::Open(path, opts);
      ASSERT_TRUE(again.ok()) << again.status().message();
      db = std::move(*again);
      auto tx2 = db->Begin(false);
      ASSERT_TRUE(tx2.ok());
      ASSERT_EQ(Snapshot(*tx2), committed) << "after reopen, round " << round;
    }
  }
  for (auto& r : readers) EXPECT_EQ(Snapshot(r->tx), r->expect);
  readers.clear();
  EXPECT_GT(commits, 220);

  // Everything deleted: the file keeps its pages as free ones and stays sound.
  ASSERT_TRUE(db->Update([&](Tx& tx) {
                  for (const char* top : kTop) {
                    if (tx.Bucket(top)) {
                      if (auto st = tx.DeleteBucket(top); !st.ok()) return st;
                    }
                  }
                  return util::Status::OK();
                }).ok());
  EXPECT_EQ(db->Check(), std::vector<std::string>{});
  auto stats = db->GetStats();
  // In use: two meta pages, the root leaf and the freelist's own pages.
  const uint64_t freelist_pages = (16 + 8 * stats.page_count) / kPageSize + 1;
  EXPECT_LE(stats.page_count - stats.free_pages - stats.pending_pages, 3 + freelist_pages);
}

// Small pages give deep trees and many splits and overflow values; the
// system page size is what real files use.
INSTANTIATE_TEST_SUITE_P(Pages, ModelTest,
                         ::testing::Values(ModelParam{12345, 1024}, ModelParam{777, 4096},
                                           ModelParam{4242, 1024, 0},
                                           ModelParam{99, 1024, 3 * 1024}));

}  // namespace
}  // namespace waryfox::kv
