// Fuzzes the envelope reader and writer: any bytes are read without a crash,
// the written form is valid JSON, and reading and writing again is stable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmkit/JsonText.h"
#include "velmkit/VelmMessage.h"

using namespace waryfox::velmkit;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [m, err] = NewMessageFromBytes(input);
  Check(m.Properties.has_value());
  Check(m.Version.empty() && !m.Tags.has_value());

  nlohmann::json decoded;
  (void)m.GetObjectValue(&decoded);
  (void)m.GetStrMapValue();
  (void)m.GetIntMapValue();

  auto first = m.SerializeToJson();
  Check(first.ok());  // a read envelope holds nothing JSON cannot express
  Check(CheckJson(*first).ok());

  // Reading what was written gives the same text again. Bytes that are not
  // UTF-8 are replaced on the first write, which can merge two map keys;
  // from the second write on the text is stable in every case.
  auto [m2, err2] = NewMessageFromBytes(*first);
  auto second = m2.SerializeToJson();
  Check(second.ok());
  if (first->find("\xEF\xBF\xBD") == std::string::npos) {
    Check(*second == *first);
  } else {
    auto [m3, err3] = NewMessageFromBytes(*second);
    auto third = m3.SerializeToJson();
    Check(third.ok() && *third == *second);
  }
  return 0;
}
