// The proxy's files: a cached proxy that is not what the store says it made is made again before
// anything is uploaded, and the copy of a proxy into the user's folders (beside the source, an
// output folder) never writes over a file of theirs, never leaves a cut copy, and is the product
// of an encode-only job, whose failure says why.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <map>

#include "base/log.h"
#include "pipeline/processing.h"
#include "pipeline/proxy_copy.h"
#include "pipeline_fixture.h"
#include "support/removable_media.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;

class ProxyFiles : public test::PipelineFixture {
 protected:
  void run(const QueueJob& job, PauseSignal pause = std::make_shared<Signal>(false)) {
    process_job(job, sink_, db_, settings_, std::move(pause));
    wait_for_token_saves();
  }
  // The stored row set pending again, as a restart's recovery or retry_job leaves it.
  QueueJob pending_again(const std::string& id) {
    QueueJob job = stored(id);
    job.status = JobStatus::Pending;
    job.progress = 0;
    job.error_message.reset();
    EXPECT_TRUE(db_->lock()->update_job(job).ok());
    return job;
  }
  QueueJob encode_only(const fs::path& source, std::optional<fs::path> out = std::nullopt) {
    QueueJob job = QueueJob::create(source, fs::file_size(source), "proj-1", ProcessingMode::ProcessOnly, false,
                                    JobType::Proxy, std::nullopt, std::move(out));
    EXPECT_TRUE(db_->lock()->insert_job(job).ok());
    return job;
  }
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A power cut can leave a fresh proxy empty or cut short while the store names it (the store
// keeps the size it was made with): the job encodes again and uploads a whole proxy, also with a
// session that was begun for the old file.
TEST_F(ProxyFiles, ACachedProxyOfAnotherSizeThanItWasMadeWithIsEncodedAgain) {
  set_chunk_size(64 * 1024);
  struct Case {
    const char* what;
    const char* name;
    bool empty;
    bool stale_session;
  };
  const std::vector<Case> cases = {
      {"cut to nothing", "empty.mov", true, false},
      {"cut to half, with a session", "half.mov", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueueJob job = stored_job(clip(c.name));
    run(job, std::make_shared<Signal>(true));  // stops at the pause check, after the encode
    QueueJob paused = stored(job.id);
    ASSERT_EQ(paused.status, JobStatus::Paused);
    ASSERT_TRUE(paused.proxy_path && paused.proxy_file_size);
    const std::uint64_t made = *paused.proxy_file_size;
    fs::resize_file(*paused.proxy_path, c.empty ? 0 : made / 2);
    QueueJob again = pending_again(job.id);
    if (c.stale_session) {
      again.upload_id = "stale-upload";
      again.upload_progress = UploadProgress{65536, made, {1}, 2};
      ASSERT_TRUE(db_->lock()->update_job(again).ok());
    }
    sink_ = std::make_shared<test::RecordingSink>();
    run(again);
    const QueueJob done = stored(job.id);
    ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
    EXPECT_EQ(sink_->statuses(job.id), (std::vector<std::string>{"encoding", "uploading", "complete"}));
    ASSERT_TRUE(done.upload_id && done.proxy_path && done.proxy_file_size);
    EXPECT_NE(*done.upload_id, "stale-upload");
    const std::string proxy = test::read_file(*done.proxy_path);
    EXPECT_GT(proxy.size(), 0u);
    EXPECT_EQ(proxy.size(), *done.proxy_file_size);
    EXPECT_TRUE(uploads().object_bytes(*done.upload_id) == proxy) << "the object is not the whole proxy";
  }
}

// A file of the user's under the copy's name is never written over: the copy takes a free name
// and says so. The same job run again finds its own copy and makes no other.
TEST_F(ProxyFiles, TheCopyNeverReplacesAFileTheAgentDidNotWrite) {
  const fs::path source = clip("C0001.mov");
  test::write_file(media_dir() / "C0001_proxy.mp4", "the user's own proxy");
  test::write_file(media_dir() / "C0001_proxy (2).mp4", "and another of theirs");
  QueueJob job = encode_only(source);
  log::Capture logs;
  run(job);
  QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Processed) << done.error_message.value_or("");
  EXPECT_TRUE(test::read_file(media_dir() / "C0001_proxy.mp4") == "the user's own proxy") << "written over";
  EXPECT_TRUE(test::read_file(media_dir() / "C0001_proxy (2).mp4") == "and another of theirs") << "written over";
  EXPECT_TRUE(test::read_file(media_dir() / "C0001_proxy (3).mp4") == test::read_file(*done.proxy_path));
  EXPECT_TRUE(logs.contains("the proxy is saved as C0001_proxy (3).mp4"));

  run(pending_again(job.id));
  ASSERT_EQ(stored(job.id).status, JobStatus::Processed);
  EXPECT_EQ(names_in(media_dir()),
            (std::vector<std::string>{"C0001.mov", "C0001_proxy (2).mp4", "C0001_proxy (3).mp4", "C0001_proxy.mp4"}));
}

// For an encode-only job the copy is the product: a copy that fails fails the job with its reason
// (here a chosen folder that is not there, which the agent never makes) and keeps the proxy in the cache, and Retry copies it without encoding again. In
// the normal mode the copy is an extra: its failure is logged and the job goes on.
TEST_F(ProxyFiles, AFailedCopyFailsAnEncodeOnlyJobAndRetryCopiesWithoutEncoding) {
  const fs::path out = home() / "out";  // not made yet
  QueueJob job = encode_only(clip("C0002.mov"), out);
  run(job);
  QueueJob failed = stored(job.id);
  ASSERT_EQ(failed.status, JobStatus::Failed);
  EXPECT_EQ(failed.error_message, "Failed to save proxy locally: The folder " + out.string() +
                                      " is not available (the drive may not be connected)");
  EXPECT_FALSE(fs::exists(out)) << "the chosen folder was made";
  ASSERT_TRUE(failed.proxy_path && fs::exists(*failed.proxy_path));

  fs::create_directories(out);
  sink_ = std::make_shared<test::RecordingSink>();
  run(pending_again(job.id));
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Processed) << done.error_message.value_or("");
  EXPECT_EQ(sink_->statuses(job.id), (std::vector<std::string>{"processed"}));
  EXPECT_TRUE(test::read_file(out / "C0002_proxy.mp4") == test::read_file(*done.proxy_path));

  // The normal mode: logged, and the job goes on to its pause check.
  {
    auto s = settings_->lock();
    s->save_proxy_locally = true;
    s->proxy_save_location = ProxySaveLocation::Custom;
    s->custom_proxy_folder = home() / "missing";
  }
  log::Capture logs;
  QueueJob normal = stored_job(clip("C0003.mov"));
  run(normal, std::make_shared<Signal>(true));
  EXPECT_EQ(stored(normal.id).status, JobStatus::Paused);
  EXPECT_TRUE(logs.contains("Failed to save proxy locally: The folder " + (home() / "missing").string() +
                            " is not available (the drive may not be connected)"));
}

// A copy that the disk cuts short (here a file size limit, as a full disk would) leaves nothing
// in the folder, in either mode; the encode-only job fails with the system's text.
TEST_F(ProxyFiles, ACopyCutShortLeavesNoFileBehind) {
  const fs::path out = home() / "out";
  fs::create_directories(out);
  // A proxy of some size, so that the limit below cuts its copy.
  test::make_clip(media_dir() / "C0004.mov", test::ClipShape{6, true, "640x360"});
  QueueJob job = encode_only(media_dir() / "C0004.mov", home() / "not yet");
  run(job);
  const QueueJob failed = stored(job.id);
  ASSERT_EQ(failed.status, JobStatus::Failed);
  ASSERT_TRUE(failed.proxy_path);
  const std::uint64_t proxy_size = fs::file_size(*failed.proxy_path);
  QueueJob retried = pending_again(job.id);
  retried.output_directory = out;
  ASSERT_TRUE(db_->lock()->update_job(retried).ok());

  // The store's own files stay below the limit: its log is emptied first, and the failure's
  // status write adds a few pages (of 4 KiB) to it.
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(db_->lock()->connection(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
            SQLITE_OK);
  const std::uint64_t store_size = fs::file_size(home() / "quillfern.db");
  const rlim_t limit = static_cast<rlim_t>(store_size + 24 * 1024);
  ASSERT_GT(proxy_size, limit + 8 * 1024) << "the clip's proxy is too small for the limit (store " << store_size << ")";
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit cut = old;
  cut.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  run(retried);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  const QueueJob cut_short = stored(job.id);
  ASSERT_EQ(cut_short.status, JobStatus::Failed);
  EXPECT_EQ(cut_short.error_message,
            "Failed to save proxy locally: Cannot write " + (out / "C0004_proxy.mp4").string() + ": File too large");
  EXPECT_TRUE(names_in(out).empty()) << "left behind: " << names_in(out).front();
  EXPECT_EQ(fs::file_size(*cut_short.proxy_path), proxy_size);
}

// The copy lands on the drives video people carry their clips on (exFAT and FAT32 take neither a
// rename that refuses an existing name nor a hard link), in both modes: byte-exact under its
// name, a file of the user's under that name kept, nothing else left in the folder.
TEST_F(ProxyFiles, TheCopyIsMadeOnEveryDriveBesideTheSourceAndInAFolderOfTheUsers) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  for (test::Drive kind : test::removable_drives()) {
    SCOPED_TRACE(std::string(test::drive_name(kind)));
    test::TempDir work;
    auto made = test::RemovableDrive::make(kind, work.path());
    ASSERT_TRUE(made) << made.error();
    const fs::path card = (*made)->root();

    // Encode-only, beside the source on the card, with the user's own file under the copy's name.
    test::write_file(card / "C0002.mov", test::read_file(clip()));  // FAT has no modes to copy
    test::write_file(card / "C0002_proxy.mp4", "the user's own proxy");
    QueueJob job = encode_only(card / "C0002.mov");
    run(job);
    const QueueJob done = stored(job.id);
    ASSERT_EQ(done.status, JobStatus::Processed) << done.error_message.value_or("");
    EXPECT_TRUE(test::read_file(card / "C0002_proxy.mp4") == "the user's own proxy") << "written over";
    EXPECT_TRUE(test::read_file(card / "C0002_proxy (2).mp4") == test::read_file(*done.proxy_path));
    EXPECT_EQ(names_in(card), (std::vector<std::string>{"C0002.mov", "C0002_proxy (2).mp4", "C0002_proxy.mp4"}));

    // The normal mode, into a folder of the user's on the drive: the job uploads and keeps a copy.
    fs::create_directory(card / "proxies");
    {
      auto s = settings_->lock();
      s->save_proxy_locally = true;
      s->proxy_save_location = ProxySaveLocation::Custom;
      s->custom_proxy_folder = card / "proxies";
    }
    const std::string stem = "C0003-" + std::string(test::drive_name(kind));  // a name of its own at the service
    QueueJob normal = stored_job(clip(stem + ".mov"));
    run(normal);
    const QueueJob uploaded = stored(normal.id);
    ASSERT_EQ(uploaded.status, JobStatus::Complete) << uploaded.error_message.value_or("");
    EXPECT_EQ(names_in(card / "proxies"), (std::vector<std::string>{stem + "_proxy.mp4"}));
    EXPECT_TRUE(test::read_file(card / "proxies" / (stem + "_proxy.mp4")) == test::read_file(*uploaded.proxy_path));
    settings_->lock()->save_proxy_locally = false;
  }
}

// The copy itself, by the names it meets.
TEST(ProxyCopy, TakesTheFirstFreeNameAndCountsItsOwnEarlierCopyAsDone) {
  test::TempDir dir;
  const fs::path proxy = dir / "cache.mp4";
  test::write_file(proxy, std::string(300000, 'p'));
  const fs::path folder = dir / "out";
  fs::create_directories(folder);
  struct Case {
    const char* what;
    std::map<std::string, std::string> there;  // files in the folder before the copy
    std::string lands_at;
  };
  const std::string own(300000, 'p');
  const std::vector<Case> cases = {
      {"a free folder", {}, "C_proxy.mp4"},
      {"the same bytes there", {{"C_proxy.mp4", own}}, "C_proxy.mp4"},
      {"other bytes of the same size", {{"C_proxy.mp4", std::string(300000, 'u')}}, "C_proxy (2).mp4"},
      {"a shorter file", {{"C_proxy.mp4", own.substr(0, 1000)}}, "C_proxy (2).mp4"},
      {"own copy under the second name", {{"C_proxy.mp4", "user"}, {"C_proxy (2).mp4", own}}, "C_proxy (2).mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
    for (const auto& [name, bytes] : c.there) test::write_file(folder / name, bytes);
    auto placed = copy_proxy_to(proxy, folder, "C_proxy.mp4");
    ASSERT_TRUE(placed.ok()) << placed.error();
    EXPECT_EQ(placed->filename().string(), c.lands_at);
    EXPECT_TRUE(test::read_file(*placed) == own);
    for (const auto& [name, bytes] : c.there) EXPECT_TRUE(test::read_file(folder / name) == bytes) << name << " changed";
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
    EXPECT_EQ(files, c.there.size() + (c.there.count(c.lands_at) ? 0 : 1)) << "a temporary file was left";
  }
}

}  // namespace
}  // namespace quillfern
