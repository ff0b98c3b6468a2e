#include "metrics/ProcessStats.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/Status.h"

namespace waryfox::metrics {
namespace {

bool ToDouble(std::string_view text, double* out) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = static_cast<double>(v);
  return true;
}

util::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Status::Error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

util::Result<ProcessStats> ParseProcessStats(std::string_view self_stat,
                                             std::string_view system_stat, long ticks_per_second,
                                             long page_size) {
  // The command name (field 2) is in parentheses and may hold blanks and
  // parentheses itself: the fields from 3 on follow the last ')'.
  size_t close = self_stat.rfind(')');
  if (close == std::string_view::npos) return util::Status::Error("process stat: no command name");
  std::vector<std::string_view> fields;
  std::string_view rest = self_stat.substr(close + 1);
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t start = rest.find_first_not_of(" \n", pos);
    if (start == std::string_view::npos) break;
    size_t end = rest.find_first_of(" \n", start);
    if (end == std::string_view::npos) end = rest.size();
    fields.push_back(rest.substr(start, end - start));
    pos = end;
  }
  // fields[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize
  // 23, rss 24.
  auto field = [&](int n, double* out) {
    return static_cast<size_t>(n - 3) < fields.size() && ToDouble(fields[n - 3], out);
  };
  double utime, stime, starttime, vsize, rss;
  if (ticks_per_second <= 0 || !field(14, &utime) || !field(15, &stime) || !field(22, &starttime) ||
      !field(23, &vsize) || !field(24, &rss)) {
    return util::Status::Error("process stat: missing or malformed fields");
  }
  double btime = -1;
  std::string_view sys = system_stat;
  for (size_t at = 0; at < sys.size();) {
    size_t nl = sys.find('\n', at);
    std::string_view line = sys.substr(at, nl == std::string_view::npos ? sys.npos : nl - at);
    if (line.starts_with("btime ") && !ToDouble(line.substr(6), &btime)) btime = -1;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (btime < 0) return util::Status::Error("system stat: no boot time");
  ProcessStats s;
  double ticks = static_cast<double>(ticks_per_second);
  s.cpu_seconds = (utime + stime) / ticks;
  s.start_time_seconds = btime + starttime / ticks;
  s.virtual_memory_bytes = vsize;
  s.resident_memory_bytes = rss * static_cast<double>(page_size);
  return s;
}

util::Result<ProcessStats> ReadProcessStats(const std::string& proc_root) {
  util::Result<std::string> self_stat = ReadWhole(proc_root + "/self/stat");
  if (!self_stat.ok()) return self_stat.status();
  util::Result<std::string> system_stat = ReadWhole(proc_root + "/stat");
  if (!system_stat.ok()) return system_stat.status();
  util::Result<ProcessStats> stats =
      ParseProcessStats(*self_stat, *system_stat, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
  if (!stats.ok()) return stats;
  std::error_code ec;
  double fds = 0;
  for (std::filesystem::directory_iterator it(proc_root + "/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  if (ec) return util::Status::Error("cannot list " + proc_root + "/self/fd: " + ec.message());
  stats->open_fds = fds;
  return stats;
}

void WriteProcessStats(const ProcessStats& stats, TextExposition& out) {
  struct Row {
    const char* name;
    const char* help;
    const char* type;
    double value;
  };
  const Row rows[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
       stats.cpu_seconds},
      {"process_open_fds", "Number of open file descriptors.", "gauge", stats.open_fds},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
       stats.resident_memory_bytes},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       "gauge", stats.start_time_seconds},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
       stats.virtual_memory_bytes},
  };
  for (const Row& r : rows) {
    out.Header(r.name, r.help, r.type);
    out.BeginSample(r.name);
    out.EndSample(r.value);
  }
}

}  // namespace waryfox::metrics
