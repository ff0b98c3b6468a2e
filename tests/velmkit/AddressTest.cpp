/*
 * Checks parsing topics into addresses and writing them back, taking off and adding the global
 * prefix, and matching topics against routes with wildcards. Parsing and serializing are not
 * inverses: parsing keeps the levels it knows, while Serialize writes only those the resource type
 * calls for and fills in a missing payload type. The prefix and route functions take plain topic
 * text, not an Address.
 */
#include "velmkit/Address.h"

#include <gtest/gtest.h>

#include "velmkit/RouteUtils.h"

namespace waryfox::velmkit {
namespace {

// The parsed fields are listed in the order global prefix, payload type, message type, resource
// type, name and address, then service name and address. The serialized text is separate because
// it often differs from the topic.
struct ParseCase {
  std::string topic;
  Address parsed;
  std::string serialized;
};

// The resource type decides how far Serialize goes: dev writes the service levels even when empty,
// ad, app and cloud stop at the resource address, discovery stops at its own level, and an unknown
// type leaves only the prefix, if there is one. An "ad" level goes to the service address once a
// service name is set, so ad:1, sv:siren_ctrl, ad:12_0, ad:9 ends as 1 and 9. Unknown keys such as
// xx are skipped.
TEST(AddressTest, ParsesAndSerializesTheWorkedExamples) {
  const ParseCase cases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0",
       {"", "j1", "evt", "dev", "zw", "1", "siren_ctrl", "12_0"},
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0"},
      {"pt:j1/mt:cmd/rt:ad/rn:zw/ad:1",
       {"", "j1", "cmd", "ad", "zw", "1", "", ""},
       "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1"},
      {"hub7/pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1",
       {"hub7", "j1", "evt", "app", "wary_fox", "1", "", ""},
       "hub7/pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1"},
      // The last "ad" wins; no pt is parsed, serializing fills in j1.
      {"mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0/ad:9",
       {"", "", "evt", "dev", "zw", "1", "siren_ctrl", "9"},
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:9"},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1",
       {"", "j1", "evt", "dev", "zw", "1", "", ""},
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:/ad:"},
      {"pt:j1/xx:1/mt:evt/rt:ad/rn:zw/ad:1",
       {"", "j1", "evt", "ad", "zw", "1", "", ""},
       "pt:j1/mt:evt/rt:ad/rn:zw/ad:1"},
      {"pt:j1/mt:evt/rt:thing/rn:x/ad:1", {"", "j1", "evt", "thing", "x", "1", "", ""}, ""},
      // Edge cases: the empty topic is an empty global prefix.
      {"", {}, ""},
      // An "ad" after an empty "sv:" lands in ResourceAddress.
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:/ad:7",
       {"", "j1", "evt", "dev", "zw", "7", "", ""},
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:7/sv:/ad:"},
      {"pt:j1/mt:evt/rt:discovery/rn:zw/ad:1/sv:x/ad:2",
       {"", "j1", "evt", "discovery", "zw", "1", "x", "2"},
       "pt:j1/mt:evt/rt:discovery"},
      {"pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1/sv:x/ad:2",
       {"", "j1", "evt", "app", "wary_fox", "1", "x", "2"},
       "pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1"},
      {"pt:j1/mt:evt/rt:cloud/rn:c/ad:1",
       {"", "j1", "evt", "cloud", "c", "1", "", ""},
       "pt:j1/mt:evt/rt:cloud/rn:c/ad:1"},
      // Case matters for the resource type; a prefix stays even then.
      {"p/pt:j1/rt:DEV", {"p", "j1", "", "DEV", "", "", "", ""}, "p/"},
      {"/pt:j1/mt:evt/rt:ad/rn:zw/ad:1",
       {"", "j1", "evt", "ad", "zw", "1", "", ""},
       "pt:j1/mt:evt/rt:ad/rn:zw/ad:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto addr = NewAddressFromString(c.topic);
    ASSERT_TRUE(addr.ok()) << addr.status().message();
    // This comparison must come before Serialize, which stores the default j1 in an empty
    // PayloadType and so changes the object.
    EXPECT_EQ(*addr, c.parsed);
    EXPECT_EQ(addr->Serialize(), c.serialized);
  }
}

// Only the first level may lack a colon, as the global prefix, so a/b/... fails at b. Any other
// level needs exactly one colon, which rules out a trailing or double slash, a bare + and ad:1:2.
TEST(AddressTest, RejectsMalformedLevels) {
  for (const char* topic :
       {"a/b/pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "pt:j1/mt:evt/", "pt:j1/mt:evt/rt:ad/rn:zw/ad:1:2",
        "pt:j1/mt:evt/rt:dev/rn:zw/+/sv:x/+", "pt:j1//mt:evt", "::", "a:b:c"}) {
    auto addr = NewAddressFromString(topic);
    ASSERT_FALSE(addr.ok()) << topic;
    EXPECT_EQ(addr.status().message(), "Incorrectly formatted address");
  }
}

TEST(AddressTest, SerializeFillsPayloadTypeAndWritesWildcardsAlone) {
  Address a;
  a.MsgType = "evt";
  a.ResourceType = "dev";
  a.ResourceName = "zw";
  // A value that is exactly + or # replaces its whole level, key included; +x further down is
  // ordinary text and keeps its key.
  a.ResourceAddress = "+";
  a.ServiceName = "siren_ctrl";
  a.ServiceAddress = "+";
  EXPECT_EQ(a.Serialize(), "pt:j1/mt:evt/rt:dev/rn:zw/+/sv:siren_ctrl/+");
  EXPECT_EQ(a.PayloadType, "j1");

  // A payload type that is already set is kept, and empty name and address levels are still
  // written for this resource type.
  Address b{.PayloadType = "j2", .MsgType = "#", .ResourceType = "ad", .ResourceName = ""};
  EXPECT_EQ(b.Serialize(), "pt:j2/#/rt:ad/rn:/ad:");
  EXPECT_EQ(PrepComp("ad", "+x"), "ad:+x");
  EXPECT_EQ(PrepComp("ad", ""), "ad:");
}

// The split falls on the last slash before the text "pt:", even when that text sits inside a
// level: a/xapt:z/b gives a and xapt:z/b. A topic without it yields two empty strings, so x/y is
// not passed through.
TEST(AddressTest, DetachesTheGlobalPrefix) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"hub7/site/pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "hub7/site", "pt:j1/mt:evt/rt:ad/rn:zw/ad:1"},
      {"pt:j1/mt:evt", "", "pt:j1/mt:evt"},
      {"x/y", "", ""},
      {"", "", ""},
      {"a/xapt:z/b", "a", "xapt:z/b"},
      {"/pt:j1", "", "pt:j1"},
      {"a//pt:j1/", "a/", "pt:j1/"},
  };
  for (const auto& [topic, prefix, rest] : cases) {
    SCOPED_TRACE(topic);
    auto got = DetachGlobalPrefixFromTopic(topic);
    EXPECT_EQ(got.first, prefix);
    EXPECT_EQ(got.second, rest);
  }
}

TEST(AddressTest, AddsTheTransportPrefix) {
  EXPECT_EQ(AddGlobalPrefixToTopic("", "pt:j1/mt:evt"), "pt:j1/mt:evt");
  EXPECT_EQ(AddGlobalPrefixToTopic("hub7", "pt:j1/mt:evt/rt:ad/rn:zw/ad:1"),
            "hub7/pt:j1/mt:evt/rt:ad/rn:zw/ad:1");
  // A slash already at the start of the topic is not doubled.
  EXPECT_EQ(AddGlobalPrefixToTopic("hub7", "/x"), "hub7/x");
  EXPECT_EQ(AddGlobalPrefixToTopic("hub7", ""), "hub7/");
}

// A + stands for exactly one level, which may be empty, so a/+ takes "a/" but not a topic that
// ends a level earlier. A # takes all that remains, even nothing, and ends the comparison:
// pt:j1/#/rt:ad matches a topic with rt:dev. Both work only when alone in their level; in a/b+ and
// a/b# they are plain characters.
TEST(RouteUtilsTest, MatchesRoutesAgainstTopics) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zw/+/sv:siren_ctrl/+",
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0", true},
      {"pt:j1/mt:evt/rt:dev/rn:zw/+/sv:siren_ctrl/+",
       "pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:siren_ctrl/ad:12_0", false},
      {"pt:j1/mt:evt/#", "pt:j1/mt:evt", true},
      {"pt:j1/mt:evt/+", "pt:j1/mt:evt", false},
      {"pt:j1/#/rt:ad", "pt:j1/mt:evt/rt:dev", true},
      {"pt:j1/mt:evt/rt:ad", "pt:j1/mt:evt/rt:ad/rn:zw", false},
      {"a/+/c", "a//c", true},
      {"#", "", true},
      {"#", "a/b/c", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"a/b", "a/B", false},
      {"a/b+", "a/bc", false},
      {"a/b#", "a/b#", true},
      {"a/+", "a/", true},
      {"a/+/+", "a/b", false},
      {"+", "", true},
  };
  for (const auto& [route, topic, want] : cases) {
    EXPECT_EQ(utils::RouteIncludesTopic(route, topic), want) << route << " vs " << topic;
  }
}

}  // namespace
}  // namespace waryfox::velmkit
