// The records of the encoder's cache files and of the drives of chosen folders: kept apart from
// the jobs (a Clear leaves them), across a reopening, by the paths' bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "queue/job.h"
#include "store/store_support.h"

namespace quillfern::test {
namespace {

namespace fs = std::filesystem;

using FileRecords = StoreFixture;

TEST_F(FileRecords, CacheFilesOutliveAClearAndAreKeptByTheirPathsBytes) {
  // Two names that are not UTF-8 and would read as the same text with their bad bytes replaced.
  const fs::path a = "/cache/take\xff_1a2b3c4d_proxy.mp4";
  const fs::path b = "/cache/take\xfe_1a2b3c4d_proxy.mp4";
  {
    auto db = open();
    ASSERT_TRUE(db.insert_job(plain_job("job-1", JobStatus::Complete, "2024-05-01T09:30:12+00:00")));
    ASSERT_TRUE(db.claim_cache_file(a));
    ASSERT_TRUE(db.record_cache_file({a, 4096, "00ff"}));
    ASSERT_TRUE(db.claim_cache_file(b));
    ASSERT_TRUE(db.delete_finished_jobs());
  }
  auto db = open();
  auto files = db.get_cache_files();
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 2u);
  auto got_a = db.get_cache_file(a);
  ASSERT_TRUE(got_a && *got_a);
  EXPECT_EQ((*got_a)->path, a);
  EXPECT_EQ((*got_a)->size, 4096u);
  EXPECT_EQ((*got_a)->head_hash, "00ff");
  auto got_b = db.get_cache_file(b);
  ASSERT_TRUE(got_b && *got_b);
  EXPECT_FALSE((*got_b)->size);
  EXPECT_FALSE((*got_b)->head_hash);

  // A new claim of a recorded path forgets what was known of the file there.
  ASSERT_TRUE(db.claim_cache_file(a));
  got_a = db.get_cache_file(a);
  ASSERT_TRUE(got_a && *got_a);
  EXPECT_FALSE((*got_a)->size);
  ASSERT_TRUE(db.forget_cache_file(a));
  got_a = db.get_cache_file(a);
  ASSERT_TRUE(got_a);
  EXPECT_FALSE(*got_a);
  EXPECT_EQ(db.get_cache_files()->size(), 1u);
}

TEST_F(FileRecords, TheDriveOfAFolderIsItsLastNoted) {
  auto db = open();
  EXPECT_FALSE(*db.folder_mount("/media/card/Proxies"));
  ASSERT_TRUE(db.remember_folder_mount("/media/card/Proxies", {"/", "fsid:c951c623721b90b0"}));
  ASSERT_TRUE(db.remember_folder_mount("/media/card/Proxies", {"/media/card", "uuid:FB35-F439"}));
  ASSERT_TRUE(db.remember_folder_mount("/media/card/Other", {"/media", ""}));
  auto proxies = db.folder_mount("/media/card/Proxies");
  ASSERT_TRUE(proxies && *proxies);
  EXPECT_EQ((*proxies)->mount_point, fs::path("/media/card"));
  EXPECT_EQ((*proxies)->file_system, "uuid:FB35-F439");
  auto other = db.folder_mount("/media/card/Other");
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->mount_point, fs::path("/media"));
  EXPECT_EQ((*other)->file_system, "");
  EXPECT_EQ(RawSql(file).one("SELECT quote(file_system) FROM folder_mounts WHERE folder = CAST('/media/card/Other' AS BLOB)"), "NULL");
}

}  // namespace
}  // namespace quillfern::test
