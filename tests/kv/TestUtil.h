// Helpers shared by the store engine tests: a fresh temporary directory per
// test and copies of the fixture files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace waryfox::kv::testing {

using TempDir = testsupport::TempDir;

inline std::string FixturePath(const std::string& name) {
  return std::string(WARYFOX_SOURCE_DIR) + "/tests/fixtures/store/" + name;
}

// Copies a fixture into dir (writable, mode 600) and returns the copy's path.
inline std::string CopyFixture(const TempDir& dir, const std::string& name) {
  std::string to = dir.File(name);
  std::filesystem::copy_file(FixturePath(name), to);
  std::filesystem::permissions(
      to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return to;
}

inline std::string Key64(uint64_t id) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[size_t(i)] = char(uint8_t(id >> (8 * (7 - i))));
  return k;
}

// The id of a Key64 key (its bytes as unsigned, whatever the signedness of
// char on this machine).
inline uint64_t IdOfKey64(std::string_view k) {
  uint64_t id = 0;
  for (unsigned char c : k) id = id << 8 | c;
  return id;
}

}  // namespace waryfox::kv::testing

#include <map>

#include "kv/DB.h"

namespace waryfox::kv::testing {

// Every entry of every bucket, flattened as "bucket/nested/.../key" -> value
// (nested bucket entries as "<bucket>"), plus each bucket's sequence under
// "bucket/#seq".
inline util::Status Flatten(const Bucket& b, const std::string& prefix,
                            std::map<std::string, std::string>* out, int depth = 0) {
  if (depth > 0) (*out)[prefix + "#seq"] = std::to_string(b.Sequence());
  Cursor c = b.NewCursor();
  for (bool ok = c.First(); ok; ok = c.Next()) {
    std::string name = prefix + std::string(c.key());
    if (c.is_bucket()) {
      (*out)[name] = "<bucket>";
      Bucket nb = b.NestedBucket(c.key());
      if (!nb) return nb.status();
      if (auto st = Flatten(nb, name + "/", out, depth + 1); !st.ok()) return st;
    } else {
      (*out)[name] = std::string(c.value());
    }
  }
  return c.status();
}

inline std::map<std::string, std::string> DumpAll(DB& db) {
  std::map<std::string, std::string> out;
  auto st = db.View([&](Tx& tx) { return Flatten(tx.Root(), "", &out); });
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

}  // namespace waryfox::kv::testing
