// Fuzzes the device-address check and the device-service topic built on it.
// The input is one candidate address. An accepted address must make a topic
// of exactly seven levels that parses back to the same service address and
// holds no wildcard, control character or white space; a refused one must
// make no topic. The escaped form is printable ASCII in any case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmkit/Address.h"
#include "velmkit/DeviceAddress.h"

using namespace waryfox::velmkit;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// What no accepted address may hold, checked byte by byte (independently of
// the decoder in the check itself).
bool HasForbiddenByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c == ' ' || c == '/' || c == '+' || c == '#') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view address(reinterpret_cast<const char*>(data), size);

  std::string escaped = EscapeText(address);
  Check(escaped.size() >= 2 && escaped.front() == '"' && escaped.back() == '"');
  for (unsigned char c : escaped) Check(c >= 0x20 && c < 0x7F);

  AddressRefusals refusals;
  bool admitted = refusals.Admit(address);
  waryfox::util::Status checked = CheckDeviceAddress(address);
  Check(admitted == checked.ok());
  Check(refusals.empty() == admitted);
  (void)refusals.Text();

  auto topic_address = DeviceServiceAddress("cmd", "zw", "siren_ctrl", address);
  if (!checked.ok()) {
    Check(!topic_address.ok());
    Check(!checked.message().empty());
    return 0;
  }
  Check(topic_address.ok());
  Check(!address.empty() && address.size() <= kMaxDeviceAddressBytes);
  Check(!HasForbiddenByte(address));

  Address a = *topic_address;
  std::string topic = a.Serialize();
  size_t levels = 1;
  for (unsigned char c : topic) {
    levels += c == '/';
    Check(c >= 0x20 && c != 0x7F && c != ' ' && c != '+' && c != '#');
  }
  Check(levels == 7);
  auto parsed = NewAddressFromString(topic);
  if (address.find(':') != std::string_view::npos) {
    // A colon splits a level into more than two parts: no parse, and thus
    // no route to another device either.
    Check(!parsed.ok());
    return 0;
  }
  Check(parsed.ok());
  Check(parsed->ServiceAddress == std::string(address) + "_0");
  Check(parsed->ServiceName == "siren_ctrl" && parsed->ResourceAddress == "1");
  Check(CheckServiceAddress(parsed->ServiceAddress).ok());
  return 0;
}
