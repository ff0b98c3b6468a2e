// Fuzzes the store form reader that `waryfox-store load` applies to its
// input: any bytes give a record or a clear error, never a crash, and a
// record read once writes back to a form that reads to the same form again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "db/DeviceRecord.h"
#include "db/StoreForm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using waryfox::db::DeviceFromStoreForm;
  using waryfox::db::DeviceToStoreForm;
  nlohmann::json doc = nlohmann::json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  waryfox::db::UnsharedRecords own;  // records read here, in no database
  auto device = DeviceFromStoreForm(doc);
  if (!device.ok()) return 0;
  auto replace = nlohmann::json::error_handler_t::replace;
  std::string once = DeviceToStoreForm(*device).dump(-1, ' ', false, replace);
  auto again = DeviceFromStoreForm(nlohmann::json::parse(once));
  if (!again.ok()) std::abort();
  if (DeviceToStoreForm(*again).dump(-1, ' ', false, replace) != once) std::abort();
  return 0;
}
