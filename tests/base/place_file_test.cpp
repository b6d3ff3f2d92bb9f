#include "base/place_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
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

// Whether the drive refuses both the non-replacing rename and hard links, so that a placement
// there goes through the placeholder (measured on the FUSE drivers here).
bool placeholder_drive(Drive kind) { return kind == Drive::Exfat || kind == Drive::Fat32; }

// Runs move_new in a child that dies right after the placeholder took the name, as a crash
// would: true when it died there, false when the drive moved the file without a placeholder.
bool cut_after_placeholder(const fs::path& from, const fs::path& target, const std::string& owner) {
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return false;
  }
  if (child == 0) {
    files::NewPlaceOptions options(owner);
    options.after_placeholder = [] { ::_exit(42); };
    (void)files::move_new(from, target, options);
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 42)) << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

// The claim files in the folder.
std::set<std::string> claims_in(const fs::path& folder) {
  std::set<std::string> claims;
  for (const auto& name : names_in(folder))
    if (name.ends_with(".claim")) claims.insert(name);
  return claims;
}

// Takes every byte the drive has left into one file, as a body that filled the drive would.
void fill_drive(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file;
  const std::string chunk(1 << 20, 'f');
  for (std::size_t size = chunk.size(); size > 0;) {
    if (::write(fd, chunk.data(), size) < 0) size /= 2;  // the last room is taken in smaller writes
  }
  ::fsync(fd);
  ::close(fd);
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

// The move went through and the drive then failed the folder's sync: the file is under its name
// and the caller must hear that, not a failure that has it fetch the file again.
TEST_P(PlaceFileOnDrive, AMoveWhoseFolderSyncFailsIsPlacedWithTheSyncsError) {
  const fs::path target = folder_ / "clip.mov";
  const fs::path part = folder_ / "clip.mov.part";
  test::write_file(part, "clip bytes");
  files::NewPlaceOptions options("dl-1", [&](int fd) {
    struct stat st {};
    std::error_code ec;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && fs::file_size(target, ec) > 0 && !ec) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  });
  auto placed = files::move_new_placement(part, target, options);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->placed, Placed::Placed);
  EXPECT_EQ(placed->folder_unsynced, "Cannot sync the folder " + folder_.string() + ": Input/output error");
  EXPECT_EQ(test::read_file(target), "clip bytes");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"clip.mov"});
}

// Two names alike in their first 240 bytes: an attempt at one, cut after its placeholder, holds
// that name only.
TEST_P(PlaceFileOnDrive, ALongNameCutAfterItsPlaceholderHoldsNoOtherName) {
  const std::string stem(240, 'a');
  const fs::path one = folder_ / (stem + "-one.mov");
  const fs::path two = folder_ / (stem + "-two.mov");
  test::write_file(folder_ / "one.part", "first bytes");
  const bool cut = cut_after_placeholder(folder_ / "one.part", one, "dl-1");
  EXPECT_EQ(cut, placeholder_drive(GetParam()));

  test::write_file(folder_ / "two.part", "other bytes");
  auto other = files::move_new(folder_ / "two.part", two, files::NewPlaceOptions("dl-2"));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, Placed::Placed);
  EXPECT_EQ(test::read_file(two), "other bytes");

  if (cut) {  // the first name is still its owner's to finish
    auto again = files::move_new(folder_ / "one.part", one, files::NewPlaceOptions("dl-1"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, Placed::Placed);
  }
  EXPECT_EQ(test::read_file(one), "first bytes");
  EXPECT_EQ(names_in(folder_), (std::set<std::string>{one.filename().string(), two.filename().string()}));
}

// On a drive that ignores letter case two spellings are one name, to their claims as well: a claim
// cut short before its placeholder keeps the name from another owner's other spelling.
TEST_P(PlaceFileOnDrive, TwoSpellingsOfANameMeetAtOneClaimWhereTheDriveIgnoresCase) {
  if (!placeholder_drive(GetParam()) || !ignores_case(folder_)) return;  // no claims, or two names
  const fs::path spelled = folder_ / "CLIP.MOV";
  auto first = files::reserve_new(spelled, files::NewPlaceOptions("dl-1"));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(*first, files::Reserved::Held);
  fs::remove(spelled);  // what a crash between the claim and the placeholder leaves

  auto other = files::reserve_new(folder_ / "clip.mov", files::NewPlaceOptions("dl-2"));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, files::Reserved::Taken);
  EXPECT_FALSE(fs::exists(spelled));

  auto again = files::reserve_new(spelled, files::NewPlaceOptions("dl-1"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, files::Reserved::Held);
  test::write_file(folder_ / "clip.part", "clip bytes");
  auto placed = files::move_new_placement(folder_ / "clip.part", spelled, files::NewPlaceOptions("dl-1"));
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->placed, Placed::Placed);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"CLIP.MOV"});
  EXPECT_EQ(test::read_file(spelled), "clip bytes");
}

// After a crash between the placeholder and the move, a cancel lets go of what the download
// holds, and only of that.
TEST_P(PlaceFileOnDrive, AReleaseRemovesOnlyItsOwnersEmptyPlaceholderAndClaim) {
  test::TempDir profiles;
  const std::string owner = files::placement_owner(profiles / "a", "download", "dl-1");
  const std::string other_profile = files::placement_owner(profiles / "b", "download", "dl-1");
  struct Case {
    const char* what;
    const std::string* releaser;
    const char* users_bytes;  // written into the placeholder before the release
    std::optional<std::string> left;  // what the name holds after it; none: nothing
    bool claim_left;
  } cases[] = {
      {"the owner's release", &owner, nullptr, std::nullopt, false},
      {"another profile's, for a download of the same id", &other_profile, nullptr, "", true},
      {"the owner's, once the user saved into the placeholder", &owner, "the user's clip", "the user's clip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = folder_ / "clip.mov";
    test::write_file(folder_ / "clip.mov.part", "clip bytes");
    if (!cut_after_placeholder(folder_ / "clip.mov.part", target, owner)) {
      // Moved without a placeholder: nothing is held, and the placed file is no one's to remove.
      ASSERT_TRUE(files::release_new(target, files::NewPlaceOptions(*c.releaser)));
      EXPECT_EQ(test::read_file(target), "clip bytes");
      fs::remove(target);
      continue;
    }
    if (c.users_bytes) test::write_file(target, c.users_bytes);
    auto released = files::release_new(target, files::NewPlaceOptions(*c.releaser));
    ASSERT_TRUE(released) << released.error();
    if (c.left) {
      EXPECT_EQ(test::read_file(target), *c.left);
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(claims_in(folder_).size(), c.claim_left ? 1u : 0u);
    EXPECT_TRUE(files::release_new(target, files::NewPlaceOptions(owner)));
    fs::remove(target);
    fs::remove(folder_ / "clip.mov.part");
    EXPECT_EQ(names_in(folder_), std::set<std::string>{});
  }
}

// A later run of the same download holds its reservation again, and moves over it.
TEST_P(PlaceFileOnDrive, AReservationIsHeldAgainByItsOwnerAndPlacedOver) {
  const fs::path target = folder_ / "clip.mov";
  const files::NewPlaceOptions options("dl-1");
  for (int run = 0; run < 2; ++run) {
    auto reserved = files::reserve_new(target, options);
    ASSERT_TRUE(reserved) << reserved.error();
    EXPECT_EQ(*reserved, files::Reserved::Held);
    EXPECT_EQ(fs::exists(target), placeholder_drive(GetParam()));
  }
  test::write_file(folder_ / "clip.mov.part", "clip bytes");
  auto placed = files::move_new_placement(folder_ / "clip.mov.part", target, options);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->placed, Placed::Placed);
  EXPECT_EQ(test::read_file(target), "clip bytes");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"clip.mov"});
}

// What holds the name and is not the owner's empty placeholder is somebody else's: Taken, kept,
// and the owner keeps no claim of it.
TEST_P(PlaceFileOnDrive, AReservationOfANameThatIsNotTheOwnersIsTakenAndTouchesNothing) {
  enum class AtTheName { UsersFile, OtherOwnersReservation, PlaceholderTheUserSavedInto };
  struct Case {
    const char* what;
    AtTheName at;
  } cases[] = {
      {"the user's own file", AtTheName::UsersFile},
      {"another owner's reservation", AtTheName::OtherOwnersReservation},
      {"the owner's placeholder once the user saved into it", AtTheName::PlaceholderTheUserSavedInto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only a drive with placeholders holds anything at the name for a reservation.
    if (c.at != AtTheName::UsersFile && !placeholder_drive(GetParam())) continue;
    const fs::path target = folder_ / "clip.mov";
    switch (c.at) {
      case AtTheName::UsersFile: test::write_file(target, "the user's clip"); break;
      case AtTheName::OtherOwnersReservation:
        ASSERT_TRUE(files::reserve_new(target, files::NewPlaceOptions("dl-2")));
        break;
      case AtTheName::PlaceholderTheUserSavedInto:
        ASSERT_TRUE(files::reserve_new(target, files::NewPlaceOptions("dl-1")));
        test::write_file(target, "the user's clip");
        break;
    }
    const std::string before = test::read_file(target);
    const auto claims_before = claims_in(folder_);

    auto reserved = files::reserve_new(target, files::NewPlaceOptions("dl-1"));
    ASSERT_TRUE(reserved) << reserved.error();
    EXPECT_EQ(*reserved, files::Reserved::Taken);
    EXPECT_EQ(test::read_file(target), before);
    EXPECT_EQ(claims_in(folder_),
              c.at == AtTheName::OtherOwnersReservation ? claims_before : std::set<std::string>{});
    EXPECT_TRUE(files::release_new(target, files::NewPlaceOptions("dl-2")));
    fs::remove(target);
    EXPECT_EQ(names_in(folder_), std::set<std::string>{});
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
    if (!c.placed) EXPECT_EQ(placed.error(), "Cannot sync the folder " + tmp.path().string() + ": Input/output error");
    auto synced = files::sync_folder(tmp.path(), hook);
    EXPECT_EQ(synced.ok(), c.placed);
    if (synced) EXPECT_EQ(*synced, files::FolderSync::NotSupported);
  }
}

TEST(PlaceFile, TemporaryNamesOfLongTargetsStayWithinTheNameLimit) {
  const std::string long_name = std::string(250, 'a');
  const auto name = files::beside_name(long_name, "0123456789abcdef0123456789abcdef0123", "tmp");
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.starts_with(".aaaa"));
  EXPECT_TRUE(name.ends_with(".0123456789abcdef0123456789abcdef0123.tmp"));
  // Never inside a character: a 2-byte letter at the cut is dropped whole.
  const auto cut = files::beside_name(std::string(212, 'a') + "\xc3\xa9" + std::string(40, 'b'),
                                      "0123456789abcdef0123456789abcdef0123", "tmp");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.find("\xc3."), std::string::npos);
}

// A drive that fills up while a download's body is fetched: the reservation made before the body
// took what the move needs, and one asked for on the full drive fails before any body.
class PlaceFileOnAFullDrive : public ::testing::TestWithParam<Drive> {
 protected:
  void SetUp() override {
    QUILLFERN_SKIP_WITHOUT_DRIVES();
    auto made = test::RemovableDrive::make(GetParam(), tmp_.path(), 34ull << 20);  // quicker to fill
    ASSERT_TRUE(made) << made.error();
    drive_ = std::move(made).value();
    folder_ = drive_->root() / "Clips";
    fs::create_directory(folder_);
  }
  test::TempDir tmp_;
  std::unique_ptr<test::RemovableDrive> drive_;
  fs::path folder_;
};

TEST_P(PlaceFileOnAFullDrive, WhatWasReservedIsPlacedAndANewReservationFailsAtOnce) {
  const fs::path target = folder_ / "clip.mov";
  const files::NewPlaceOptions options("dl-1");
  auto reserved = files::reserve_new(target, options);
  ASSERT_TRUE(reserved) << reserved.error();
  EXPECT_EQ(*reserved, files::Reserved::Held);
  test::write_file(folder_ / "clip.mov.part", "clip bytes");
  fill_drive(drive_->root() / "filler");

  const fs::path later = folder_ / "later.mov";
  auto refused = files::reserve_new(later, files::NewPlaceOptions("dl-2"));
  if (placeholder_drive(GetParam())) {
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Cannot write " + later.string() + ": ")) << refused.error();
  }  // elsewhere the move needs no room of its own, and holding nothing is no failure
  EXPECT_FALSE(fs::exists(later));

  auto placed = files::move_new_placement(folder_ / "clip.mov.part", target, options);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(placed->placed, Placed::Placed);
  EXPECT_FALSE(placed->folder_unsynced);
  EXPECT_EQ(test::read_file(target), "clip bytes");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"clip.mov"});
}

INSTANTIATE_TEST_SUITE_P(Drives, PlaceFileOnAFullDrive, ::testing::ValuesIn(test::removable_drives()),
                         [](const auto& info) { return std::string(test::drive_name(info.param)); });

// The owner a claim names: one for a profile's download however the profile's folder is spelled,
// never one for two of them.
TEST(PlaceFile, APlacementsOwnerIsOneForEachProfileKindAndId) {
  test::TempDir tmp;
  fs::create_directories(tmp / "profile");
  fs::create_directory_symlink(tmp / "profile", tmp / "link");
  const std::string owner = files::placement_owner(tmp / "profile", "download", "id-1");
  struct Case {
    const char* what;
    fs::path folder;
    const char* kind;
    const char* id;
    bool same;
  } cases[] = {
      {"the folder through a link", tmp / "link", "download", "id-1", true},
      {"the folder spelled with a dot and a slash", tmp.path() / "." / "profile" / "", "download", "id-1", true},
      {"another profile's folder", tmp / "other", "download", "id-1", false},
      {"a job's copy of the same id", tmp / "profile", "proxy copy", "id-1", false},
      {"another download", tmp / "profile", "download", "id-2", false},
      {"the kind's end taken into the id", tmp / "profile", "downloa", "did-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(files::placement_owner(c.folder, c.kind, c.id) == owner, c.same);
  }
  // Written onto drives others read: no trace of the user's folder in it.
  EXPECT_EQ(owner.find("profile"), std::string::npos);
}

}  // namespace
}  // namespace quillfern
