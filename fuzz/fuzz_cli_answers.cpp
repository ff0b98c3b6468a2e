// Fuzzes the command-line client's reading of the service's answers and
// events: any input gives rows (which then format) or a one-line error,
// never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Answers.h"
#include "Formatting.h"

namespace {

template <typename R>
void NeedsReason(const R& result) {
  if (!result.ok() && result.status().message().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cli = waryfox::cli;
  std::string_view val(reinterpret_cast<const char*>(data), size);
  const auto now = waryfox::util::Time::FromUnix(1765800000, 0);
  auto list = cli::DecodeDeviceList(val);
  NeedsReason(list);
  if (list.ok()) (void)cli::FormatDevices(*list, now, cli::Zone::kLocal);
  auto report = cli::DecodeDeviceReport(val);
  NeedsReason(report);
  if (report.ok()) (void)cli::FormatDevices(*report, now, cli::Zone::kUtc);
  auto status = cli::DecodeStatusRows(val);
  NeedsReason(status);
  if (status.ok()) (void)cli::FormatStatusRows(*status);
  auto siren = cli::DecodeSirenReport(val);
  NeedsReason(siren);
  if (siren.ok()) {
    (void)cli::FormatSirenReport(*siren, cli::Zone::kLocal);
    (void)cli::FormatSirenProgress(*siren);
  }
  NeedsReason(cli::DecodeAlertEvent(val));
  NeedsReason(cli::DecodeServiceStatus(val));
  (void)cli::ShowTime(std::string(val), cli::Zone::kLocal);
  (void)cli::ShowTime(std::string(val), cli::Zone::kUtc);
  return 0;
}
