// Which topics the transport may send, and how a topic is printed in a log
// line.
#include "velmkit/TopicCheck.h"

#include <gtest/gtest.h>

#include <string>

namespace waryfox::velmkit {
namespace {

using namespace std::string_literals;

struct TopicCase {
  // A std::string, not a char pointer, because one row holds a zero byte: the s suffix keeps what
  // follows it, where a plain literal would end at "ad:nul" and pass as valid.
  std::string topic;
  bool publish_ok;
  bool filter_ok;
};

TEST(TopicCheckTest, PublishTopicsAndFilters) {
  // The bound is inclusive: a topic of exactly this many bytes passes both checks, and the row
  // with one more "a" fails both.
  const std::string longest(kMaxTopicBytes, 'a');
  const TopicCase cases[] = {
      {"pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:siren_ctrl/ad:12_0", true, true},
      {"hub7/pt:j1/mt:evt/rt:app/rn:wary_fox/ad:1", true, true},
      {"/", true, true},                          // empty levels are allowed
      {"a/\xC3\xA9t\xC3\xA9/\xF0\x9F\x94\xA5", true, true},  // UTF-8 beyond ASCII
      {longest, true, true},
      {longest + "a", false, false},
      {"", false, false},
      {"pt:j1/+/x", false, true},
      {"pt:j1/#", false, true},
      {"#", false, true},
      {"pt:j1/ad:1+", false, false},  // a wildcard inside a level
      {"pt:j1/#/x", false, false},
      {"a#", false, false},
      {"ad:ctl\x01x_0", false, false},
      {"ad:nul\0x"s, false, false},
      {"ad:tab\tx", false, false},
      {"ad:del\x7Fx", false, false},
      {"ad:c1\xC2\x85x", false, false},       // U+0085
      {"ad:bad\xFFx", false, false},          // not UTF-8
      {"ad:cut\xE2\x82", false, false},       // truncated sequence
      {"ad:overlong\xC0\xAF", false, false},  // overlong "/"
      {"ad:surrogate\xED\xA0\x80", false, false},
      {"ad:nonchar\xEF\xBF\xBF", false, false},  // U+FFFF
      {"ad:nonchar\xEF\xB7\x90", false, false},  // U+FDD0
      {"ad:ok\xEF\xBF\xBD", true, true},         // U+FFFD is a character
  };
  for (const auto& c : cases) {
    // Several rows hold control bytes or broken UTF-8, so a failure prints the escaped and
    // shortened form, not the raw topic.
    const std::string shown = PrintableTopic(c.topic);
    EXPECT_EQ(CheckPublishTopic(c.topic).ok(), c.publish_ok) << shown;
    EXPECT_EQ(CheckTopicFilter(c.topic).ok(), c.filter_ok) << shown;
  }
}

TEST(TopicCheckTest, ErrorsSayWhatIsWrong) {
  EXPECT_EQ(CheckPublishTopic("a/+").message(), "wildcard in a topic to publish on");
  EXPECT_EQ(CheckPublishTopic("a\x01").message(), "control character in topic");
  EXPECT_EQ(CheckPublishTopic("a\xFF").message(), "topic is not valid UTF-8");
  EXPECT_EQ(CheckPublishTopic(std::string(70000, 'a')).message(),
            "topic of 70000 bytes, more than 65535");
}

TEST(TopicCheckTest, PrintableTopicEscapesWhatATerminalWouldHide) {
  const struct {
    std::string topic;
    std::string printed;
  } cases[] = {
      {"pt:j1/ad:12_0", R"("pt:j1/ad:12_0")"},
      {"ad:ctl\x01x_0", R"("ad:ctl\u0001x_0")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"a\xFF\xC3", R"("a\xFF\xC3")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\xC2\x9B" "31m", R"("\u009B31m")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableTopic(c.topic), c.printed);
  // A long topic is cut, with its length said.
  const std::string printed = PrintableTopic(std::string(70000, 'a'));
  // Only the first 200 bytes stand inside the quotes; the dots and the full length follow the
  // closing quote, so they can't be read as part of the topic.
  EXPECT_EQ(printed, "\"" + std::string(200, 'a') + "\"... (70000 bytes)");
}

}  // namespace
}  // namespace waryfox::velmkit
