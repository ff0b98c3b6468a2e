// ProcessStats: the standard process_ metrics of this process (resident and
// virtual memory, CPU seconds, open file descriptors, start time), read from
// the proc file system at each scrape, and the collector that writes them.
//
// Thread-safety: stateless functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "metrics/TextExposition.h"
#include "util/Result.h"

namespace waryfox::metrics {

struct ProcessStats {
  double resident_memory_bytes = 0;
  double virtual_memory_bytes = 0;
  double cpu_seconds = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  double open_fds = 0;
};

// Reads `self_stat` (the text of /proc/self/stat) and `system_stat` (that of
// /proc/stat, for the boot time) with the system's clock ticks per second
// and page size. Fails on text that does not have the expected fields.
util::Result<ProcessStats> ParseProcessStats(std::string_view self_stat,
                                             std::string_view system_stat, long ticks_per_second,
                                             long page_size);

// Reads the stats under `proc_root` ("/proc" on a live system): self/stat,
// stat and the entries of self/fd.
util::Result<ProcessStats> ReadProcessStats(const std::string& proc_root = "/proc");

// Writes the process_ families of `stats`.
void WriteProcessStats(const ProcessStats& stats, TextExposition& out);

}  // namespace waryfox::metrics
