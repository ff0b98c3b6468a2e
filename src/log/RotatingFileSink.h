// RotatingFileSink: the log file writer. Appends to an existing file at
// start (creating missing folders); when a write would take the file past
// `max_size`, the file is renamed to a backup named after it with the UTC
// rotation time before its extension ("waryfox-2024-01-02T03-04-05.678.log")
// and a new file is started. A background task then gzip-compresses backups
// (".gz" appended) and removes the oldest so that at most `max_backups`
// remain and none is older than `max_age`. A failing write never throws or
// blocks: the line goes to standard error instead, the problem is reported
// there once, and the file is opened again on the next write. The file and
// its backups are created 0640 whatever the umask, and none of them is
// followed through a symlink owned by neither root nor this process's user
// (util::OpenTrusted).
//
// Thread-safety: safe from any thread; each Write lands whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "log/Logger.h"
#include "util/Clock.h"
#include "util/Mutex.h"
#include "util/Result.h"

namespace waryfox::log {

class RotatingFileSink : public LogSink {
 public:
  struct Options {
    std::string path;
    int64_t max_size = 5 * 1024 * 1024;
    int max_backups = 2;                                   // 0 keeps all
    util::Duration max_age = std::chrono::hours(24 * 31);  // 0 keeps all
    bool compress = true;
    util::Clock* clock = util::Clock::System();
  };

  // Opens (or creates) the log file; an error names the path and the cause.
  static util::Result<std::shared_ptr<RotatingFileSink>> Open(Options options);
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  void Write(std::string_view line) override EXCLUDES(mu_);
  // Waits until the backups present now are compressed and pruned.
  void Flush() override EXCLUDES(mill_mu_);

  // The backup path for a rotation of `path` at `when` (shown in UTC).
  static std::string BackupName(const std::string& path, const util::Time& when);

 private:
  explicit RotatingFileSink(Options options);
  // Creates missing folders and opens the file for appending.
  bool OpenFile(std::string* error) REQUIRES(mu_);
  void Rotate() REQUIRES(mu_);
  void Fail(const std::string& what) REQUIRES(mu_);
  void RequestMill() EXCLUDES(mill_mu_);
  void MillLoop(std::stop_token stop) EXCLUDES(mill_mu_);
  void MillOnce();

  const Options opts_;
  util::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  bool failing_ GUARDED_BY(mu_) = false;

  util::Mutex mill_mu_;
  util::CondVar mill_cv_;
  uint64_t mill_requested_ GUARDED_BY(mill_mu_) = 0;
  uint64_t mill_done_ GUARDED_BY(mill_mu_) = 0;
  std::jthread mill_;  // last: starts after everything it uses exists
};

}  // namespace waryfox::log
