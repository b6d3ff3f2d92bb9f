#include "base/numbered_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/text.h"
#include "support/removable_media.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;
using files::NameState;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The names a numbered form is made of, from short ones to ones at the file system's 255-byte
// limit in one-, two-, three- and four-byte characters: the numbered name keeps the extension,
// holds the longest whole-character beginning of the stem that fits, and stays within 255 bytes.
TEST(NumberedName, FitsIn255BytesCutBetweenCharacters) {
  const std::string e = "\xc3\xa9", ri = "\xe6\x97\xa5", clap = "\xf0\x9f\x8e\xac";
  struct Case {
    std::string name;
    int n;
    std::string expected;
  } cases[] = {
      {"clip.mov", 1, "clip.mov"},
      {"clip.mov", 2, "clip (2).mov"},
      {"clip.mov", 10000, "clip (10000).mov"},
      {"README", 3, "README (3)"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      // 250 bytes: " (2)" still fits after the whole stem.
      {repeat("a", 246) + ".mov", 2, repeat("a", 246) + " (2).mov"},
      // 252 bytes (ASCII): 247 bytes of stem are left beside " (2).mov".
      {repeat("a", 248) + ".mov", 2, repeat("a", 247) + " (2).mov"},
      // 252 bytes of "é": 247 would end inside one, so 246.
      {repeat(e, 124) + ".mov", 2, repeat(e, 123) + " (2).mov"},
      // 254 bytes, "日" (3 bytes) with an "e": 247 cuts inside the 83rd, so 82 whole ones (246);
      // " (10)" leaves exactly 246; " (100)" leaves 245, so 81.
      {repeat(ri, 83) + "e.mov", 2, repeat(ri, 82) + " (2).mov"},
      {repeat(ri, 83) + "e.mov", 10, repeat(ri, 82) + " (10).mov"},
      {repeat(ri, 83) + "e.mov", 100, repeat(ri, 81) + " (100).mov"},
      // 253 bytes of a four-byte character: 244 is 61 whole ones.
      {repeat(clap, 62) + "x.mov", 2, repeat(clap, 61) + " (2).mov"},
      // 255 bytes, an extension too long to keep beside " (2)": the whole name is the stem.
      {"x." + repeat("m", 253), 2, "x." + repeat("m", 249) + " (2)"},
      // A name already longer than 255 bytes stays as it is unnumbered (the file system refuses
      // it, so it is never free) and fits once numbered.
      {repeat("b", 300) + ".mxf", 1, repeat("b", 300) + ".mxf"},
      {repeat("b", 300) + ".mxf", 2, repeat("b", 247) + " (2).mxf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.name.size()) + " bytes, n " + std::to_string(c.n));
    const fs::path got = files::numbered_name(fs::path("/d") / c.name, c.n);
    EXPECT_EQ(got.parent_path(), fs::path("/d"));
    EXPECT_EQ(got.filename().string(), c.expected);
    if (c.n > 1) {
      EXPECT_LE(got.filename().string().size(), 255u);
      EXPECT_TRUE(text::is_valid_utf8(got.filename().string()));
    }
  }
}

// The first free name in a real folder: the file system is asked, taken names (on disk or in
// the caller's records) are passed over, and a name the file system refuses as too long is never
// free.
TEST(NumberedName, TheFirstFreeNameIsOneTheFileSystemHolds) {
  test::TempDir tmp;
  const fs::path folder = tmp.path();
  const std::string long_stem = repeat("\xc3\xa9", 124);  // 248 bytes
  struct Case {
    const char* label;
    std::string wanted;
    std::vector<std::string> on_disk;
    std::vector<std::string> in_records;
    std::string expected;
  } cases[] = {
      {"free", "clip.mov", {}, {}, "clip.mov"},
      {"taken", "clip.mov", {"clip.mov"}, {}, "clip (2).mov"},
      {"taken twice", "clip.mov", {"clip.mov", "clip (2).mov"}, {}, "clip (3).mov"},
      {"held by a record", "clip.mov", {"clip.mov"}, {"clip (2).mov"}, "clip (3).mov"},
      {"a folder at the name", "clip.mov", {"clip.mov/"}, {}, "clip (2).mov"},
      {"252 bytes, taken", long_stem + ".mov", {long_stem + ".mov"}, {}, repeat("\xc3\xa9", 123) + " (2).mov"},
      {"256 bytes: too long", repeat("c", 252) + ".mov", {}, {}, repeat("c", 247) + " (2).mov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path here = folder / c.label;
    fs::create_directory(here);
    for (const auto& name : c.on_disk) {
      if (name.ends_with('/')) fs::create_directory(here / name.substr(0, name.size() - 1));
      else test::write_file(here / name, "x");
    }
    const auto recorded = [&](const fs::path& p) {
      return std::find(c.in_records.begin(), c.in_records.end(), p.filename().string()) != c.in_records.end();
    };
    const auto got = files::first_free_name(here / c.wanted, recorded);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->filename().string(), c.expected);
    // What it gives can be made.
    EXPECT_EQ(files::name_state(*got), NameState::Free);
    test::write_file(*got, "made");
    EXPECT_EQ(files::name_state(*got), NameState::Taken);
  }
  EXPECT_EQ(files::name_state(folder / repeat("c", 256)), NameState::TooLong);
  EXPECT_EQ(files::name_state(folder / "gone" / "clip.mov"), NameState::Free);
}

TEST(NumberedName, NoNameIsFreeWhenAllNumbersAreTaken) {
  test::TempDir tmp;
  EXPECT_FALSE(files::first_free_name(tmp.path() / "clip.mov", [](const fs::path&) { return true; }));
  // Every name refused as too long: the whole path is past what the system takes.
  fs::path deep = tmp.path();
  for (int i = 0; i < 20; ++i) deep /= repeat("d", 250);
  EXPECT_EQ(files::name_state(deep / "clip.mov"), NameState::TooLong);
  EXPECT_FALSE(files::first_free_name(deep / "clip.mov"));
}

// On a drive that compares names without case, a name taken in another spelling is taken (NTFS
// through its driver here keeps names apart by case, as Windows' POSIX namespace does).
TEST(NumberedName, ANameTakenInAnotherSpellingOnADriveThatIgnoresCaseIsTaken) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  for (test::Drive kind : {test::Drive::Exfat, test::Drive::Fat32}) {
    SCOPED_TRACE(test::drive_name(kind));
    test::TempDir tmp;
    auto drive = test::RemovableDrive::make(kind, tmp.path());
    ASSERT_TRUE(drive) << drive.error();
    const fs::path folder = (*drive)->root();
    test::write_file(folder / "CLIP.MOV", "the user's");
    test::write_file(folder / "Clip (2).Mov", "the user's too");
    EXPECT_EQ(files::first_free_name(folder / "clip.mov"), folder / "clip (3).mov");
  }
}

}  // namespace
}  // namespace quillfern
