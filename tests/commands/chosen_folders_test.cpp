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

}  // namespace
}  // namespace quillfern
