// Fuzzes the configuration reader: any input gives a Config or an error,
// never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/Config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = waryfox::app::ParseConfig(text);
  if (config.ok()) {
    waryfox::app::ApplyDefaults(*config);
    (void)config->ToString();
  } else if (config.status().message().empty()) {
    __builtin_trap();  // an error must say what is wrong
  }
  return 0;
}
