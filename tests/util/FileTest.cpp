// The guarded open of the daemon's own files: created files get their mode
// whatever the umask, and a symlink is followed only when root or our own
// user owns it.
#include "util/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/FileSafety.h"
#include "tests/support/TempDir.h"

namespace waryfox::util {
namespace {

using testsupport::ModeOf;
using testsupport::ReadAll;

TEST(OpenTrustedTest, CreatesWithItsModeAndFollowsOnlyTrustedLinks) {
  testsupport::ScopedUmask umask(077);  // would make 0600 of a plain open's 0640
  enum class Link { kNone, kSelf, kOther };
  struct Case {
    const char* what;
    Link link;           // what stands at the opened path
    bool target_exists;  // the file the link points to (or the path itself)
    int flags;
    bool ok;
    bool created;
    std::string target_after;  // "-" when the target must not exist
  };
  const int append = O_WRONLY | O_APPEND | O_CREAT;
  const std::string refused = "symlink owned by uid 65534, neither root nor this daemon's user";
  const Case cases[] = {
      {"new file", Link::kNone, false, append, true, true, "x"},
      {"existing file", Link::kNone, true, append, true, false, "old\nx"},
      {"own link", Link::kSelf, true, append, true, false, "old\nx"},
      {"own link to a missing file", Link::kSelf, false, append, true, false, "x"},
      {"other's link", Link::kOther, true, append, false, false, "old\n"},
      {"other's link to a missing file", Link::kOther, false, append, false, false, "-"},
      {"other's link, read only", Link::kOther, true, O_RDONLY, false, false, "old\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.link == Link::kOther && !testsupport::CanPlantForOthers()) {
      GTEST_SKIP() << "giving a link to another user needs root";
    }
    testsupport::TempDir dir;
    const std::string path = dir.File("f");
    const std::string target = c.link == Link::kNone ? path : dir.File("target");
    if (c.target_exists) {
      dir.Write(c.link == Link::kNone ? "f" : "target", "old\n");
      ::chmod(target.c_str(), 0600);
    }
    if (c.link != Link::kNone) {
      uid_t owner = c.link == Link::kSelf ? ::geteuid() : testsupport::kOtherUser;
      ASSERT_EQ(testsupport::PlantLink(target, path, owner), "");
    }

    auto opened = OpenTrusted(path, c.flags, 0640);
    ASSERT_EQ(opened.ok(), c.ok) << (opened.ok() ? "" : opened.status().message());
    if (opened.ok()) {
      EXPECT_EQ(opened->created, c.created);
      if (c.flags != O_RDONLY) {
        ASSERT_EQ(::write(opened->fd, "x", 1), 1);
      }
      ::close(opened->fd);
      EXPECT_EQ(ModeOf(target), c.created ? 0640u : 0600u);  // others: as before, or the umask
    } else {
      EXPECT_EQ(opened.status().message(),
                refused + " (uid " + std::to_string(::geteuid()) + "): not followed");
    }
    if (c.target_after == "-") {
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      EXPECT_EQ(ReadAll(target), c.target_after);
    }
  }
}

TEST(OpenTrustedTest, PlainErrorsNameTheCause) {
  testsupport::TempDir dir;
  auto missing = OpenTrusted(dir.File("missing"), O_RDONLY);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "No such file or directory");
  // O_EXCL asked by the caller keeps its meaning.
  dir.Write("f", "");
  auto exclusive = OpenTrusted(dir.File("f"), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(exclusive.ok());
  EXPECT_EQ(exclusive.status().message(), "File exists");
}

}  // namespace
}  // namespace waryfox::util
