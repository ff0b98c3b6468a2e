#include "util/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace waryfox::util {

namespace {

int OpenRetry(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status ErrnoText(int err) { return Status::Error(std::strerror(err)); }

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Status::Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<OpenedFile> OpenTrusted(const std::string& path, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  int plain_flags = flags;
  if (flags & O_CREAT) {
    // Created here (never through a symlink: O_EXCL refuses any), so the
    // mode can be set exactly.
    int fd = OpenRetry(path, flags | O_EXCL | O_NOFOLLOW, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        return Status::Error(std::string("set mode: ") + std::strerror(err));
      }
      return OpenedFile{fd, true};
    }
    if (errno != EEXIST || (flags & O_EXCL)) return ErrnoText(errno);
    plain_flags &= ~O_CREAT;  // it exists: a file, or a symlink (dangling or not)
  }
  int fd = OpenRetry(path, plain_flags | O_NOFOLLOW, mode);
  if (fd >= 0) return OpenedFile{fd, false};
  if (errno != ELOOP) return ErrnoText(errno);

  // The last component is a symlink: followed only when its owner is trusted.
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) return ErrnoText(errno);
  if (!S_ISLNK(link.st_mode)) return ErrnoText(ELOOP);  // a loop among the folders
  const uid_t self = ::geteuid();
  if (link.st_uid != 0 && link.st_uid != self) {
    return Status::Error("symlink owned by uid " + std::to_string(link.st_uid) +
                         ", neither root nor this daemon's user (uid " + std::to_string(self) +
                         "): not followed");
  }
  // A trusted link to a missing file creates it (an operator's link into
  // another folder); the umask then applies as usual.
  fd = OpenRetry(path, flags, mode);
  if (fd < 0) return ErrnoText(errno);
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0 || again.st_ino != link.st_ino ||
      again.st_dev != link.st_dev) {
    ::close(fd);
    return Status::Error("symlink replaced while it was being opened: not followed");
  }
  return OpenedFile{fd, false};
}

}  // namespace waryfox::util
