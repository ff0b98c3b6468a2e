// The engine's behaviour through its API and in the bytes it writes: a new
// file's layout and permissions, bucket and key rules, cursors, sequences,
// inline buckets, multi-page values, page reuse, locks, meta selection and
// the freelist forms.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "MemEnv.h"
#include "RawFile.h"
#include "TestUtil.h"
#include "kv/DB.h"

namespace waryfox::kv {
namespace {

using testing::IdOfKey64;
using testing::Key64;
using testing::ReadBytes;
using testing::TempDir;

// Records a failure and returns null when the open fails. It uses EXPECT because the ASSERT macros
// only work in functions returning void. The caller owns the store, and letting go of the pointer
// closes it.
std::unique_ptr<DB> MustOpen(const std::string& path, Options o = {}) {
  auto db = DB::Open(path, o);
  EXPECT_TRUE(db.ok()) << db.status().message();
  return db.ok() ? std::move(*db) : nullptr;
}

TEST(BasicTest, NewFileLayoutAndPermissions) {
  TempDir dir;
  std::string path = dir.File("new.db");
  ASSERT_NE(MustOpen(path), nullptr);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No page size was given in the options, so the file takes the system's.
  const uint32_t ps = uint32_t(sysconf(_SC_PAGESIZE));
  auto bytes = ReadBytes(path);
  ASSERT_EQ(bytes.size(), 4u * ps);
  // A new file has four pages: metas 0 and 1, the freelist in page 2 and an empty root leaf in
  // page 3. The high-water mark of 4 is the first id past them, and transaction ids 0 and 1 make
  // meta 1 the newest from the start.
  for (uint64_t i = 0; i < 2; ++i) {
    Meta m = Meta::Decode(bytes.data() + i * ps);
    EXPECT_TRUE(m.Validate().ok());
    EXPECT_EQ(m.page_size, ps);
    EXPECT_EQ(m.txid, i);
    EXPECT_EQ(m.root, 3u);
    EXPECT_EQ(m.freelist, 2u);
    EXPECT_EQ(m.hwm, 4u);
    EXPECT_NE(m.checksum, 0u);
    EXPECT_EQ(Le16(bytes.data() + i * ps + 8), kMetaPage);
  }
  EXPECT_EQ(Le16(bytes.data() + 2 * ps + 8), kFreelistPage);
  EXPECT_EQ(Le16(bytes.data() + 3 * ps + 8), kLeafPage);
  EXPECT_EQ(Le16(bytes.data() + 3 * ps + 10), 0u);
}

TEST(BasicTest, RulesForKeysBucketsAndTransactions) {
  TempDir dir;
  auto db = MustOpen(dir.File("rules.db"));
  auto tx = db->Begin(true);
  ASSERT_TRUE(tx.ok());
  auto b = tx->CreateBucket("devices");
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->Put("k", "v").ok());
  ASSERT_TRUE(b->CreateBucket("nested").ok());
  struct Case {
    const char* what;
    util::Status st;
    const char* want;
  };
  // The calls run in the order of the table, inside the one open transaction. Each is refused and
  // must leave the bucket as it was: "k" is still read as "v" after the commit.
  const Case cases[] = {
      {"empty key", b->Put("", "v"), "key required"},
      {"key too large", b->Put(std::string(kMaxKeySize + 1, 'k'), "v"), "key too large"},
      {"put over a bucket", b->Put("nested", "v"), "incompatible value"},
      {"delete a bucket as a key", b->Delete("nested"), "incompatible value"},
      {"create existing bucket", b->CreateBucket("nested").status(), "bucket already exists"},
      {"bucket over a key", b->CreateBucket("k").status(), "incompatible value"},
      {"delete missing bucket", b->DeleteBucket("none"), "bucket not found"},
      {"delete a key as bucket", b->DeleteBucket("k"), "incompatible value"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.st.message(), c.want) << c.what;
  // Deleting a key that does not exist succeeds, whereas deleting a missing bucket is an error.
  EXPECT_TRUE(b->Delete("missing").ok());
  auto again = b->CreateBucketIfNotExists("nested");
  ASSERT_TRUE(again.ok());
  // A lookup that fails gives a Bucket that tests false and carries the reason in its status.
  EXPECT_FALSE(tx->Bucket("absent"));
  EXPECT_EQ(tx->Bucket("absent").status().message(), "bucket not found");
  ASSERT_TRUE(tx->Commit().ok());
  // A finished transaction and its buckets refuse further use.
  EXPECT_EQ(b->Put("a", "b").message(), "transaction closed");
  EXPECT_EQ(tx->Commit().message(), "transaction closed");

  // This reader stays open during the Update further down, so a reader and a writer are active
  // together. It is declared after db and is therefore destroyed before it.
  auto ro = db->Begin(false);
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(ro->Bucket("devices").Put("a", "b").message(), "transaction not writable");
  EXPECT_EQ(ro->Commit().message(), "transaction not writable");
  auto v = ro->Bucket("devices").Get("k");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->value_or("?"), "v");
  // A nested bucket is not a value.
  auto nv = ro->Bucket("devices").Get("nested");
  ASSERT_TRUE(nv.ok());
  // The lookup itself succeeds but holds no value, just as a nested bucket is skipped rather than
  // reported as an error.
  EXPECT_FALSE(nv->has_value());

  // Update rolls back when its function fails.
  auto st = db->Update([](Tx& t) {
    (void)t.Bucket("devices").Put("k", "changed");
    return util::Status::Error("stop");
  });
  EXPECT_EQ(st.message(), "stop");
  ASSERT_TRUE(db->View([](Tx& t) {
                  auto g = t.Bucket("devices").Get("k");
                  // The change made before the error is gone, so a failed function leaves no
                  // partial write behind.
                  EXPECT_EQ(g->value_or("?"), "v");
                  return util::Status::OK();
                }).ok());
}

TEST(BasicTest, CursorMovesOverManyPages) {
  TempDir dir;
  Options o;
  o.page_size = 1024;
  auto db = MustOpen(dir.File("cursor.db"), o);
  std::vector<std::string> keys;
  // Only even ids are stored, which leaves gaps for the seeks below: 201 is absent and must land
  // on 202.
  for (int i = 0; i < 500; ++i) keys.push_back(Key64(uint64_t(i) * 2));
  keys.push_back(std::string("\x7f", 1));
  keys.push_back(std::string("\x80", 1));  // sorts after 0x7f: unsigned bytes
  // std::string compares its characters as unsigned bytes, so this sort gives the order expected
  // of the store.
  std::sort(keys.begin(), keys.end());
  ASSERT_TRUE(db->Update([&](Tx& tx) {
                  auto b = tx.CreateBucket("b");
                  for (const auto& k : keys) {
                    if (auto st = b->Put(k, "v" + k); !st.ok()) return st;
                  }
                  return tx.CreateBucket("empty").status();
                }).ok());
  ASSERT_EQ(db->Check(), std::vector<std::string>{});
  auto tx = db->Begin(false);
  Cursor c = tx->Bucket("b").NewCursor();
  std::vector<std::string> fwd, back;
  // First and Next return false at the end as well as on an error, so only the status read
  // afterwards tells a complete walk from a broken one.
  for (bool ok = c.First(); ok; ok = c.Next()) fwd.emplace_back(c.key());
  EXPECT_TRUE(c.status().ok());
  for (bool ok = c.Last(); ok; ok = c.Prev()) back.emplace_back(c.key());
  // The backward walk must visit the same keys, so once reversed it has to equal the sorted list
  // too.
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(fwd, keys);
  EXPECT_EQ(back, keys);
  EXPECT_EQ(keys.back(), std::string("\x80", 1));
  // Seek: exact, between keys, before all, past all.
  ASSERT_TRUE(c.Seek(Key64(200)));
  EXPECT_EQ(c.key(), Key64(200));
  EXPECT_EQ(c.value(), "v" + Key64(200));
  ASSERT_TRUE(c.Seek(Key64(201)));
  EXPECT_EQ(c.key(), Key64(202));
  // Prev after a seek between keys goes back from the key it landed on (202), not from the one
  // asked for (201).
  ASSERT_TRUE(c.Prev());
  EXPECT_EQ(c.key(), Key64(200));
  // A single zero byte is the smallest key that is not empty, so this seek has to land on the
  // first key.
  ASSERT_TRUE(c.Seek(std::string(1, '\0')));
  EXPECT_EQ(c.key(), keys.front());
  // Past the last key, 0x80, Seek returns false, yet the status stays good: finding nothing is no
  // error.
  EXPECT_FALSE(c.Seek(std::string("\xff", 1)));
  EXPECT_TRUE(c.status().ok());
  // An empty bucket has nothing to visit.
  Cursor e = tx->Bucket("empty").NewCursor();
  EXPECT_FALSE(e.First());
  EXPECT_FALSE(e.Last());
  EXPECT_FALSE(e.Seek("a"));
  // The root bucket lists the top-level buckets.
  Cursor r = tx->Root().NewCursor();
  // "b" sorts before "empty", so it comes first, and the cursor marks it as a bucket rather than a
  // plain value.
  ASSERT_TRUE(r.First());
  EXPECT_EQ(r.key(), "b");
  EXPECT_TRUE(r.is_bucket());
}

TEST(BasicTest, CursorDeleteWhileWalking) {
  TempDir dir;
  Options o;
  o.page_size = 1024;
  auto db = MustOpen(dir.File("cdel.db"), o);
  ASSERT_TRUE(db->Update([&](Tx& tx) {
                  auto b = tx.CreateBucket("b");
                  for (uint64_t i = 0; i < 300; ++i) (void)b->Put(Key64(i), std::string(20, 'x'));
                  return util::Status::OK();
                }).ok());
  ASSERT_TRUE(db->Update([&](Tx& tx) {
                  Cursor c = tx.Bucket("b").NewCursor();
                  // Next after a Delete must continue with the key that followed the deleted one.
                  // If it skipped one, ids not divisible by 3 would survive and both checks below
                  // would fail.
                  for (bool ok = c.First(); ok; ok = c.Next()) {
                    if (IdOfKey64(c.key()) % 3 != 0) {
                      if (auto st = c.Delete(); !st.ok()) return st;
                    }
                  }
                  return c.status();
                }).ok());
  EXPECT_EQ(db->Check(), std::vector<std::string>{});
  auto all = testing::DumpAll(*db);
  size_t n = 0;
  for (auto& [k, v] : all) {
    // The dump lists entries as bucket/key and adds a "#seq" entry for the bucket's sequence,
    // which is no stored key.
    if (k.rfind("b/", 0) != 0 || k == "b/#seq") continue;
    ++n;
    const uint64_t id = IdOfKey64(std::string_view(k).substr(2));
    EXPECT_EQ(id % 3, 0u) << "kept the key of id " << id;
  }
  // Of the ids 0 to 299, the multiples of 3 are 0, 3, ... 297: 100 keys.
  EXPECT_EQ(n, 100u);
}

TEST(BasicTest, SequencePersistsAndRollsBack) {
  TempDir dir;
  std::string path = dir.File("seq.db");
  {
    // The inner scope closes the store at its end, so the sequence checked below comes from the
    // file and not from memory.
    auto db = MustOpen(path);
    ASSERT_TRUE(db->Update([](Tx& tx) {
                    auto b = tx.CreateBucket("devices");
                    EXPECT_EQ(b->Sequence(), 0u);
                    EXPECT_EQ(*b->NextSequence(), 1u);
                    EXPECT_EQ(*b->NextSequence(), 2u);
                    return util::Status::OK();
                  }).ok());
    auto tx = db->Begin(true);
    Bucket b = tx->Bucket("devices");
    // The open transaction sees its own increment, but the rollback below discards it together
    // with the transaction.
    EXPECT_EQ(*b.NextSequence(), 3u);
    ASSERT_TRUE(tx->Rollback().ok());
    // Only the sequence changes: the bucket must still be written.
    ASSERT_TRUE(db->Update([](Tx& t) { return t.Bucket("devices").SetSequence(41); }).ok());
  }
  auto db = MustOpen(path);
  ASSERT_TRUE(db->Update([](Tx& tx) {
                  // 41 was stored by SetSequence, so the next number is 42.
                  EXPECT_EQ(*tx.Bucket("devices").NextSequence(), 42u);
                  return util::Status::OK();
                }).ok());
}

// Reads the value header of a top-level bucket from the file itself.
uint64_t BucketRootOnDisk(const std::string& path, const std::string& name) {
  auto f = ReadBytes(path);
  // Both metas hold the page size, so the first one is enough to find out where the second begins.
  uint32_t ps = Meta::Decode(f.data()).page_size;
  Meta m = testing::CurrentMeta(f, ps);
  // Expects the root bucket to fit in one leaf, which holds for a file with a few top-level
  // buckets, and scans its elements for the name.
  const uint8_t* p = f.data() + m.root * ps;
  EXPECT_EQ(Le16(p + 8), kLeafPage);
  for (uint16_t i = 0; i < Le16(p + 10); ++i) {
    const uint8_t* e = p + 16 + 16 * i;
    std::string key(reinterpret_cast<const char*>(e + Le32(e + 4)), Le32(e + 8));
    if (key == name) {
      EXPECT_EQ(Le32(e), kBucketElement);
      // The first eight bytes of a bucket's value are its root page. A 0 there means that the
      // bucket is inline, its contents kept within the value itself.
      return Le64(e + Le32(e + 4) + Le32(e + 8));
    }
  }
  ADD_FAILURE() << "no bucket " << name;
  // The failure is already recorded; this value is only something to return that cannot be taken
  // for an inline bucket's 0.
  return ~0ull;
}

TEST(BasicTest, SmallBucketsStayInlineUntilTheyGrow) {
  TempDir dir;
  std::string path = dir.File("inline.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(
      db->Update([](Tx& tx) { return tx.CreateBucket("devices")->Put("a", "small"); }).ok());
  EXPECT_EQ(BucketRootOnDisk(path, "devices"), 0u);
  ASSERT_TRUE(db->Update([](Tx& tx) {
                  // The 1100-byte value makes the bucket too large to stay inside its parent's
                  // leaf, so it gets a root page of its own.
                  return tx.Bucket("devices").Put(Key64(1), std::string(1100, 'r'));
                }).ok());
  EXPECT_NE(BucketRootOnDisk(path, "devices"), 0u);
  // Emptied again, it goes back inline and its pages are freed.
  ASSERT_TRUE(db->Update([](Tx& tx) { return tx.Bucket("devices").Delete(Key64(1)); }).ok());
  EXPECT_EQ(BucketRootOnDisk(path, "devices"), 0u);
  EXPECT_EQ(db->Check(), std::vector<std::string>{});
}

TEST(BasicTest, ValuesSpanningManyPages) {
  TempDir dir;
  std::string path = dir.File("big.db");
  std::string big(100000, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values, zeros included, so a value cut at a
  // zero byte or shifted by a few bytes would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db->Update([&](Tx& tx) {
                    auto b = tx.CreateBucket("b");
                    (void)b->Put("a", "x");
                    (void)b->Put("big", big);
                    return b->Put("z", std::string());
                  }).ok());
  }
  // Opened again, so the values are read from the file rather than from what the writer had in
  // memory.
  auto db = MustOpen(path);
  EXPECT_EQ(db->Check(), std::vector<std::string>{});
  auto tx = db->Begin(false);
  auto v = tx->Bucket("b").Get("big");
  ASSERT_TRUE(v.ok() && v->has_value());
  EXPECT_EQ(**v, big);
  auto z = tx->Bucket("b").Get("z");
  // An empty value is still a value: the key is present, unlike the nested bucket or a missing
  // key.
  ASSERT_TRUE(z.ok() && z->has_value());
  EXPECT_EQ(**z, "");
}

TEST(BasicTest, FreedPagesAreReusedOnlyAfterReadersLeave) {
  // Declared before the store that uses it through a plain pointer, so that it outlives the store.
  testing::MemEnv env;
  Options o;
  o.env = &env;
  o.page_size = 1024;
  auto db = MustOpen("/mem/reuse.db", o);
  // Overwrites the same ten keys with values as large as a page. Each round therefore needs new
  // pages and frees about as many, while the amount of live data stays the same.
  auto rewrite = [&](int round) {
    return db->Update([&](Tx& tx) {
      auto b = tx.CreateBucketIfNotExists("devices");
      for (uint64_t k = 0; k < 10; ++k) {
        if (auto st = b->Put(Key64(k), std::string(1024, char('a' + round % 26))); !st.ok())
          return st;
      }
      return util::Status::OK();
    });
  };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(rewrite(i).ok());
  // The first 20 rounds let the file reach its working size. After that, pages freed by earlier
  // commits must cover each new round, or the count would creep up over the next 300.
  const uint64_t steady = db->GetStats().page_count;
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(rewrite(i).ok());
  EXPECT_EQ(db->GetStats().page_count, steady);  // the file stays flat

  // An open reader pins its pages: the file grows while it is open...
  auto reader = db->Begin(false);
  // No commit falls between opening the reader and this dump, so both see the same state. The
  // reader must still see it after five rewrites.
  auto before = testing::DumpAll(*db);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rewrite(100 + i).ok());
  EXPECT_GT(db->GetStats().page_count, steady);
  std::map<std::string, std::string> seen;
  ASSERT_TRUE(testing::Flatten(reader->Root(), "", &seen).ok());
  EXPECT_EQ(seen, before);
  // ...and stops growing once it is gone.
  ASSERT_TRUE(reader->Rollback().ok());
  // Freed pages may take some commits to come back into use, so the size is taken as the new
  // steady state only after a few rounds.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rewrite(i).ok());
  const uint64_t grown = db->GetStats().page_count;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rewrite(i).ok());
  EXPECT_EQ(db->GetStats().page_count, grown);
  EXPECT_EQ(db->Check(), std::vector<std::string>{});
}

TEST(BasicTest, LocksBetweenOpens) {
  TempDir dir;
  std::string path = dir.File("lock.db");
  auto first = MustOpen(path);
  // A read-only open gives up after its time-out while a writer holds the file.
  Options ro;
  // These options serve twice: here against a writer's lock, and at the end for two readers that
  // share the file.
  ro.read_only = true;
  ro.lock_timeout = std::chrono::milliseconds(100);
  auto blocked = DB::Open(path, ro);
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.status().message().find("timeout"), std::string::npos);
  // A read-write open waits until the holder closes.
  std::atomic<bool> opened{false};
  std::thread t([&] {
    auto second = DB::Open(path);
    opened = second.ok();
  });
  // Gives the other thread time to reach the lock. The flag must still be false afterwards, as the
  // first store has not been closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(opened.load());
  ASSERT_TRUE(first->Close().ok());
  // The second store is destroyed at the end of the thread's function, so once the thread is
  // joined its lock is gone and the read-only opens below can succeed.
  t.join();
  EXPECT_TRUE(opened.load());
  // Read-only opens share the file.
  auto r1 = DB::Open(path, ro);
  auto r2 = DB::Open(path, ro);
  EXPECT_TRUE(r1.ok() && r2.ok());
  // A store opened read-only refuses to start a write transaction.
  EXPECT_FALSE((*r1)->Begin(true).ok());
}

// Closing refuses while a transaction is open; the transaction then ends
// normally and the close succeeds afterwards.
TEST(BasicTest, CloseRefusesWhileTransactionsAreOpen) {
  TempDir dir;
  std::string path = dir.File("close.db");
  auto db = MustOpen(path);
  // The writer goes first and commits a bucket, which the last check of the test finds in the file
  // after a new open.
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writer" : "reader");
    auto tx = db->Begin(writable);
    ASSERT_TRUE(tx.ok());
    if (writable) {
      ASSERT_TRUE(tx->CreateBucket("devices").ok());
    }
    // The refused close must leave the store usable, since the transaction is ended normally right
    // after it and the loop goes on to open another one.
    util::Status closed = db->Close();
    EXPECT_FALSE(closed.ok());
    EXPECT_NE(closed.message().find(writable ? "a write transaction is open"
                                             : "1 read transaction(s) are open"),
              std::string::npos)
        << closed.message();
    EXPECT_TRUE(writable ? tx->Commit().ok() : tx->Rollback().ok());
  }
  ASSERT_TRUE(db->Close().ok());
  db = MustOpen(path);
  EXPECT_TRUE(db->View([](Tx& tx) {
                  Bucket b = tx.Bucket("devices");
                  return b ? util::Status::OK() : b.status();
                }).ok());
}

TEST(BasicTest, MetaSelection) {
  TempDir dir;
  std::string path = dir.File("meta.db");
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(
        db->Update([](Tx& tx) { return tx.CreateBucket("devices")->Put("k", "old"); }).ok());
    ASSERT_TRUE(db->Update([](Tx& tx) { return tx.Bucket("devices").Put("k", "new"); }).ok());
  }
  const auto good = ReadBytes(path);
  const uint32_t ps = Meta::Decode(good.data()).page_size;
  // Metas alternate between the two pages: transaction n writes page n % 2. The newest id
  // therefore tells which copy holds "new", and the other still leads to "old".
  const int newer = testing::CurrentMeta(good, ps).txid % 2;
  // The value read after an open of bytes; Check reports what it should.
  auto value_after = [&](std::vector<uint8_t> bytes,
                         std::vector<std::string> problems = {}) -> std::string {
    // Writes the whole file each time, so no case sees the damage or the changes of the one before
    // it.
    testing::WriteBytes(path, bytes);
    auto db = DB::Open(path);
    if (!db.ok()) return "error: " + db.status().message();
    EXPECT_EQ((*db)->Check(), problems);
    auto tx = (*db)->Begin(false);
    auto v = tx->Bucket("devices").Get("k");
    return v.ok() && v->has_value() ? std::string(**v) : "missing";
  };
  EXPECT_EQ(value_after(good), "new");
  // A damaged newer meta falls back to the older one.
  auto bad = good;
  // The meta follows the 16-byte page header, with the transaction id at page offsets 64 to 71 and
  // the checksum at 72 to 79.
  bad[size_t(newer) * ps + 70] ^= 0x01;  // inside the transaction id: checksum fails
  EXPECT_EQ(
      value_after(bad, {"meta page " + std::to_string(newer) + " is unusable: checksum mismatch"}),
      "old");
  // A checksum of 0 is not checked.
  auto unchecked = good;
  // Clears the eight bytes of the checksum and leaves the rest, so the newer meta has to be
  // accepted as it stands.
  std::fill_n(unchecked.begin() + long(newer) * ps + 72, 8, 0);
  EXPECT_EQ(value_after(unchecked), "new");
  // Both damaged: no store.
  auto both = bad;
  // The newer meta is already broken in this copy; spoiling the older one as well leaves nothing
  // to fall back to.
  both[size_t(1 - newer) * ps + 16] ^= 0xFF;  // magic
  EXPECT_NE(value_after(both).find("no valid meta page"), std::string::npos);
}

// Rewrites both metas of a file to say that no freelist is stored.
void DropFreelist(const std::string& path) {
  auto f = ReadBytes(path);
  uint32_t ps = Meta::Decode(f.data()).page_size;
  // Both metas are changed so that neither still leads to a stored freelist, whichever of them is
  // chosen on open.
  for (int slot = 0; slot < 2; ++slot) {
    testing::PatchMeta(&f, ps, slot, [](Meta& m) { m.freelist = kNoFreelist; });
  }
  testing::WriteBytes(path, f);
}

// A file of 1 KiB pages whose bucket "devices" took `rounds` commits of 40
// keys each (shifted by 7 every round, so pages are rewritten and freed).
std::string FileOfDevices(TempDir& dir, const char* name, int rounds) {
  std::string path = dir.File(name);
  Options o;
  o.page_size = 1024;
  auto db = MustOpen(path, o);
  // Five rounds, for example, write keys 0 to 39, then 7 to 46, and so on up to 28 to 67, so 68
  // different keys remain.
  for (int round = 0; round < rounds; ++round) {
    EXPECT_TRUE(db->Update([&](Tx& tx) {
                    auto b = tx.CreateBucketIfNotExists("devices");
                    for (uint64_t k = 0; k < 40; ++k)
                      (void)b->Put(Key64(k + uint64_t(round) * 7), std::string(90, 'v'));
                    return util::Status::OK();
                  }).ok());
  }
  // The store is closed on return, so the caller may change the file's bytes or open it again.
  return path;
}

TEST(BasicTest, FileWithoutFreelist) {
  TempDir dir;
  std::string path = FileOfDevices(dir, "nofree.db", 5);
  Options o;
  o.page_size = 1024;
  // The temporary store lives until the end of this statement, so it is closed before the file is
  // rewritten.
  auto want = testing::DumpAll(*MustOpen(path, o));
  DropFreelist(path);
  {
    Options ro = o;
    ro.read_only = true;
    auto db = MustOpen(path, ro);
    // Without a stored freelist, Check must not report pages outside the trees as lost.
    EXPECT_EQ(db->Check(), std::vector<std::string>{});
    EXPECT_EQ(testing::DumpAll(*db), want);
  }
  auto db = MustOpen(path, o);
  EXPECT_GT(db->GetStats().free_pages, 0u);  // found by walking the trees
  ASSERT_TRUE(db->Update([](Tx& tx) { return tx.Bucket("devices").Put("x", "y"); }).ok());
  EXPECT_EQ(db->Check(), std::vector<std::string>{});
  // The first commit stores a freelist again, so the walk over the trees is not needed on later
  // opens.
  EXPECT_NE(testing::CurrentMeta(ReadBytes(path), 1024).freelist, kNoFreelist);
  db.reset();

  // The same file when its metas claim four million pages (a sparse file):
  // the free pages rebuilt are those among the pages in use, and the
  // high-water mark comes down to the last page in use.
  want = testing::DumpAll(*MustOpen(path, o));
  // The real size of the store in pages, taken before the metas are made to claim far more.
  const uint64_t used = testing::CurrentMeta(ReadBytes(path), 1024).hwm;
  DropFreelist(path);
  constexpr uint64_t kClaimed = uint64_t{1} << 22;
  auto f = ReadBytes(path);
  for (int slot = 0; slot < 2; ++slot) {
    testing::PatchMeta(&f, 1024, slot, [&](Meta& m) { m.hwm = kClaimed; });
  }
  testing::WriteBytes(path, f);
  // The file has to be as long as the mark claims, because a file shorter than its high-water mark
  // is refused on open.
  std::filesystem::resize_file(path, kClaimed * 1024);  // 4 GiB, sparse

  db = MustOpen(path, o);
  DB::Stats stats = db->GetStats();
  EXPECT_LE(stats.page_count, used);
  // If every claimed page were taken as free, this would be about four million instead of less
  // than the pages in use.
  EXPECT_LT(stats.free_pages, used);
  EXPECT_EQ(testing::DumpAll(*db), want);
  ASSERT_TRUE(db->Update([](Tx& tx) { return tx.Bucket("devices").Put("x", "y"); }).ok());
  EXPECT_EQ(db->Check(), std::vector<std::string>{});
  // The small commit may need a page or two more, but must not bring back the claimed size.
  EXPECT_LE(db->GetStats().page_count, used + 2);
  EXPECT_EQ(std::filesystem::file_size(path), kClaimed * 1024) << "grew instead of reusing";
}

TEST(BasicTest, FreelistWithMoreThan65534Pages) {
  // A sparse file whose freelist needs the 0xFFFF count form.
  TempDir dir;
  std::string path = dir.File("huge.db");
  constexpr uint32_t ps = 1024;
  Options o;
  o.page_size = ps;
  {
    ASSERT_TRUE(
        MustOpen(path, o)->Update([](Tx& tx) { return tx.CreateBucket("b")->Put("k", "v"); }).ok());
  }
  // With 70000 pages, nearly all of them free, the list is longer than a 16-bit count can state,
  // as 0xFFFF itself is kept as a mark.
  const uint64_t hwm = 70000;
  std::vector<uint64_t> ids;
  // Room for the header, the separate count and one id for each page: 560024 bytes, or 547 pages.
  // The real list is shorter, so it fits.
  const uint64_t fl_pages = (16 + 8 + 8 * hwm) / ps + 1;
  // Pages below the old mark keep their role; list the old free ones too.
  auto old = ReadBytes(path);
  Meta cur = testing::CurrentMeta(old, ps);
  const uint8_t* flp = old.data() + cur.freelist * ps;
  for (uint16_t i = 0; i < Le16(flp + 10); ++i) ids.push_back(Le64(flp + 16 + 8 * i));
  // The new list is placed at the old mark, so the page of the old freelist is no longer used and
  // has to be listed as free itself.
  ids.push_back(cur.freelist);
  // Everything between the new freelist and the new mark is free. Each page below the mark then is
  // either in use, part of the freelist or listed, which Check demands.
  for (uint64_t id = cur.hwm + fl_pages; id < hwm; ++id) ids.push_back(id);
  // Ids are stored in ascending order.
  std::sort(ids.begin(), ids.end());
  std::vector<uint8_t> page(fl_pages * ps, 0);
  PutLe64(page.data(), cur.hwm);
  PutLe16(page.data() + 8, kFreelistPage);
  // The long form: 0xFFFF in the count field, the real count in the eight bytes after the header,
  // and the ids from offset 24 instead of 16. The overflow field holds the number of pages beyond
  // the first.
  PutLe16(page.data() + 10, 0xFFFF);
  PutLe32(page.data() + 12, uint32_t(fl_pages - 1));
  PutLe64(page.data() + 16, ids.size());
  for (size_t i = 0; i < ids.size(); ++i) PutLe64(page.data() + 24 + 8 * i, ids[i]);
  // Cut or padded to exactly the old mark, so that the pages appended next begin at page id
  // cur.hwm, the id written in their header.
  old.resize(cur.hwm * ps);
  old.insert(old.end(), page.begin(), page.end());
  // Only the newest meta is changed, as it is the one the next open will choose.
  const int slot = int(cur.txid % 2);
  testing::PatchMeta(&old, ps, slot, [&](Meta& x) {
    x.freelist = cur.hwm;
    x.hwm = hwm;
  });
  testing::WriteBytes(path, old);
  std::filesystem::resize_file(path, hwm * ps);  // sparse

  {
    auto db = MustOpen(path, o);
    EXPECT_EQ(db->Check(), std::vector<std::string>{});
    EXPECT_EQ(db->GetStats().free_pages, ids.size());
    ASSERT_TRUE(db->Update([](Tx& tx) { return tx.Bucket("b").Put("k2", "v2"); }).ok());
    EXPECT_EQ(db->Check(), std::vector<std::string>{});
  }
  // Reads just the two metas and then one freelist page, not the whole file of about 70 MB.
  auto head = testing::ReadRange(path, 0, 2 * ps);
  Meta now = testing::CurrentMeta(head, ps);
  // The list is still too long for the short form after the commit, so the engine must have
  // written the long form itself.
  EXPECT_EQ(Le16(testing::ReadRange(path, now.freelist * ps, ps).data() + 10), 0xFFFF);
  auto db = MustOpen(path, o);
  EXPECT_EQ(db->Check(), std::vector<std::string>{});
  EXPECT_EQ(testing::DumpAll(*db).at("b/k2"), "v2");
}

}  // namespace
}  // namespace waryfox::kv
