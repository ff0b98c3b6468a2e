/*
 * Checks the text form of new UUIDs and that 200 of them all differ.
 */
#include "util/Uuid.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace waryfox::util {
namespace {

TEST(UuidTest, CanonicalVersion4AndDistinct) {
  // The fixed 4 is the version; [89ab] holds the variant bits 10.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string u = NewUUID();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace waryfox::util
