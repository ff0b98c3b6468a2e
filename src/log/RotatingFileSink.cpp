/*
 * Appends log lines to a file, renames the file to a time-stamped backup when the next line would
 * pass the size limit, and leaves compressing and deleting backups to a background thread. Write,
 * Rotate and OpenFile work on fd_ and size_ under mu_; an fd_ of -1 means no file is open, and
 * lines then go to standard error. The thread has its own lock, mill_mu_, and two counters,
 * requested and done, which RequestMill raises and Flush waits on. A slow compression therefore
 * does not hold up writers.
 */
#include "log/RotatingFileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "util/File.h"

namespace waryfox::log {

namespace fs = std::filesystem;

namespace {

// The log file and its backups hold the device inventory: readable by the
// owner and the group only, whatever the umask.
constexpr mode_t kFileMode = 0640;

// Length of the rotation time text "2006-01-02T15-04-05.000".
constexpr size_t kStampLen = 23;

void WriteStderr(std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // The rest of the text is dropped, as there is no further place to report to.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Splits "dir/name.ext" into the folder ("." when none), the file name
// before the extension and the extension (from the last dot, "" if none).
struct PathParts {
  std::string dir, stem, ext;
};
PathParts SplitPath(const std::string& path) {
  fs::path p(path);
  PathParts parts;
  parts.dir = p.parent_path().string();
  if (parts.dir.empty()) parts.dir = ".";
  std::string name = p.filename().string();
  // Only the last dot counts: "app.old.log" gives "app.old" and ".log". A name such as ".log" has
  // an empty stem.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    parts.stem = name;
  } else {
    parts.stem = name.substr(0, dot);
    parts.ext = name.substr(dot);
  }
  return parts;
}

// Parses the rotation time text back into a UTC time.
bool ParseStamp(std::string_view s, util::Time* out) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kStampLen) return false;
  for (size_t i = 0; i < kStampLen; i++) {
    // Checks every position first, so num below can take its characters for digits.
    if (kShape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != kShape[i]) return false;
  }
  // Offsets follow the fixed shape: in "2006-01-02T15-04-05.250" the month is at 5 and the
  // milliseconds are at 20, which gives 250,000,000 ns.
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; i++) v = v * 10 + (s[i] - '0');
    return v;
  };
  int month = num(5, 2), day = num(8, 2);
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  *out = util::Time::FromCivil(num(0, 4), month, day, num(11, 2), num(14, 2), num(17, 2),
                               num(20, 3) * 1'000'000, 0, true);
  return true;
}

// gzip-compresses src into dst and removes src; on failure dst is removed
// and src kept.
util::Status Compress(const std::string& src, const std::string& dst) {
  auto opened_in = util::OpenTrusted(src, O_RDONLY);
  if (!opened_in.ok()) return util::Status::Wrap("open " + src, opened_in.status());
  const int in = opened_in->fd;
  // O_TRUNC replaces a partial archive that an interrupted run may have left.
  auto opened_out = util::OpenTrusted(dst, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
  if (!opened_out.ok()) {
    ::close(in);
    return util::Status::Wrap("create " + dst, opened_out.status());
  }
  // On success the gzFile owns the descriptor and gzclose closes it; on failure it must still be
  // closed by hand.
  gzFile out = gzdopen(opened_out->fd, "wb");
  if (out == nullptr) {
    ::close(opened_out->fd);
    ::close(in);
    return util::Status::Error("create " + dst + ": out of memory");
  }
  std::vector<char> buf(1 << 16);
  std::string error;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "read " + src + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int errnum = 0;
      const char* msg = gzerror(out, &errnum);
      error = "write " + dst + ": " + (errnum == Z_ERRNO ? std::strerror(errno) : msg);
      break;
    }
  }
  ::close(in);
  // gzclose writes out the data zlib still holds, so an error here also means the archive is
  // incomplete. An earlier error is kept, being nearer the cause.
  if (gzclose(out) != Z_OK && error.empty()) error = "close " + dst + ": " + std::strerror(errno);
  if (!error.empty()) {
    ::unlink(dst.c_str());
    return util::Status::Error(error);
  }
  ::unlink(src.c_str());
  return util::Status::OK();
}

}  // namespace

// Gives "logs/app-2024-03-05T06-07-08.009.log" for "logs/app.log" at that UTC time. MillOnce finds
// backups by this exact form, so a change here needs the same change in ParseStamp and kStampLen.
std::string RotatingFileSink::BackupName(const std::string& path, const util::Time& when) {
  PathParts parts = SplitPath(path);
  util::Time::Civil c = when.InUTC().ToCivil();
  std::string name =
      fmt::format("{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", parts.stem, c.year,
                  c.month, c.day, c.hour, c.minute, c.second, c.nsec / 1'000'000, parts.ext);
  fs::path p(path);
  return p.has_parent_path() ? (p.parent_path() / name).string() : name;
}

util::Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::Open(Options options) {
  if (options.path.empty()) return util::Status::Error("log file path is empty");
  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(std::move(options)));
  {
    // The inner block matters on failure too: the lock is released before the sink is destroyed,
    // and its destructor takes mu_ again.
    util::MutexLock lock(&sink->mu_);
    std::string error;
    if (!sink->OpenFile(&error)) return util::Status::Error(error);
  }
  // Old backups left by an earlier run are compressed and pruned too.
  sink->RequestMill();
  return sink;
}

// The thread starts inside the initialiser list, so the members MillLoop uses must be declared
// before mill_.
RotatingFileSink::RotatingFileSink(Options options)
    : opts_(std::move(options)), mill_([this](std::stop_token stop) { MillLoop(stop); }) {}

RotatingFileSink::~RotatingFileSink() {
  // MillLoop finishes requested work before it returns, so the join may last as long as a
  // compression.
  mill_.request_stop();
  if (mill_.joinable()) mill_.join();
  util::MutexLock lock(&mu_);
  if (fd_ >= 0) ::close(fd_);
}

// Needs mu_ held and no file open. Sets fd_ and size_ only on success, so after a failure fd_
// stays -1.
bool RotatingFileSink::OpenFile(std::string* error) {
  fs::path dir = fs::path(opts_.path).parent_path();
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) {
    *error = "create log folder " + dir.string() + ": " + ec.message();
    return false;
  }
  auto opened = util::OpenTrusted(opts_.path, O_WRONLY | O_APPEND | O_CREAT, kFileMode);
  if (!opened.ok()) {
    *error = "open log file " + opts_.path + ": " + opened.status().message();
    return false;
  }
  struct stat st {};
  if (::fstat(opened->fd, &st) != 0) {
    *error = "open log file " + opts_.path + ": " + std::strerror(errno);
    ::close(opened->fd);
    return false;
  }
  fd_ = opened->fd;
  // The file is opened for appending, so what it already holds counts towards the size limit.
  size_ = st.st_size;
  return true;
}

// Reports the first failure of a run and stays silent until Write has put a whole line in the
// file, which clears failing_.
void RotatingFileSink::Fail(const std::string& what) {
  if (failing_) return;
  failing_ = true;
  WriteStderr(what + "; writing to standard error\n");
}

void RotatingFileSink::Write(std::string_view line) {
  util::MutexLock lock(&mu_);
  std::string error;
  if (fd_ < 0 && !OpenFile(&error)) {
    // Tried again on every write, so the file comes back with its folder.
    Fail(error);
    WriteStderr(line);
    return;
  }
  // With a limit of 100 and 90 bytes written, a line of 10 still fits and one of 11 rotates. An
  // empty file is not rotated, so a line longer than the limit is written whole.
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > opts_.max_size) Rotate();
  // Rotate may have failed to open the new file.
  if (fd_ < 0) {
    WriteStderr(line);
    return;
  }
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail("write log file " + opts_.path + ": " + (n < 0 ? std::strerror(errno) : "no progress"));
      ::close(fd_);
      // Makes the next Write open the file again, which also measures its size afresh after a
      // partial line.
      fd_ = -1;
      WriteStderr(line);
      return;
    }
    off += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(line.size());
  failing_ = false;
}

// Runs with mu_ held and the file open. If the rename fails, OpenFile opens the same file again
// and logging goes on at its end.
void RotatingFileSink::Rotate() {
  ::close(fd_);
  fd_ = -1;
  util::Time when = opts_.clock->Now().InUTC();
  std::string backup = BackupName(opts_.path, when);
  std::error_code ec;
  // Two rotations within one millisecond must not overwrite a backup.
  while (fs::exists(backup, ec) || fs::exists(backup + ".gz", ec)) {
    when = when.Add(std::chrono::milliseconds(1));
    backup = BackupName(opts_.path, when);
  }
  if (::rename(opts_.path.c_str(), backup.c_str()) != 0) {
    Fail("rename log file " + opts_.path + " to " + backup + ": " + std::strerror(errno));
  } else {
    RequestMill();
  }
  std::string error;
  if (!OpenFile(&error)) Fail(error);
}

// Only counts the request and wakes the thread; several requests may be met by one pass.
void RotatingFileSink::RequestMill() {
  util::MutexLock lock(&mill_mu_);
  mill_requested_++;
  mill_cv_.SignalAll();
}

void RotatingFileSink::Flush() {
  util::MutexLock lock(&mill_mu_);
  // Fixes the goal at entry: with 5 requested and 3 done it waits until done reaches 5, and later
  // requests do not prolong the wait.
  uint64_t target = mill_requested_;
  mill_cv_.Wait(&mill_mu_, std::stop_token(),
                [&]() NO_THREAD_SAFETY_ANALYSIS { return mill_done_ >= target; });
}

void RotatingFileSink::MillLoop(std::stop_token stop) {
  for (;;) {
    uint64_t target;
    {
      util::MutexLock lock(&mill_mu_);
      mill_cv_.Wait(&mill_mu_, stop,
                    [&]() NO_THREAD_SAFETY_ANALYSIS { return mill_requested_ > mill_done_; });
      // On stop, pending work is still finished before the task ends.
      if (mill_requested_ == mill_done_) return;
      // Read before the pass starts. If the target is 3 and a fourth request arrives during
      // MillOnce, done becomes 3, requested is 4, and the loop makes another pass.
      target = mill_requested_;
    }
    MillOnce();
    util::MutexLock lock(&mill_mu_);
    mill_done_ = target;
    mill_cv_.SignalAll();
  }
}

// Lists the backups, ranks them by the time in their names, deletes those past a limit and
// compresses the rest. Runs on the background thread without holding either lock.
void RotatingFileSink::MillOnce() {
  PathParts parts = SplitPath(opts_.path);
  const std::string prefix = parts.stem + "-";
  struct Backup {
    util::Time when;
    bool plain = false;
    bool gz = false;
  };
  std::map<std::string, Backup> backups;  // by uncompressed file name
  std::error_code ec;
  for (fs::directory_iterator it(parts.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool gz = name.size() > 3 && name.ends_with(".gz");
    std::string base = gz ? name.substr(0, name.size() - 3) : name;
    // For "app.log" a backup name has 4 + 23 + 4 = 31 characters. The length test comes first, so
    // the stamp cut out below lies between prefix and extension, and the live log file is passed
    // over.
    if (base.size() != prefix.size() + kStampLen + parts.ext.size() || !base.starts_with(prefix) ||
        !base.ends_with(parts.ext))
      continue;
    util::Time when;
    if (!ParseStamp(std::string_view(base).substr(prefix.size(), kStampLen), &when)) continue;
    // A plain file and its .gz share one entry, so they count as a single backup.
    Backup& b = backups[base];
    b.when = when;
    (gz ? b.gz : b.plain) = true;
  }
  std::vector<std::pair<std::string, Backup>> sorted(backups.begin(), backups.end());
  // Newest first, so the index below is the number of newer entries.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return b.second.when.Before(a.second.when); });
  const util::Time cutoff = opts_.clock->Now().Add(-opts_.max_age);
  for (size_t i = 0; i < sorted.size(); i++) {
    const auto& [base, b] = sorted[i];
    const std::string path = (fs::path(parts.dir) / base).string();
    // With max_backups 2, indexes 0 and 1 stay and the others go. Zero switches this limit off, as
    // it does for max_age.
    bool too_many = opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups);
    bool too_old = opts_.max_age > util::Duration::zero() && b.when.Before(cutoff);
    if (too_many || too_old) {
      if (b.plain) ::unlink(path.c_str());
      if (b.gz) ::unlink((path + ".gz").c_str());
    } else if (opts_.compress && b.plain) {
      // Also runs when a .gz exists beside the plain file, and writes it anew. A failure keeps the
      // plain file, so a later pass tries again.
      util::Status st = Compress(path, path + ".gz");
      if (!st.ok()) WriteStderr("log file backup: " + st.message() + "\n");
    }
  }
}

}  // namespace waryfox::log
