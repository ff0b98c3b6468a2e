// Damaged and hostile files: each gives a clear error on open, on access or
// from Check, never a crash, an endless walk or a huge allocation.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "RawFile.h"
#include "TestUtil.h"
#include "kv/DB.h"

namespace waryfox::kv {
namespace {

using testing::Key64;
using Bytes = std::vector<uint8_t>;

// Small pages let a few hundred keys form a tree with branches. All byte offsets in this test are
// computed from this size, so the sample must be created with it.
constexpr uint32_t kPs = 1024;

// Where the interesting pages of the sample file are.
struct Layout {
  // The newest meta of the undamaged file; its root and freelist say where to aim the damage.
  Meta meta;
  uint64_t root_leaf;     // the root bucket's page
  size_t devices_elem;    // offset of the "devices" element in it
  uint64_t branch;        // the devices tree's branch just above its first leaves
  uint64_t leaf0, leaf1;  // its first two children
};

// Finds the pages by reading raw bytes, without the engine. It relies on the sample's shape: the
// root bucket is a single leaf, and "devices" is too large for one page, so its root is a branch
// with at least two children. A change to the sample in SetUp must keep this shape.
Layout Locate(const Bytes& f) {
  Layout l;
  l.meta = testing::CurrentMeta(f, kPs);
  l.root_leaf = l.meta.root;
  const uint8_t* r = f.data() + l.root_leaf * kPs;
  for (uint16_t i = 0; i < Le16(r + 10); ++i) {
    // A page header takes 16 bytes, with the type at 8, the count at 10 and the overflow at 12.
    // Leaf elements of 16 bytes follow: flags at 0, data offset at 4, key size at 8, value size at
    // 12. The data offset counts from the element itself, not from the page.
    const uint8_t* e = r + 16 + 16 * i;
    std::string key(reinterpret_cast<const char*>(e + Le32(e + 4)), Le32(e + 8));
    if (key == "devices") {
      l.devices_elem = size_t(l.root_leaf * kPs + 16 + 16 * i);
      // The value lies right behind its key, and a bucket's value begins with the id of its root
      // page.
      l.branch = Le64(e + Le32(e + 4) + Le32(e + 8));
    }
  }
  // Down the leftmost path to the branch just above the leaves.
  const uint8_t* b = f.data() + l.branch * kPs;
  EXPECT_EQ(Le16(b + 8), kBranchPage);
  // Looks one level ahead: as long as the first child is itself a branch, step down to it. A
  // branch element holds its child's page id at offset 8, so the first child is at 16 + 8 and the
  // second at 32 + 8.
  while (Le16(f.data() + Le64(b + 16 + 8) * kPs + 8) == kBranchPage) {
    l.branch = Le64(b + 16 + 8);
    b = f.data() + l.branch * kPs;
  }
  l.leaf0 = Le64(b + 16 + 8);
  l.leaf1 = Le64(b + 32 + 8);
  EXPECT_EQ(Le16(f.data() + l.leaf0 * kPs + 8), kLeafPage);
  return l;
}

// Everything a reader meets: the open error, walk errors, Check's problems.
std::string Exercise(const std::string& path, bool read_only) {
  Options o;
  o.read_only = read_only;
  auto db = DB::Open(path, o);
  // Without an open store the other stages cannot run, so the open error is the whole result.
  if (!db.ok()) return "open: " + db.status().message();
  std::string out;
  std::map<std::string, std::string> all;
  auto st = (*db)->View([&](Tx& tx) { return testing::Flatten(tx.Root(), "", &all); });
  if (!st.ok()) out += "walk: " + st.message() + "\n";
  auto g = (*db)->View([&](Tx& tx) {
    Bucket b = tx.Bucket("devices");
    // A missing bucket is no damage: a store newly made from an empty file has no "devices".
    if (!b && b.status().message() == "bucket not found") return util::Status::OK();
    // A key from the middle of 0..299 takes the lookup down a different path than a walk from the
    // first key.
    auto v = b.Get(Key64(150));
    return v.ok() ? util::Status::OK() : v.status();
  });
  if (!g.ok()) out += "get: " + g.message() + "\n";
  for (const auto& p : (*db)->Check()) out += "check: " + p + "\n";
  if (!read_only) {
    // Writing to a damaged file may fail, but must fail cleanly.
    auto w = (*db)->Update([](Tx& tx) {
      auto b = tx.CreateBucketIfNotExists("devices");
      if (!b.ok()) return b.status();
      // Deletes 100 of the 300 keys, spread evenly, so that the writer has to visit leaves all
      // over the tree rather than one corner of it.
      for (uint64_t k = 0; k < 300; k += 3) {
        if (auto s = b->Delete(Key64(k)); !s.ok()) return s;
      }
      return b->Put("new", "v");
    });
    if (!w.ok()) out += "write: " + w.message() + "\n";
  }
  return out;
}

class BadInputTest : public ::testing::Test {
 protected:
  // Builds one sound store, closes it and keeps its bytes; the tests damage copies of them. With
  // 16 bytes of element and 40 of value per entry, 300 entries need well over ten pages of 1024
  // bytes, which gives the branch that Locate looks for.
  void SetUp() override {
    path_ = dir_.File("bad.db");
    Options o;
    o.page_size = kPs;
    auto db = DB::Open(path_, o);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)
                    ->Update([](Tx& tx) {
                      auto b = tx.CreateBucket("devices");
                      for (uint64_t k = 0; k < 300; ++k)
                        (void)b->Put(Key64(k), std::string(40, 'v'));
                      auto n = b->CreateBucket("nested");
                      (void)n->Put("a", "b");
                      return tx.CreateBucket("other")->Put("x", "y");
                    })
                    .ok());
    // A second commit so both metas are valid and the freelist is not empty.
    ASSERT_TRUE((*db)->Update([](Tx& tx) { return tx.Bucket("other").Put("x", "z"); }).ok());
    (*db).reset();
    // Read only after the store is closed, so the bytes are those of a finished file. A new file
    // starts with transactions 0 and 1, so the two commits above are 2 and 3: meta 0 is the older
    // one and meta 1 the newest, and the cases below count on that.
    good_ = testing::ReadBytes(path_);
    layout_ = Locate(good_);
  }

  testing::TempDir dir_;
  std::string path_;
  Bytes good_;
  Layout layout_;
};

// The baseline for the damage table: since the untouched sample reports nothing, whatever a
// damaged copy reports comes from its damage. The read-only pass goes first because the other one
// writes to the file.
TEST_F(BadInputTest, SampleIsSound) {
  EXPECT_EQ(Exercise(path_, true), "");
  EXPECT_EQ(Exercise(path_, false), "");
}

TEST_F(BadInputTest, DamagedFilesReportTheirDamage) {
  const Layout& L = layout_;
  // Turns a page id and an offset within that page into an offset in the file.
  auto at = [](uint64_t page, size_t off) { return size_t(page * kPs + off); };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* want;                  // expected in what readers meet (nullptr: nothing)
    const char* write_want = nullptr;  // expected as well when writing
  };
  // Drops the first element of a leaf, so that its first key changes.
  auto drop_first = [&](Bytes& f, uint64_t leaf) {
    // Only the element headers move down one place; keys and values stay where they are. An offset
    // counts from its own element, so a header moved 16 bytes forward in the file needs 16 added
    // to still reach its key.
    uint8_t* p = &f[at(leaf, 0)];
    uint16_t n = Le16(p + 10);
    for (uint16_t i = 0; i + 1 < n; ++i) {
      uint8_t* e = p + 16 + 16 * i;
      std::copy_n(e + 16, 16, e);
      PutLe32(e + 4, Le32(e + 4) + 16);  // the key is 16 bytes further away now
    }
    PutLe16(p + 10, uint16_t(n - 1));
  };
  const std::vector<Case> cases = {
      {"empty file", [](Bytes& f) { f.clear(); }, "not a store file"},
      {"shorter than 4096 bytes", [](Bytes& f) { f.resize(3000); }, "not a store file"},
      {"cut below the high-water mark", [](Bytes& f) { f.resize(5 * kPs); }, "no valid meta page"},
      {"both metas garbage",
       [](Bytes& f) {
         // Bytes 16 to 79 are the whole meta behind the page header, checksum included, and both
         // copies are overwritten so that there is none to fall back to.
         for (size_t i = 16; i < 80; ++i) f[i] = f[kPs + i] = 0xA5;
       },
       "no valid meta page"},
      {"meta with an absurd page size",
       [&](Bytes& f) {
         for (int s = 0; s < 2; ++s)
           testing::PatchMeta(&f, kPs, s, [](Meta& m) { m.page_size = 3; });
       },
       "no valid meta page"},
      {"wrong page id", [&](Bytes& f) { PutLe64(&f[at(L.branch, 0)], 12345); }, "header holds id"},
      {"unknown page type", [&](Bytes& f) { PutLe16(&f[at(L.leaf0, 8)], 0x20); },
       "invalid page type"},
      {"element outside its page", [&](Bytes& f) { PutLe32(&f[at(L.leaf0, 16 + 4)], 5000); },
       "points outside the page"},
      {"count larger than the page", [&](Bytes& f) { PutLe16(&f[at(L.leaf1, 10)], 0xFFFF); },
       "do not fit"},
      {"overflow past the end", [&](Bytes& f) { PutLe32(&f[at(L.leaf1, 12)], 0xFFFFFFFF); },
       "beyond the high-water mark"},
      {"child pointing at its own branch",
       [&](Bytes& f) { PutLe64(&f[at(L.branch, 16 + 8)], L.branch); }, "too deep"},
      {"child page 0", [&](Bytes& f) { PutLe64(&f[at(L.branch, 32 + 8)], 0); }, "out of range"},
      {"child beyond the high-water mark",
       [&](Bytes& f) { PutLe64(&f[at(L.branch, 32 + 8)], 1u << 30); }, "out of range"},
      {"two children on one page", [&](Bytes& f) { PutLe64(&f[at(L.branch, 32 + 8)], L.leaf0); },
       "out of order", "write: branch page"},
      {"an empty child page", [&](Bytes& f) { PutLe16(&f[at(L.leaf1, 10)], 0); },
       "empty child page of a branch"},
      {"a child whose first key is not its branch's key", [&](Bytes& f) { drop_first(f, L.leaf1); },
       "differs from its branch's key"},
      {"older meta damaged (page size not the system's)", [](Bytes& f) { f[20] ^= 0x01; },
       "meta page 0 is unusable: unsupported version 3"},
      {"newest meta damaged", [](Bytes& f) { f[kPs + 70] ^= 0x01; },
       "meta page 1 is unusable: checksum mismatch"},
      {"newest meta not flagged as one", [](Bytes& f) { PutLe16(&f[kPs + 8], kLeafPage); },
       "meta page 1 is unusable: not a meta page"},
      {"older meta two commits behind",
       [](Bytes& f) { testing::PatchMeta(&f, kPs, 0, [](Meta& m) { m.txid -= 2; }); },
       "is not one below the newest"},
      {"largest transaction id",
       [](Bytes& f) {
         // The two ids stay consecutive, so reading and Check find nothing wrong. Only a writer
         // fails, because no id is left after the largest one.
         testing::PatchMeta(&f, kPs, 0, [](Meta& m) { m.txid = ~uint64_t{0} - 1; });
         testing::PatchMeta(&f, kPs, 1, [](Meta& m) { m.txid = ~uint64_t{0}; });
       },
       nullptr, "write: transaction id exhausted"},
      {"keys out of order",
       [&](Bytes& f) {
         uint8_t* e = &f[at(L.leaf0, 16)];
         e[Le32(e + 4) + 7] = 0xFF;  // first key now sorts after the second
       },
       "out of order"},
      {"bucket root beyond the mark",
       [&](Bytes& f) {
         uint8_t* e = &f[L.devices_elem];
         // Overwrites the root page id at the start of the bucket's value.
         PutLe64(e + Le32(e + 4) + Le32(e + 8), 999999);
       },
       "out of range"},
      {"bucket value too short",
       [&](Bytes& f) {
         uint8_t* e = &f[L.devices_elem];
         // Sets the value size to 3, less than the eight bytes of the root page id alone.
         PutLe32(e + 12, 3);
       },
       "header too short"},
      {"a used page listed as free",
       [&](Bytes& f) {
         uint8_t* fl = &f[at(L.meta.freelist, 0)];
         // The entry changed below exists only if the freelist is not empty, which the second
         // commit in SetUp provides.
         ASSERT_GT(Le16(fl + 10), 0);
         PutLe64(fl + 16, L.leaf1);
       },
       "both free and reachable"},
      {"a free page lost",
       [&](Bytes& f) {
         uint8_t* fl = &f[at(L.meta.freelist, 0)];
         ASSERT_GT(Le16(fl + 10), 0);
         // Lowering the count hides the last listed id, so that page is neither in a tree nor
         // free.
         PutLe16(fl + 10, uint16_t(Le16(fl + 10) - 1));
       },
       "unreachable and not free"},
      {"freelist count beyond its page",
       [&](Bytes& f) {
         uint8_t* fl = &f[at(L.meta.freelist, 0)];
         // A count of 0xFFFF means that the real count is in the first eight bytes after the
         // header. Here that claims 2^60 ids, which must be refused before any memory is sized by
         // it.
         PutLe16(fl + 10, 0xFFFF);
         PutLe64(fl + 16, uint64_t{1} << 60);
       },
       "does not fit"},
      {"freelist is a leaf", [&](Bytes& f) { PutLe16(&f[at(L.meta.freelist, 8)], kLeafPage); },
       "freelist"},
  };
  for (const auto& c : cases) {
    for (bool read_only : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (read_only ? " (read-only)" : " (read-write)"));
      // Each run starts from the good bytes, because damage and the writing part of Exercise both
      // change the file.
      Bytes f = good_;
      c.damage(f);
      testing::WriteBytes(path_, f);
      std::string met = Exercise(path_, read_only);
      // A read-write open of an empty file makes a new store: nothing to report.
      if (!read_only && f.empty()) {
        EXPECT_EQ(met, "");
        continue;
      }
      // A null want demands silence, except when write_want is set and the run writes: then only
      // the check further down applies.
      if (c.want == nullptr && (read_only || c.write_want == nullptr)) {
        EXPECT_EQ(met, "");
      } else if (c.want != nullptr) {
        // A search rather than a comparison, as one damage may be met by several stages with
        // different messages.
        EXPECT_NE(met.find(c.want), std::string::npos) << "met: " << met;
      }
      if (!read_only && c.write_want != nullptr) {
        EXPECT_NE(met.find(c.write_want), std::string::npos) << "met: " << met;
      }
    }
  }
}

// Damaged files kept as fixtures (and fuzz seeds): what readers and a
// writer meet in each.
TEST(BadInputFixtureTest, DamagedFilesOfTheFixtures) {
  struct Case {
    const char* file;
    const char* want;        // from the read-only exercise
    const char* write_want;  // from the read-write one
  };
  const Case cases[] = {
      {"meta0_damaged_1k_pages.db", "meta page 0 is unusable: unsupported version 3",
       "meta page 0 is unusable"},
      {"newest_meta_torn.db", "meta page 1 is unusable: checksum mismatch",
       "meta page 1 is unusable"},
      {"branch_two_elements_one_child.db", "reached more than once", "write: branch page 14"},
      {"largest_transaction_id.db", "", "write: transaction id exhausted"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.File(c.file);
    // Works on a copy in the temporary directory, since the read-write exercise would change the
    // fixture itself.
    testing::WriteBytes(path, testing::ReadBytes(WARYFOX_SOURCE_DIR "/tests/fixtures/damaged/" +
                                                 std::string(c.file)));
    std::string met = Exercise(path, /*read_only=*/true);
    // An empty want means that readers must meet nothing at all, not that any message will do.
    if (*c.want == 0) {
      EXPECT_EQ(met, "");
    } else {
      EXPECT_NE(met.find(c.want), std::string::npos) << "met: " << met;
    }
    met = Exercise(path, /*read_only=*/false);
    EXPECT_NE(met.find(c.write_want), std::string::npos) << "met: " << met;
  }
}

}  // namespace
}  // namespace waryfox::kv
