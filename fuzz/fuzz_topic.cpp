// Fuzzes topic handling: parsing, serializing, route matching, prefix
// detachment and prefixing, and the checks of topics to be sent. The input is "topic" or "route\ntopic".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmkit/Address.h"
#include "velmkit/RouteUtils.h"
#include "velmkit/TopicCheck.h"

using namespace waryfox::velmkit;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool IsWildcard(const std::string& s) { return s == "+" || s == "#"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view route = input;
  std::string_view topic = input;
  if (size_t nl = input.find('\n'); nl != std::string_view::npos) {
    route = input.substr(0, nl);
    topic = input.substr(nl + 1);
  }

  // Every topic lies under itself and under "#".
  Check(utils::RouteIncludesTopic(topic, topic));
  Check(utils::RouteIncludesTopic("#", topic));
  (void)utils::RouteIncludesTopic(route, topic);

  // What may be published may be subscribed to; the printed form holds no
  // control byte and never more than a bounded share of the topic.
  if (CheckPublishTopic(topic).ok()) Check(CheckTopicFilter(topic).ok());
  const std::string printed = PrintableTopic(topic);
  for (char c : printed) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  Check(printed.size() <= 6 * 200 + 40);  // six characters for one byte at most

  auto [prefix, rest] = DetachGlobalPrefixFromTopic(topic);
  if (!rest.empty()) {
    Check(rest.find("pt:") != std::string::npos);
    if (!prefix.empty()) Check(AddGlobalPrefixToTopic(prefix, rest) == topic);
  } else {
    Check(prefix.empty());
  }

  auto addr = NewAddressFromString(topic);
  if (!addr.ok()) return 0;
  Address a = *addr;
  std::string text = a.Serialize();
  Check(!a.PayloadType.empty());
  if (text.empty() || !a.GlobalPrefix.empty() || IsWildcard(a.PayloadType) ||
      IsWildcard(a.MsgType) || IsWildcard(a.ResourceType) || IsWildcard(a.ResourceName) ||
      IsWildcard(a.ResourceAddress) || IsWildcard(a.ServiceName) || IsWildcard(a.ServiceAddress)) {
    return 0;
  }
  // Without wildcards a serialized address parses back to the same shape,
  // and to the same text unless an empty "sv:" level sends the last "ad:"
  // into ResourceAddress.
  auto again = NewAddressFromString(text);
  Check(again.ok());
  Address b = *again;
  Check(b.PayloadType == a.PayloadType && b.MsgType == a.MsgType &&
        b.ResourceType == a.ResourceType);
  if (a.ResourceType != "discovery") Check(b.ResourceName == a.ResourceName);
  if (a.ResourceType != "dev" || !a.ServiceName.empty()) Check(b.Serialize() == text);
  return 0;
}
