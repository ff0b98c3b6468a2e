// The device-address check, the escaped form of refused addresses, the
// collector of one message's refusals, and the device-service topic that is
// built only for an accepted address.
#include "velmkit/DeviceAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace waryfox::velmkit {
namespace {

using namespace std::string_literals;

TEST(DeviceAddressTest, RefusesHostileAddresses) {
  struct Case {
    std::string address;
    std::string message;
  };
  // Tab and newline count as control characters, not white space, and the Unicode forms U+0085,
  // U+00A0 and U+3000 are sorted the same way. In "1\0002"s the octal escape ends after three
  // digits, so the text is 1, NUL, 2, and the s suffix keeps the bytes after the NUL. The last two
  // invalid UTF-8 rows encode a surrogate and a value above U+10FFFF.
  const Case cases[] = {
      {"ctl\u0001x", R"(device address "ctl\x01x" refused: it holds a control character)"},
      {"9/sv:siren_ctrl/ad:12", R"(device address "9/sv:siren_ctrl/ad:12" refused: it holds '/')"},
      {"../../etc/passwd", R"(device address "../../etc/passwd" refused: it holds '/')"},
      {"1\0002"s, R"(device address "1\x002" refused: it holds a NUL byte)"},
      {"+", R"(device address "+" refused: it holds '+')"},
      {"12#", R"(device address "12#" refused: it holds '#')"},
      {"1 2", R"(device address "1 2" refused: it holds white space)"},
      {"12\t", R"(device address "12\x09" refused: it holds a control character)"},
      {"12\n", R"(device address "12\x0a" refused: it holds a control character)"},
      {"\x7f", R"(device address "\x7f" refused: it holds a control character)"},
      {"a\u0085b", R"(device address "a\xc2\x85b" refused: it holds a control character)"},
      {"a\u00a0b", R"(device address "a\xc2\xa0b" refused: it holds white space)"},
      {"a\u3000b", R"(device address "a\xe3\x80\x80b" refused: it holds white space)"},
      {"", R"(device address "" refused: it is empty)"},
      {"\xff", R"(device address "\xff" refused: it is not valid UTF-8)"},
      {"\xc3", R"(device address "\xc3" refused: it is not valid UTF-8)"},          // cut short
      {"\xc0\xaf", R"(device address "\xc0\xaf" refused: it is not valid UTF-8)"},  // overlong '/'
      {"\xed\xa0\x80", R"(device address "\xed\xa0\x80" refused: it is not valid UTF-8)"},
      {"\xf4\x90\x80\x80", R"(device address "\xf4\x90\x80\x80" refused: it is not valid UTF-8)"},
      {std::string(129, '7'),
       "device address \"" + std::string(129, '7') + "\" refused: it is longer than 128 bytes"},
  };
  for (const Case& c : cases) {
    // The address is escaped here too, so that a failing case does not print raw control bytes.
    SCOPED_TRACE(EscapeText(c.address));
    util::Status st = CheckDeviceAddress(c.address);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.message);
  }
}

TEST(DeviceAddressTest, AcceptsOrdinaryAddresses) {
  // The limit counts bytes, not characters: 64 characters of two bytes each are exactly 128 and
  // still pass.
  std::string umlauts;  // 128 bytes of two-byte characters
  for (int i = 0; i < 64; ++i) umlauts += "\u00e4";
  // Two dots and a colon are accepted, since neither can start a new topic level or act as a
  // wildcard.
  const std::string cases[] = {
      "12",           "1",
      "0x1A2B",       "12_1",
      "..",           "a:b",
      "K\u00fcche-3", "\u6e29\u5ea6",
      "\U0001F525",   std::string(128, '7'),
      umlauts,
  };
  for (const std::string& address : cases) {
    SCOPED_TRACE(EscapeText(address));
    EXPECT_TRUE(CheckDeviceAddress(address).ok()) << CheckDeviceAddress(address).message();
  }
}

TEST(DeviceAddressTest, ServiceAddressesAllowRoomForTheSuffix) {
  EXPECT_TRUE(CheckServiceAddress("12_0").ok());
  // The longest device address plus "_0" is 130 bytes, which the device check would refuse, so the
  // service check has a larger limit. It is still a limit, as the 300 bytes below show.
  EXPECT_TRUE(CheckServiceAddress(std::string(128, '7') + "_0").ok());
  EXPECT_EQ(CheckServiceAddress("1 2_0").message(),
            R"(service address "1 2_0" refused: it holds white space)");
  EXPECT_FALSE(CheckServiceAddress(std::string(300, '7')).ok());
}

// The message quotes only the start of a long address and then gives its full size, so its length
// does not grow with the input.
TEST(DeviceAddressTest, LongAddressesAreCutInTheMessage) {
  std::string address(5000, 'x');
  std::string message = CheckDeviceAddress(address).message();
  EXPECT_LT(message.size(), 300u);
  EXPECT_NE(message.find("\"... (5000 bytes) refused: it is longer than 128 bytes"), std::string::npos);
}

TEST(DeviceAddressTest, EscapeText) {
  EXPECT_EQ(EscapeText("12"), R"("12")");
  EXPECT_EQ(EscapeText("a\"b\\c"), R"("a\"b\\c")");
  // Only the control bytes are rewritten; the printable [31m after the escape byte stays as it is.
  EXPECT_EQ(EscapeText("\x01\x1b[31m"s), R"("\x01\x1b[31m")");
  EXPECT_EQ(EscapeText("\0"s), R"("\x00")");
}

// Admit returns whether the address is accepted and records it only when it is not, so "12" leaves
// the collector empty.
TEST(DeviceAddressTest, RefusalsOfOneMessageMakeOneText) {
  AddressRefusals refusals;
  EXPECT_TRUE(refusals.Admit("12"));
  EXPECT_TRUE(refusals.empty());
  EXPECT_FALSE(refusals.Admit("a b"));
  EXPECT_FALSE(refusals.Admit("x/y"));
  EXPECT_EQ(refusals.count(), 2u);
  EXPECT_EQ(refusals.Text(), R"(device address "a b" refused: it holds white space; )"
                             R"(device address "x/y" refused: it holds '/')");
  // With the two above this makes twelve refusals. The first five are "a b", "x/y", "#0", "#1" and
  // "#2", so "#3" is the first one left out, and the closing count is 12 - 5 = 7.
  for (int i = 0; i < 10; ++i) (void)refusals.Admit("#" + std::to_string(i));
  EXPECT_EQ(refusals.count(), 12u);
  std::string text = refusals.Text();
  EXPECT_NE(text.find(R"("#2")"), std::string::npos);
  EXPECT_EQ(text.find(R"("#3")"), std::string::npos) << "only the first five are spelled out";
  EXPECT_NE(text.find("(and 7 more refused)"), std::string::npos);
}

// The device address 12 becomes the service address 12_0. The address is checked because one
// holding a slash, such as 9/sv:siren_ctrl/ad:12, would otherwise add levels of its own to the
// topic.
TEST(DeviceAddressTest, DeviceServiceTopicOnlyForAcceptedAddresses) {
  auto siren = DeviceServiceAddress("cmd", "zw", "siren_ctrl", "12");
  ASSERT_TRUE(siren.ok());
  EXPECT_EQ(siren->Serialize(), "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0");

  for (std::string bad : {"ctl\u0001x"s, "9/sv:siren_ctrl/ad:12"s, "1\0002"s, "+"s, ""s}) {
    SCOPED_TRACE(EscapeText(bad));
    auto refused = DeviceServiceAddress("cmd", "zw", "siren_ctrl", bad);
    ASSERT_FALSE(refused.ok());
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // reason after it open.
    EXPECT_EQ(refused.status().message().rfind("no topic for the device: device address ", 0), 0u)
        << refused.status().message();
  }
}

}  // namespace
}  // namespace waryfox::velmkit
