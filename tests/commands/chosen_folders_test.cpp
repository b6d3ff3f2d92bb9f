// Folders the user chooses through the commands (the cache folder and the folder for kept copies
// in the settings, an output folder with the files added to the queue) are noted with the drive
// they are on when chosen: a drive with a fixed mount point that is out before the first job
// leaves an empty mount folder there, which must not pass for the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/agent_fixture.h"
#include "pipeline/chosen_folder.h"
#include "support/removable_media.h"

namespace quillfern {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test::Agent;

TEST(ChosenFolders, TheDriveOfAFolderIsNotedWhenTheUserChoosesIt) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  Agent a;
  a.hold_queue();
  std::vector<std::unique_ptr<test::RemovableDrive>> drives;
  for (const char* name : {"cache", "kept", "out"}) {
    auto d = test::RemovableDrive::make(test::Drive::Exfat, a.home() / name);
    ASSERT_TRUE(d) << d.error();
    drives.push_back(std::move(d).value());
  }
  const fs::path cache = drives[0]->root(), kept = drives[1]->root(), out = drives[2]->root();

  host::Answer current = a.call("get_settings");
  ASSERT_TRUE(current.ok) << current.text;
  json settings = json::parse(current.text);
  settings["cache_directory"] = cache.string();
  settings["proxy_save_location"] = "Custom";
  settings["custom_proxy_folder"] = kept.string();
  host::Answer saved = a.call("save_settings", {{"settings", settings}});
  ASSERT_TRUE(saved.ok) << saved.text;
  const fs::path clip = a.home() / "C0001.MOV";
  test::write_file(clip, "a clip");
  host::Answer added = a.call("add_files_to_queue", {{"paths", {clip.string()}},
                                                     {"projectId", "proj-1"},
                                                     {"processingMode", "process_only"},
                                                     {"processWithAzure", false},
                                                     {"outputDirectory", out.string()}});
  ASSERT_TRUE(added.ok) << added.text;

  for (auto& d : drives) ASSERT_TRUE(d->eject());
  for (const fs::path& folder : {cache, kept, out}) {
    SCOPED_TRACE(folder.string());
    ASSERT_TRUE(fs::is_directory(folder)) << "the mount folder stays when the drive is out";
    const Status ready = check_chosen_folder(*a.state->db, folder, "The folder");
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), "The folder " + folder.string() + " is not available (the drive may not be connected)");
  }
}

// Saves the settings the agent holds with `field` set to `folder`.
void choose(Agent& a, const char* field, const fs::path& folder) {
  host::Answer current = a.call("get_settings");
  ASSERT_TRUE(current.ok) << current.text;
  json settings = json::parse(current.text);
  settings[field] = folder.string();
  if (std::string(field) == "custom_proxy_folder") settings["proxy_save_location"] = "Custom";
  host::Answer saved = a.call("save_settings", {{"settings", settings}});
  ASSERT_TRUE(saved.ok) << saved.text;
}

// The user chose the folder D/cache; drive E was then mounted over it, and a job found the folder
// on E. Once E is gone, D/cache is D's folder again: not available while the record says E, and
// available once the user picks the same path again, which means the folder as it is now.
TEST(ChosenFolders, PickingTheSameFolderAgainRemembersTheDriveItIsOnNow) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  Agent a;
  a.hold_queue();
  struct Case {
    const char* field;
    const char* what;
  };
  for (const Case c : {Case{"cache_directory", "The cache folder"}, Case{"custom_proxy_folder", "The folder"}}) {
    SCOPED_TRACE(c.field);
    const fs::path d = a.home() / c.field;
    const fs::path folder = d / "drive-exfat";  // where the drive below mounts E
    fs::create_directories(folder);
    choose(a, c.field, folder);
    auto e = test::RemovableDrive::make(test::Drive::Exfat, d);
    ASSERT_TRUE(e) << e.error();
    ASSERT_EQ((*e)->root(), folder);
    Status on_e = check_chosen_folder(*a.state->db, folder, c.what);
    ASSERT_TRUE(on_e) << on_e.error();
    ASSERT_TRUE((*e)->eject());
    Status gone = check_chosen_folder(*a.state->db, folder, c.what);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), std::string(c.what) + " " + folder.string() + " is not available (the drive may not be connected)");
    choose(a, c.field, folder);
    Status again = check_chosen_folder(*a.state->db, folder, c.what);
    EXPECT_TRUE(again) << again.error();
  }
}

// The folder's drive is in and only the folder was removed: the failure says the folder does not
// exist, not that the drive may be out. With the drive out, it is the drive.
TEST(ChosenFolders, AFolderRemovedFromADriveThatIsInDoesNotExist) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  Agent a;
  a.hold_queue();
  for (test::Drive kind : test::removable_drives()) {
    SCOPED_TRACE(test::drive_name(kind));
    auto drive = test::RemovableDrive::make(kind, a.home() / std::string(test::drive_name(kind)));
    ASSERT_TRUE(drive) << drive.error();
    const fs::path folder = (*drive)->root() / "PROXIES";
    fs::create_directory(folder);
    choose(a, "cache_directory", folder);
    fs::remove(folder);
    Status removed = check_chosen_folder(*a.state->db, folder, "The cache folder");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "The cache folder " + folder.string() + " does not exist");
    ASSERT_TRUE((*drive)->eject());
    Status out = check_chosen_folder(*a.state->db, folder, "The cache folder");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "The cache folder " + folder.string() + " is not available (the drive may not be connected)");
  }
}

}  // namespace
}  // namespace quillfern
