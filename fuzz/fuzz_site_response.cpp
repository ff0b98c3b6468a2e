// Fuzzes the hub core's answer value: any bytes are read without a crash,
// every component accessor copes with whatever the answer holds, and each
// device that decodes is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velmkit/primevelm/Response.h"

using namespace waryfox::velmkit::primevelm;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto response = ParseResponse(input);
  if (!response.ok()) {
    Check(!response.status().message().empty());
    return 0;
  }
  Site site = SiteFromResponse(*response);
  (void)EncodeRecord(site).dump();
  for (const Device& d : site.Device) {
    std::string written = EncodeRecord(d).dump();
    auto again = ParseRecord<Device>(written);
    Check(again.ok());
    Check(EncodeRecord(*again).dump() == written);
  }
  return 0;
}
