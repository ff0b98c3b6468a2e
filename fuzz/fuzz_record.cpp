// Fuzzes the record decoder: any bytes either decode or give an error; a
// record that decodes encodes again (unless a time's zone offset cannot be
// written) into bytes that decode to the same record, and re-encoding those
// gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/DeviceCodec.h"
#include "gob/Decoder.h"

using namespace waryfox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)gob::Decoder::Decode(in);
  db::UnsharedRecords own;  // records decoded here, in no database
  auto device = db::DecodeDevice(in);
  if (!device.ok()) return 0;
  auto encoded = db::EncodeDevice(*device);
  if (!encoded.ok()) return 0;
  auto again = db::DecodeDevice(*encoded);
  if (!again.ok() || !(*again == *device)) abort();
  auto encoded2 = db::EncodeDevice(*again);
  if (!encoded2.ok() || *encoded2 != *encoded) abort();
  return 0;
}
