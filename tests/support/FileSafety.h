// FileSafety: helpers for the tests of how the daemon opens its files: a
// symlink as another user of the machine would have planted it (owned by
// `owner`, set with lchown; giving a link to another user needs root, so
// such tests skip elsewhere), a scoped umask and a file's mode bits.
//
// Thread-safety: ScopedUmask changes the process-wide umask; the rest are
// plain functions.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace waryfox::testsupport {

// The "nobody" user: owns no file of the test.
constexpr uid_t kOtherUser = 65534;

// True when links can be given to another user (the test runs as root).
inline bool CanPlantForOthers() { return ::geteuid() == 0; }

// Makes `link` a symlink to `target` owned by `owner`; "" or the error.
inline std::string PlantLink(const std::string& target, const std::string& link, uid_t owner) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return "symlink " + link + ": " + std::strerror(errno);
  }
  if (::lchown(link.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
    return "lchown " + link + ": " + std::strerror(errno);
  }
  return "";
}

// Sets the umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of the file at `path` (following links); 0 when it
// cannot be read.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace waryfox::testsupport
