// Media lookup by file name: which item of a search answer is the upload itself, and which is
// the proxy of a full-resolution file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "upload/lookup.h"

namespace quillfern {
namespace {

// The log target expected on the records of both find_duplicate and find_proxy_match: the
// multipart module's, although the header under test is upload/lookup.h.
constexpr std::string_view kTarget = "quillfern_proxy_client_lib::upload::multipart";

MediaItem item(std::optional<std::string> id, std::optional<std::string> filename) {
  return MediaItem{std::move(id), std::move(filename)};
}

// Only the last extension goes, so "a.b.mov" gives "a.b". A dot at the very start begins no
// extension: ".mov" stays whole, and so does "..". Both kinds of slash separate folders, and a
// slash at the end is dropped before the last name is taken, so "dir/" gives "dir" and not an
// empty stem.
TEST(FileStem, Forms) {
  struct Case {
    const char* in;
    const char* stem;
  };
  const std::vector<Case> cases = {
      {"clip.mov", "clip"},       {"a.b.mov", "a.b"},       {".mov", ".mov"},
      {"clip", "clip"},           {"", ""},                 {"dir/clip.mov", "clip"},
      {"dir\\sub\\clip.mov", "clip"}, {"dir/", "dir"},      {"clip.", "clip"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stem(c.in), c.stem) << c.in;
}

// An item matches when its name equals the proxy or upload name, or when its stem, less at most
// one "_proxy", equals the comparison name. "clip_proxy.mxf" has the stem "clip_proxy", which
// becomes "clip" and matches; "clip_proxy_proxy.mov" comes down to "clip_proxy" and does not.
// Letter case counts.
TEST(FindDuplicate, Table) {
  struct Case {
    const char* name;
    std::vector<MediaItem> items;
    const char* comparison;
    const char* proxy;
    const char* upload;
    // The matching item's file name and not its id, which is why an item without an id can still
    // be found.
    std::optional<std::string> found;
    const char* log_line;  // the info line written, or null for none
  };
  // The order of the items decides, not the kind of match: in "first match wins" the base name
  // match at item 2 is returned although item 3 is an exact match.
  const std::vector<Case> cases = {
      {"exact upload name", {item("1", "clip_proxy.mp4")}, "clip", "clip_proxy.mp4", "clip_proxy.mp4",
       "clip_proxy.mp4", "Duplicate found (exact match): clip_proxy.mp4"},
      {"exact proxy name", {item("1", "p.mp4")}, "clip", "p.mp4", "u.mp4", "p.mp4",
       "Duplicate found (exact match): p.mp4"},
      {"same stem", {item("1", "clip.mov")}, "clip", "clip_proxy.mp4", "clip_proxy.mp4", "clip.mov",
       "Duplicate found (base name match): clip.mov matches clip"},
      {"same stem after one _proxy", {item("1", "clip_proxy.mxf")}, "clip", "clip_proxy.mp4",
       "clip_proxy.mp4", "clip_proxy.mxf", "Duplicate found (base name match): clip_proxy.mxf matches clip"},
      {"letter case differs", {item("1", "Clip.mov")}, "clip", "clip_proxy.mp4", "clip_proxy.mp4",
       std::nullopt, nullptr},
      {"only one _proxy removed", {item("1", "clip_proxy_proxy.mov")}, "clip", "clip_proxy.mp4",
       "clip_proxy.mp4", std::nullopt, nullptr},
      {"items without a file name", {item("1", std::nullopt), item(std::nullopt, std::nullopt)}, "clip",
       "clip_proxy.mp4", "clip_proxy.mp4", std::nullopt, nullptr},
      {"empty list", {}, "clip", "clip_proxy.mp4", "clip_proxy.mp4", std::nullopt, nullptr},
      {"first match wins", {item("1", "other.mov"), item("2", "clip.mxf"), item("3", "clip_proxy.mp4")},
       "clip", "clip_proxy.mp4", "clip_proxy.mp4", "clip.mxf",
       "Duplicate found (base name match): clip.mxf matches clip"},
      // The comparison name is already the source's stem: "interview.v2" is not "interview".
      {"dotted source stem", {item("1", "interview.mov")}, "interview.v2", "interview.v2_proxy.mp4",
       "interview.v2_proxy.mp4", std::nullopt, nullptr},
      {"dotted source stem, same file", {item("1", "interview.v2.mov")}, "interview.v2",
       "interview.v2_proxy.mp4", "interview.v2_proxy.mp4", "interview.v2.mov",
       "Duplicate found (base name match): interview.v2.mov matches interview.v2"},
      {"item without id matches", {item(std::nullopt, "clip.mov")}, "clip", "x", "y", "clip.mov",
       "Duplicate found (base name match): clip.mov matches clip"},
  };
  for (const auto& c : cases) {
    // Made anew for each row and before the call, so the records looked at below belong to this
    // row alone.
    log::Capture capture;
    EXPECT_EQ(find_duplicate(c.items, c.comparison, c.proxy, c.upload), c.found) << c.name;
    auto records = capture.records();
    if (c.log_line) {
      // Stops before records[0] is read from an empty list. A failed ASSERT ends the whole test,
      // so the rows after it do not run.
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].level, log::Level::Info) << c.name;
      EXPECT_EQ(records[0].target, kTarget) << c.name;
      EXPECT_EQ(records[0].message, c.log_line) << c.name;
    } else {
      // Finding nothing is silent here, whereas find_proxy_match writes a line for that too.
      EXPECT_TRUE(records.empty()) << c.name;
    }
  }
}

// Equality is exact, letter case included, because a search also returns longer names such as
// "clip_proxy.mp4.bak", whose id would belong to another file. A matching item without an id is
// passed over and the scan goes on, so "no id, then one" gives "m2".
TEST(FindMediaRecord, OnlyAnItemOfExactlyTheUploadsNameWithAnId) {
  struct Case {
    const char* name;
    std::vector<MediaItem> items;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"exact", {item("m1", "clip_proxy.mp4")}, "m1"},
      {"first of two", {item("m1", "clip_proxy.mp4"), item("m2", "clip_proxy.mp4")}, "m1"},
      {"search hit of a longer name", {item("m1", "clip_proxy.mp4.bak"), item("m2", "old_clip_proxy.mp4")}, std::nullopt},
      {"other case", {item("m1", "Clip_proxy.mp4")}, std::nullopt},
      {"no id, then one", {item(std::nullopt, "clip_proxy.mp4"), item("m2", "clip_proxy.mp4")}, "m2"},
      {"no name", {item("m1", std::nullopt)}, std::nullopt},
  };
  // The name looked for is the same for each row; only the items change.
  for (const auto& c : cases) EXPECT_EQ(find_media_record(c.items, "clip_proxy.mp4"), c.id) << c.name;
}

// Unlike find_duplicate, this match ignores letter case and prefers a proxy wherever it stands in
// the list: "clip_proxy.mp4" at item 2 wins over "clip.mov" at item 1. Other media of the same
// base name is taken only when no proxy matches.
TEST(FindProxyMatch, Table) {
  struct Case {
    const char* name;
    std::vector<MediaItem> items;
    const char* base;
    // In the rows the first flag is true on a match and the last one only when nothing matched;
    // between them stand the item's id and file name, with the name's own capitals kept. An item
    // without an id still counts as a match.
    ProxyMatchResult result;
    const char* log_line;
  };
  // The log lines show the id as Some("2") or None, so a match without an id can be told from one
  // with it.
  const std::vector<Case> cases = {
      {"proxy preferred although later", {item("1", "clip.mov"), item("2", "clip_proxy.mp4")}, "clip",
       {true, "2", "clip_proxy.mp4", false},
       "Found matching proxy for base 'clip': clip_proxy.mp4 (id: Some(\"2\"))"},
      {"any media, letter case ignored", {item("7", "CLIP.MXF")}, "clip", {true, "7", "CLIP.MXF", false},
       "Found matching media for base 'clip': CLIP.MXF (id: Some(\"7\"))"},
      {"proxy named in capitals", {item("3", "Clip_Proxy.MOV")}, "clip", {true, "3", "Clip_Proxy.MOV", false},
       "Found matching proxy for base 'clip': Clip_Proxy.MOV (id: Some(\"3\"))"},
      {"other base name", {item("1", "clip2_proxy.mp4")}, "clip", {false, std::nullopt, std::nullopt, true},
       "No matching media found for base name: clip"},
      {"match without id", {item(std::nullopt, "clip_proxy.mp4")}, "clip",
       {true, std::nullopt, "clip_proxy.mp4", false},
       "Found matching proxy for base 'clip': clip_proxy.mp4 (id: None)"},
      {"items without a file name skipped", {item("1", std::nullopt), item("2", "clip.mov")}, "clip",
       {true, "2", "clip.mov", false}, "Found matching media for base 'clip': clip.mov (id: Some(\"2\"))"},
      {"empty list", {}, "clip", {false, std::nullopt, std::nullopt, true},
       "No matching media found for base name: clip"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    EXPECT_EQ(find_proxy_match(c.items, c.base), c.result) << c.name;
    auto records = capture.records();
    // Each call writes exactly one line, also for an empty list, so there is no case for a null
    // log_line as in FindDuplicate.
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].target, kTarget) << c.name;
    EXPECT_EQ(records[0].message, c.log_line) << c.name;
  }
}

}  // namespace
}  // namespace quillfern
