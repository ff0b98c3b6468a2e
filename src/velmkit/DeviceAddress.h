// DeviceAddress: the one check every device address passes where it enters
// the service (node lists, inclusion and exclusion reports, hub-core devices,
// stored records, device events) and before it goes into a topic. A device
// address is accepted only when it is valid UTF-8, 1 to 128 bytes long, and
// holds no "/", "+", "#", NUL, other control character or white space: such
// an address can never change a topic's shape, match a route by wildcard, or
// make a broker drop the connection. Also here: the escaped form in which a
// refused address is printed, a collector that turns the refusals of one
// message into one line, and the topic address of a device's service, which
// is built only for an accepted address.
//
// Thread-safety: the functions are pure and safe from any thread; an
// AddressRefusals is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/Result.h"
#include "util/Status.h"
#include "velmkit/Address.h"

namespace waryfox::velmkit {

inline constexpr size_t kMaxDeviceAddressBytes = 128;

// OK for an accepted device address; otherwise an error naming the address
// (escaped) and the first rule it breaks, e.g.
//   device address "ctl\x01x" refused: it holds a control character
util::Status CheckDeviceAddress(std::string_view address);

// The same rule for a device-service address as it appears in a topic (the
// device address and a suffix such as "_0"): up to 128 bytes more are allowed
// for the suffix. The error reads "service address ... refused: ...".
util::Status CheckServiceAddress(std::string_view service_address);

// The text in double quotes, printable ASCII as it is, '"' and '\' escaped
// with a backslash and every other byte as \xNN ("ctl\x01x").
std::string EscapeText(std::string_view text);

// The refusals met in one message or one inventory: Admit checks each
// address and notes the refused ones; Text gives one line for all of them.
class AddressRefusals {
 public:
  // At most this many refusals are spelled out in Text; the rest are counted.
  static constexpr size_t kListed = 5;

  // True when the address is accepted; otherwise notes the refusal.
  bool Admit(std::string_view address);
  bool empty() const { return count_ == 0; }
  size_t count() const { return count_; }
  // The refusals' texts joined by "; ", "(and <k> more refused)" after the
  // first kListed.
  std::string Text() const;

 private:
  std::vector<std::string> listed_;
  size_t count_ = 0;
};

// The topic address of a device service on the Z-Wave side, e.g. for node 12
// and service "siren_ctrl": pt:j1/mt:<msg_type>/rt:dev/rn:<resource_name>/
// ad:1/sv:siren_ctrl/ad:12_0. Fails with the check's error, prefixed with
// "no topic for the device: ", when the address is refused.
util::Result<Address> DeviceServiceAddress(std::string_view msg_type,
                                           std::string_view resource_name, std::string_view service,
                                           std::string_view device_address);

}  // namespace waryfox::velmkit
