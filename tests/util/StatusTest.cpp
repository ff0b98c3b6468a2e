/*
 * Checks how errors are nested and read back as one text, and how a Result carries either a value
 * or such an error.
 */
#include "util/Result.h"
#include "util/Status.h"

#include <gtest/gtest.h>

namespace waryfox::util {
namespace {

TEST(StatusTest, OkErrorAndWrapping) {
  EXPECT_TRUE(Status::OK().ok());
  EXPECT_EQ(Status::OK().message(), "");

  Status inner = Status::Error("no such file");
  // Wrapping keeps both parts: head() gives the new text alone, cause() the inner status, and
  // message() joins them.
  Status outer = Status::Wrap("cannot open store", inner);
  EXPECT_FALSE(outer.ok());
  EXPECT_EQ(outer.message(), "cannot open store: no such file");
  EXPECT_EQ(outer.head(), "cannot open store");
  EXPECT_EQ(outer.cause().message(), "no such file");
  // A status that wraps nothing has an OK cause, which ends a walk down the causes.
  EXPECT_TRUE(inner.cause().ok());
  EXPECT_EQ(Status::Wrap("twice", outer).message(), "twice: cannot open store: no such file");
  // Wrapping success stays success.
  EXPECT_TRUE(Status::Wrap("x", Status::OK()).ok());
}

TEST(StatusTest, ResultHoldsValueOrError) {
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  Result<int> e = Status::Error("bad");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status().message(), "bad");
}

}  // namespace
}  // namespace waryfox::util
