/*
 * Checks that ReadSiteId returns the content of the file named by SiteDataLocation without
 * surrounding white space, and passes on read errors.
 */
#include "app/SiteId.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace waryfox::app {
namespace {

using testsupport::TempDir;

TEST(SiteIdTest, TrimsNewlinesAndBlanks) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"abc\n  \t", "abc"},          {"\n\n\n", ""},       {"", ""},
      {"  site-42 \r\n", "site-42"}, {"\n a b \n", "a b"}, {"abc", "abc"},
  };
  for (const auto& c : cases) {
    Config config;
    // Each row writes its content before the read; the inner blank of "a b" must survive.
    config.SiteDataLocation = dir.Write("site", c.content);
    auto id = ReadSiteId(config);
    ASSERT_TRUE(id.ok()) << id.status().message();
    EXPECT_EQ(*id, c.want) << c.content;
  }
}

TEST(SiteIdTest, ReadErrorsAreReturned) {
  Config config;
  // With no location set, the name in the message is empty, hence "open :".
  EXPECT_EQ(ReadSiteId(config).status().message(), "open : No such file or directory");
  config.SiteDataLocation = "/nonexistent/site";
  EXPECT_EQ(ReadSiteId(config).status().message(),
            "open /nonexistent/site: No such file or directory");
}

}  // namespace
}  // namespace waryfox::app
