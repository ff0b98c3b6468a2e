// Helpers shared by the store engine tests: a fresh temporary directory per
// test and copies of the fixture files.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace waryfox::kv::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string FixturePath(const std::string& name) {
  return std::string(WARYFOX_SOURCE_DIR) + "/../shared/fixtures/store/" + name;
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

}  // namespace waryfox::kv::testing
