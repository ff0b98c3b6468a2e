/*
 * Tests an address by length, then code point by code point, and words the refusal. Both public
 * checks go through Check and differ only in the byte limit and in how the message names the text.
 * AddressRefusals gathers these messages for one combined line, and DeviceServiceAddress runs the
 * device check before it fills in a topic address. The refused text enters a message only in the
 * form EscapeText gives it.
 */
#include "velmkit/DeviceAddress.h"

#include <cstdint>
#include <cstdio>

#include "velmkit/JsonText.h"

namespace waryfox::velmkit {
namespace {

// Takes decoded code points, so a two-byte control such as U+0085 is caught as well as tab or DEL.
bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Unicode white space outside the control characters.
bool IsWhiteSpace(char32_t cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The first rule the text breaks, or nullptr.
const char* Breach(std::string_view text) {
  if (text.empty()) return "it is empty";
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8Length(text, i);
    // Must come before the step by n: with a length of 0 the index would stay put and the loop
    // would never end.
    if (n == 0) return "it is not valid UTF-8";
    const char32_t cp = Utf8CodePoint(text, i, n);
    i += n;
    // IsControl is true for NUL too, so this test has to come first for NUL to get its own
    // wording.
    if (cp == 0) return "it holds a NUL byte";
    if (IsControl(cp)) return "it holds a control character";
    if (IsWhiteSpace(cp)) return "it holds white space";
    if (cp == '/') return "it holds '/'";
    if (cp == '+') return "it holds '+'";
    if (cp == '#') return "it holds '#'";
  }
  return nullptr;
}

util::Status Check(std::string_view what, std::string_view text, size_t max_bytes) {
  std::string reason;
  // Length goes first, so an overlong text is never decoded. Exactly max_bytes still passes.
  if (text.size() > max_bytes) {
    reason = "it is longer than " + std::to_string(max_bytes) + " bytes";
  } else if (const char* breach = Breach(text)) {
    reason = breach;
  } else {
    return util::Status::OK();
  }
  // A long address is cut in the message; the reason says what was wrong.
  constexpr size_t kShown = 160;
  // The cut may split a UTF-8 character, which does no harm because EscapeText works byte by byte.
  std::string shown = EscapeText(text.substr(0, kShown));
  if (text.size() > kShown) shown += "... (" + std::to_string(text.size()) + " bytes)";
  return util::Status::Error(std::string(what) + " " + shown + " refused: " + reason);
}

}  // namespace

util::Status CheckDeviceAddress(std::string_view address) {
  return Check("device address", address, kMaxDeviceAddressBytes);
}

util::Status CheckServiceAddress(std::string_view service_address) {
  return Check("service address", service_address, 2 * kMaxDeviceAddressBytes);
}

std::string EscapeText(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char ch : text) {
    // Where char is signed, 0xC3 would be negative and %02x would print ffffffc3 instead of c3.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(ch);
    } else {
      // Room for the backslash, the x, two digits and the terminating NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  out.push_back('"');
  return out;
}

bool AddressRefusals::Admit(std::string_view address) {
  util::Status st = CheckDeviceAddress(address);
  if (st.ok()) return true;
  // count_ runs on after the list is full: seven refusals give five texts and "(and 2 more
  // refused)".
  if (listed_.size() < kListed) listed_.push_back(st.message());
  ++count_;
  return false;
}

std::string AddressRefusals::Text() const {
  std::string text;
  for (size_t i = 0; i < listed_.size(); ++i) {
    if (i > 0) text += "; ";
    text += listed_[i];
  }
  if (count_ > listed_.size()) {
    text += " (and " + std::to_string(count_ - listed_.size()) + " more refused)";
  }
  return text;
}

util::Result<Address> DeviceServiceAddress(std::string_view msg_type,
                                           std::string_view resource_name, std::string_view service,
                                           std::string_view device_address) {
  // Only device_address is checked, and before the suffix is added: 128 bytes pass and become 130
  // in ServiceAddress.
  if (util::Status st = CheckDeviceAddress(device_address); !st.ok()) {
    return util::Status::Wrap("no topic for the device", st);
  }
  Address a;
  a.PayloadType = "j1";
  a.MsgType = std::string(msg_type);
  a.ResourceType = "dev";
  a.ResourceName = std::string(resource_name);
  a.ResourceAddress = "1";
  a.ServiceName = std::string(service);
  a.ServiceAddress = std::string(device_address) + "_0";
  return a;
}

}  // namespace waryfox::velmkit
