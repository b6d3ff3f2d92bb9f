// A drive that cannot be put back says why in the assertion that fails: the tool's own words and
// how it ended, not only "false".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/removable_media.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

TEST(DriveFixture, AnInsertThatFailsSaysTheToolsOwnText) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  test::TempDir tmp;
  auto made = test::RemovableDrive::make(test::Drive::Xfs, tmp.path());
  ASSERT_TRUE(made) << made.error();
  test::RemovableDrive& drive = **made;
  ASSERT_TRUE(drive.eject());
  {
    // Its file system wiped while it was out: the superblock zeroed.
    const int fd = ::open((tmp.path() / "drive-xfs.img").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string zeros(4096, '\0');
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
    ::close(fd);
  }
  const ::testing::AssertionResult inserted(drive.insert());
  ASSERT_FALSE(inserted);
  const std::string said = inserted.message();
  EXPECT_NE(said.find("mount -t xfs /dev/loop"), std::string::npos) << said;
  EXPECT_NE(said.find("failed (exit status 32): mount: "), std::string::npos) << said;
}

}  // namespace
}  // namespace quillfern
