/*
 * Puts the Env and File interfaces on top of POSIX calls. OpenFile hands the opened descriptor to
 * a PosixFile, which owns it until destruction; reads and writes carry their own offsets, so they
 * share no file position. Failed calls come back as a Status built from errno, while a short read
 * at end of file and a lock held elsewhere are ordinary results.
 */
#include "kv/PosixEnv.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/File.h"

namespace waryfox::kv {

namespace {

// Reads errno, so call it before anything else can overwrite it.
util::Status Errno(const std::string& what) {
  return util::Status::Error(what + ": " + std::strerror(errno));
}

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  // Closing also drops a flock lock taken here, unless a duplicate descriptor keeps the file open.
  ~PosixFile() override { ::close(fd_); }

  util::Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) override {
    size_t done = 0;
    auto* p = static_cast<char*>(buf);
    while (done < n) {
      ssize_t r = ::pread(fd_, p + done, n - done, off_t(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Errno("read");
      }
      // End of file: the caller gets the short count. Reading 4096 bytes at offset 8192 of a
      // 10000-byte file returns 1808.
      if (r == 0) break;
      done += size_t(r);
    }
    return done;
  }

  util::Status WriteAt(uint64_t offset, const void* data, size_t n) override {
    size_t done = 0;
    const auto* p = static_cast<const char*>(data);
    while (done < n) {
      ssize_t r = ::pwrite(fd_, p + done, n - done, off_t(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Errno("write");
      }
      done += size_t(r);
    }
    return util::Status::OK();
  }

  util::Status Sync() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return Errno("fdatasync");
    }
    return util::Status::OK();
  }

  util::Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Errno("stat");
    return uint64_t(st.st_size);
  }

  util::Status Truncate(uint64_t size) override {
    if (::ftruncate(fd_, off_t(size)) != 0) return Errno("truncate");
    return util::Status::OK();
  }

  util::Result<bool> Lock(bool exclusive, bool wait) override {
    int op = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    for (;;) {
      if (::flock(fd_, op) == 0) return true;
      if (errno == EINTR) continue;
      // Comes up when wait is false and another holder conflicts: an answer, not an error.
      if (errno == EWOULDBLOCK) return false;
      return Errno("flock");
    }
  }

  util::Status Unlock() override {
    if (::flock(fd_, LOCK_UN) != 0) return Errno("unlock");
    return util::Status::OK();
  }

 private:
  int fd_;
};

}  // namespace

util::Result<std::unique_ptr<File>> PosixEnv::OpenFile(const std::string& path, bool writable,
                                                       bool create, uint32_t mode) {
  // The store is opened as the daemon's own files are: not through a
  // symlink planted by another user.
  int flags = (writable ? O_RDWR : O_RDONLY) | (create ? O_CREAT : 0);
  auto opened = util::OpenTrusted(path, flags, mode_t(mode));
  if (!opened.ok()) return util::Status::Wrap("open", opened.status());
  return std::unique_ptr<File>(new PosixFile(opened->fd));
}

util::Status PosixEnv::SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno("open directory");
  int r = ::fsync(fd);
  // Built before close, which may change errno.
  util::Status st = r == 0 ? util::Status::OK() : Errno("fsync directory");
  ::close(fd);
  return st;
}

Env* Env::Default() {
  // Built on first use and kept until the process ends; callers must not delete it.
  static PosixEnv env;
  return &env;
}

}  // namespace waryfox::kv
