#include "base/place_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/removable_media.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using files::Placed;
using test::Drive;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// A finished temporary file beside the target holding the bytes.
files::TempFile finished_temp(const fs::path& target, const std::string& bytes) {
  auto temp = files::TempFile::create(target, 0644);
  EXPECT_TRUE(temp) << temp.error();
  EXPECT_TRUE(temp->write(bytes));
  EXPECT_TRUE(temp->finish());
  return std::move(temp).value();
}

// Whether the folder's file system takes two spellings of a name for one file.
bool ignores_case(const fs::path& folder) {
  test::write_file(folder / "probe-case", "x");
  const bool same = fs::exists(folder / "PROBE-CASE");
  fs::remove(folder / "probe-case");
  return same;
}

class PlaceFileOnDrive : public ::testing::TestWithParam<Drive> {
 protected:
  void SetUp() override {
    if (GetParam() != Drive::Own) QUILLFERN_SKIP_WITHOUT_DRIVES();
    auto made = test::RemovableDrive::make(GetParam(), tmp_.path());
    ASSERT_TRUE(made) << made.error();
    drive_ = std::move(made).value();
    folder_ = drive_->root() / "Clips";
    fs::create_directory(folder_);
  }
  test::TempDir tmp_;
  std::unique_ptr<test::RemovableDrive> drive_;
  fs::path folder_;
};

TEST_P(PlaceFileOnDrive, AFreeNameTakesTheWholeFileAndNothingIsLeftBeside) {
  const fs::path target = folder_ / "C0001_proxy.mp4";
  auto temp = finished_temp(target, "proxy bytes");
  auto placed = files::place_new(temp, target, files::NewPlaceOptions("job-1"));
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, Placed::Placed);
  EXPECT_EQ(test::read_file(target), "proxy bytes");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"C0001_proxy.mp4"});
}

// What was placed is on the drive when it comes back through another reader.
TEST_P(PlaceFileOnDrive, APlacedFileIsWholeWhenTheDriveComesBack) {
  if (GetParam() == Drive::Fat32)
    GTEST_SKIP() << "FAT32's FUSE driver here does not always keep writes across an unmount";
  const fs::path target = folder_ / "C0009_proxy.mp4";
  std::string bytes;
  for (int i = 0; bytes.size() < 3 * 1024 * 1024; ++i) bytes += std::to_string(i) + ",";
  auto temp = finished_temp(target, bytes);
  auto placed = files::place_new(temp, target, files::NewPlaceOptions("job-1"));
  ASSERT_TRUE(placed) << placed.error();
  ASSERT_TRUE(drive_->eject());
  ASSERT_TRUE(drive_->insert());
  EXPECT_TRUE(test::read_file(target) == bytes);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"C0009_proxy.mp4"});
}

TEST_P(PlaceFileOnDrive, ANameTakenByAnotherFileIsKeptAndTheCallerIsTold) {
  const fs::path target = folder_ / "C0002_proxy.mp4";
  test::write_file(target, "the user's own file");
  {
    auto temp = finished_temp(target, "proxy bytes");
    auto placed = files::place_new(temp, target, files::NewPlaceOptions("job-1"));
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, Placed::Taken);
    EXPECT_EQ(test::read_file(temp.path()), "proxy bytes");  // still the caller's, for the next name
  }
  EXPECT_EQ(test::read_file(target), "the user's own file");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"C0002_proxy.mp4"});
}

TEST_P(PlaceFileOnDrive, ANameTakenInAnotherSpellingIsTakenWhereTheDriveIgnoresCase) {
  test::write_file(folder_ / "Clip.MOV", "the user's own file");
  const fs::path target = folder_ / "clip.mov";
  auto temp = finished_temp(target, "download bytes");
  auto placed = files::place_new(temp, target, files::NewPlaceOptions("dl-1"));
  ASSERT_TRUE(placed) << placed.error();
  if (ignores_case(folder_)) {
    EXPECT_EQ(*placed, Placed::Taken);
  } else {
    EXPECT_EQ(*placed, Placed::Placed);
    EXPECT_EQ(test::read_file(target), "download bytes");
  }
  EXPECT_EQ(test::read_file(folder_ / "Clip.MOV"), "the user's own file");
}

// A crash right after the placeholder took the name: only where the drive refuses both the
// non-replacing rename and hard links is a placeholder made at all.
TEST_P(PlaceFileOnDrive, AnAttemptCutAfterItsPlaceholderIsFinishedByTheSameOwnerOnly) {
  const fs::path target = folder_ / "C0003_proxy.mp4";
  const fs::path first_temp = folder_ / "cut-attempt.tmp";
  test::write_file(first_temp, "first bytes");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    files::NewPlaceOptions options("job-7");
    options.after_placeholder = [] { ::_exit(42); };
    (void)files::move_new(first_temp, target, options);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 0) {
    // The drive moved the file without a placeholder.
    EXPECT_EQ(test::read_file(target), "first bytes");
    return;
  }
  ASSERT_EQ(WEXITSTATUS(status), 42);
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);

  // Another owner meets a name that is taken, and touches nothing.
  test::write_file(folder_ / "other.tmp", "other bytes");
  auto other = files::move_new(folder_ / "other.tmp", target, files::NewPlaceOptions("job-8"));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, Placed::Taken);
  EXPECT_EQ(fs::file_size(target), 0u);

  // The same owner's next attempt finishes the placement and leaves no claim behind.
  auto again = finished_temp(target, "second bytes");
  auto placed = files::place_new(again, target, files::NewPlaceOptions("job-7"));
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, Placed::Placed);
  EXPECT_EQ(test::read_file(target), "second bytes");
  fs::remove(first_temp);
  fs::remove(folder_ / "other.tmp");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"C0003_proxy.mp4"});
}

// An empty file of the user's at the name is no placeholder of anyone's.
TEST_P(PlaceFileOnDrive, AnEmptyFileWithoutTheOwnersClaimIsNeverReplaced) {
  const fs::path target = folder_ / "empty.mov";
  test::write_file(target, "");
  auto temp = finished_temp(target, "bytes");
  auto placed = files::place_new(temp, target, files::NewPlaceOptions("job-9"));
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, Placed::Taken);
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_P(PlaceFileOnDrive, TheReplacingFormReplacesWithAPrivateFile) {
  const fs::path target = folder_ / "notes";
  test::write_file(target, "old");
  auto replaced = files::write_replacing(target, "new", 0600);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"notes"});
  if (GetParam() == Drive::Own || GetParam() == Drive::Xfs) {  // the others keep no modes
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, PlaceFileOnDrive, ::testing::ValuesIn(test::all_drives()),
                         [](const auto& info) { return std::string(test::drive_name(info.param)); });

// A folder sync that the file system does not have is not a failure; one that fails is.
TEST(PlaceFile, AFolderThatCannotBeSyncedIsToldApartFromAFailedSync) {
  test::TempDir tmp;
  struct Case {
    const char* what;
    int folder_errno;
    bool placed;
  } cases[] = {{"no folder sync here", EINVAL, true},
               {"not supported", ENOTSUP, true},
               {"a real failure", EIO, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = tmp / (std::string("file-") + std::to_string(c.folder_errno));
    files::SyncHook hook = [&](int fd) {
      struct stat st {};
      ::fstat(fd, &st);
      if (!S_ISDIR(st.st_mode)) return ::fsync(fd);
      errno = c.folder_errno;
      return -1;
    };
    auto temp = finished_temp(target, "bytes");
    auto placed = files::place_new(temp, target, files::NewPlaceOptions("o", hook));
    EXPECT_EQ(placed.ok(), c.placed) << (placed ? "" : placed.error());
    if (!c.placed) {
      EXPECT_EQ(placed.error(), "Cannot sync the folder " + tmp.path().string() + ": Input/output error");
    }
    auto synced = files::sync_folder(tmp.path(), hook);
    EXPECT_EQ(synced.ok(), c.placed);
    if (synced) {
      EXPECT_EQ(*synced, files::FolderSync::NotSupported);
    }
  }
}

TEST(PlaceFile, TemporaryNamesOfLongTargetsStayWithinTheNameLimit) {
  const std::string long_name = std::string(250, 'a');
  const auto name = files::beside_name(long_name, "0123456789abcdef0123456789abcdef0123", "tmp");
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.starts_with(".aaaa"));
  EXPECT_TRUE(name.ends_with(".0123456789abcdef0123456789abcdef0123.tmp"));
  // Never inside a character: a 2-byte letter at the cut is dropped whole.
  const auto cut = files::beside_name(std::string(212, 'a').append("\xc3\xa9").append(40, 'b'),
                                      "0123456789abcdef0123456789abcdef0123", "tmp");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.find("\xc3."), std::string::npos);
}

}  // namespace
}  // namespace quillfern
