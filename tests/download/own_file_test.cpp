// Whose file is at a download's partial name, on the drives people carry their work on (exFAT and
// FAT32 through their FUSE drivers on loop images, and the test folder's own file system): bytes
// alike do not make a file the download's. Another writer's file at the name (a browser saving
// through "<name>.part", a second profile downloading the same clip, bytes appended after a clean
// stop) is never cut, written into, moved or removed by the download.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/file_io.h"
#include "base/place_file.h"
#include "download/downloader.h"
#include "download/recovery.h"
#include "download_fixture.h"
#include "platform/paths.h"
#include "queue/persistence.h"
#include "support/removable_media.h"

namespace quillfern::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

void append_file(const fs::path& p, const std::string& bytes) {
  Fd f(::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(f.open());
  ASSERT_TRUE(write_all(f.get(), bytes));
}

// A second profile of the agent: its own data folder and store, the same account and cloud. Its
// calls run with its data folder in place (a profile knows its placements by it).
struct Profile {
  Profile(const fs::path& home, std::shared_ptr<Locked<AppSettings>> settings) : data(home / "data-b") {
    fs::create_directories(home);
    auto opened = Database::open_at(home / "b.db");
    EXPECT_TRUE(opened.ok()) << opened.error();
    db = std::make_shared<Locked<Database>>(std::move(opened).value());
    manager = std::make_shared<Locked<DownloadManager>>(sink, db, std::move(settings));
  }
  ~Profile() {
    Active in(*this);
    {
      auto m = manager->lock();
      std::shared_lock lock(m->pause_signals->mutex);
      for (auto& [id, entry] : m->pause_signals->value) entry.signal->set(true);
    }
    wait_idle();
  }
  // The profile's data folder in place while it lives.
  struct Active : ScopedEnv {
    explicit Active(const Profile& p) : ScopedEnv("XDG_DATA_HOME", p.data.c_str()) {}
  };
  // Waits until every task it started has sent its "download:check-queue".
  void wait_idle() {
    sink->wait([](const std::vector<SentEvent>& es) {
      int started = 0, ended = 0;
      for (const auto& e : es) {
        if (e.name == "download:status" && e.payload["status"] == "downloading") ++started;
        if (e.name == "download:check-queue") ++ended;
      }
      return ended >= started;
    });
  }
  std::optional<DownloadJob> row(const std::string& id) {
    auto r = db->lock()->get_download_job(id);
    return r.ok() ? *r : std::nullopt;
  }

  fs::path data;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<Locked<Database>> db;
  std::shared_ptr<Locked<DownloadManager>> manager;
};

class OwnFileTest : public DownloadFixture {
 protected:
  void use(Drive kind) {
    wait_idle();
    drive_.reset();
    auto made = RemovableDrive::make(kind, home_.path() / ("drive-" + std::to_string(++drives_)));
    ASSERT_TRUE(made) << made.error();
    drive_ = std::move(made).value();
    folder_ = drive_->root() / "Project";
    fs::create_directory(folder_);
  }
  std::string medium(const std::string& stem) { return stem + "-" + std::to_string(++media_); }
  void TearDown() override {
    DownloadFixture::TearDown();
    drive_.reset();
  }
  // The row as a program killed in the middle of its run leaves it: still downloading, with the
  // record it had stored by then; the start after it keeps that.
  void killed_with(const DownloadJob& left) {
    auto as_left = left;
    as_left.status = DownloadStatus::Downloading;
    auto store = db_->lock();
    ASSERT_TRUE(store->update_download_job(as_left).ok());
    ASSERT_TRUE(recover_interrupted_downloads(*store).ok());
  }
  bool recorded(const std::string& id, std::uint64_t size) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      const auto now = row(id);
      if (now && now->part && now->part->size >= size && fs::exists(part_path(now->destination_path))) return true;
      std::this_thread::sleep_for(5ms);  // polling a condition with a deadline, not a timing guess
    }
    return false;
  }
  void pause(const std::string& id) {
    ASSERT_TRUE(manager_->lock()->pause_download(id).ok());
    ASSERT_TRUE(sink_->wait_status(id, "paused"));
    wait_idle();
  }
  // Cancels the download and waits until its task has settled what it held.
  void cancel(const std::string& id) {
    const bool recorded = row(id) && row(id)->part;
    LineWatch done("of cancelled download " + id);
    ASSERT_TRUE(manager_->lock()->cancel_download(id).ok());
    if (recorded) {
      ASSERT_TRUE(done.wait());
    }
  }
  void complete(const std::string& id, bool retry) {
    ASSERT_TRUE((retry ? manager_->lock()->retry_download(id) : manager_->lock()->resume_download(id)).ok());
    ASSERT_TRUE(sink_->wait_status(id, "completed")) << row(id)->error_message.value_or("");
    wait_idle();
  }

  std::unique_ptr<RemovableDrive> drive_;
  int media_ = 0;
  int drives_ = 0;
};

// A download that ended before its first byte leaves nothing at its names; a file another writer
// makes at the partial name later (the user removed the stray one of a killed run) is that
// writer's: a Cancel keeps it, a Retry or Resume leaves it as it is and saves under the next name.
TEST_F(OwnFileTest, AFileMadeAtThePartialNameAfterTheDownloadLetItsOwnGoIsAnotherWriters) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  enum class End { Refused, Killed };
  const std::string theirs = "a browser's save in progress";
  for (Drive kind : {Drive::Own, Drive::Exfat, Drive::Fat32}) {
    for (End end : {End::Refused, End::Killed}) {
      for (bool retry : {false, true}) {
        SCOPED_TRACE(std::string(drive_name(kind)) + (end == End::Refused ? ", a 503" : ", killed") +
                     (retry ? ", then again" : ", then cancel"));
        use(kind);
        const auto id = medium("z");
        const auto media = add_media(id, 300000, 21);
        cloud_.files().script(media, {end == End::Refused ? fake::FileFault::with_status(503)
                                                          : fake::FileFault::stall_after(0)});
        const auto job = queue_one(id, "clip.mov");
        const auto part = part_path(job.destination_path);
        start_downloads();
        if (end == End::Refused) {
          ASSERT_TRUE(sink_->wait_status(job.id, "failed"));
          wait_idle();
          EXPECT_EQ(names_in(folder_), std::set<std::string>{}) << "the run left what it made before its first byte";
        } else {
          ASSERT_TRUE(recorded(job.id, 0));
          // Its request is with the host (which holds the body), so a later run's is the next.
          const auto until = std::chrono::steady_clock::now() + kDeadline;
          while (cloud_.files().journal(media).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);  // polling a condition with a deadline, not a timing guess
          ASSERT_EQ(cloud_.files().journal(media).size(), 1u);
          const auto left = *row(job.id);
          pause(job.id);
          killed_with(left);
          // What a run killed there leaves for its final move, on drives that need it.
          auto held = files::reserve_new(job.destination_path, download_placement(job.id));
          ASSERT_TRUE(held) << held.error();
        }
        // The user removes the stray empty file; another program then saves through the name.
        fs::remove(part);
        write_file(part, theirs);

        if (retry) {
          complete(job.id, end == End::Refused);
          EXPECT_EQ(row(job.id)->destination_path, folder_ / "clip (2).mov");
          EXPECT_TRUE(read_file(folder_ / "clip (2).mov") == fake::FileHost::generated_bytes(0, 300000, 21));
          EXPECT_EQ(names_in(folder_), (std::set<std::string>{"clip.mov.part", "clip (2).mov"}));
        } else {
          cancel(job.id);
          EXPECT_EQ(names_in(folder_), std::set<std::string>{"clip.mov.part"});
        }
        EXPECT_EQ(read_file(part), theirs);
      }
    }
  }
}

// After a clean stop (a pause: the record counts every byte the run wrote) nothing beyond the
// record is the download's: bytes appended to its file since, even the very bytes that follow in
// the clip, make it another writer's file, which a Resume leaves as it is (saving under the next
// name) and a Cancel keeps.
TEST_F(OwnFileTest, BytesAppendedAfterACleanStopMakeTheFileAnotherWriters) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  const std::uint64_t size = 1 << 20, held_at = 256 << 10;
  for (Drive kind : {Drive::Own, Drive::Exfat, Drive::Fat32}) {
    for (bool resume : {true, false}) {
      SCOPED_TRACE(std::string(drive_name(kind)) + (resume ? ", resume" : ", cancel"));
      use(kind);
      const auto id = medium("a");
      const auto media = add_media(id, size, 22);
      cloud_.files().script(media, {fake::FileFault::stall_after(held_at)});
      const auto job = queue_one(id, "clip.mov");
      const auto part = part_path(job.destination_path);
      start_downloads();
      ASSERT_TRUE(wait_for_size(part, held_at));
      pause(job.id);
      ASSERT_EQ(row(job.id)->part->size, held_at);
      append_file(part, fake::FileHost::generated_bytes(held_at, held_at, 22));
      const std::string appended = read_file(part);

      if (resume) {
        complete(job.id, false);
        EXPECT_EQ(row(job.id)->destination_path, folder_ / "clip (2).mov");
        EXPECT_TRUE(read_file(folder_ / "clip (2).mov") == fake::FileHost::generated_bytes(0, size, 22));
        EXPECT_EQ(names_in(folder_), (std::set<std::string>{"clip.mov.part", "clip (2).mov"}));
      } else {
        cancel(job.id);
        EXPECT_EQ(names_in(folder_), std::set<std::string>{"clip.mov.part"});
      }
      EXPECT_TRUE(read_file(part) == appended);
    }
  }
}

// Two profiles download one clip into one folder of a card. Profile A is killed in the middle; the
// user removes everything it left there (the hidden claim too); profile B then downloads under the
// free name. B's partial file begins with the very bytes A recorded, and is still B's: A's Cancel
// keeps it, A's Resume saves under the next name and leaves it as it is, also after the card was
// put back (new inode numbers), and B completes under its name.
TEST_F(OwnFileTest, ASecondProfilesFileWithTheSameBytesIsNeverTheFirstsOwn) {
  QUILLFERN_SKIP_WITHOUT_DRIVES();
  manager_->lock()->downloader_options.sync_bytes = 200000;
  // Neither a whole number of clusters: FAT32's FUSE driver here misplaces a write at such an end.
  const std::uint64_t size = 1 << 20, a_held = 300000, b_held = 500000;
  struct Case {
    Drive kind;
    bool put_back;
  };
  for (const Case& c : {Case{Drive::Own, false}, Case{Drive::Exfat, false}, Case{Drive::Exfat, true},
                        Case{Drive::Fat32, false}}) {
    for (bool resume : {true, false}) {
      SCOPED_TRACE(std::string(drive_name(c.kind)) + (c.put_back ? ", put back" : "") + (resume ? ", resume" : ", cancel"));
      use(c.kind);
      const auto id = medium("b");
      const auto media = add_media(id, size, 23);
      cloud_.files().script(media, {fake::FileFault::stall_after(a_held), fake::FileFault::stall_after(b_held)});
      const auto a = queue_one(id, "clip.mov");
      const auto part = part_path(a.destination_path);
      start_downloads();
      ASSERT_TRUE(wait_for_size(part, a_held));
      ASSERT_TRUE(recorded(a.id, 200000));
      const auto left = *row(a.id);
      ASSERT_LT(left.part->size, a_held);
      pause(a.id);
      killed_with(left);
      for (const auto& name : names_in(folder_)) fs::remove(folder_ / name);

      Profile b(home_.path() / ("b-" + id), settings_);
      std::string b_id;
      {
        Profile::Active in_b(b);
        auto queued = b.manager->lock()->queue_downloads({{id, "clip.mov"}}, "proj-1", folder_, "original");
        ASSERT_EQ(queued.size(), 1u);
        b_id = queued.front().id;
        ASSERT_EQ(queued.front().destination_path, a.destination_path);
        b.manager->lock()->process_download_queue();
        ASSERT_TRUE(wait_for_size(part, b_held));
        ASSERT_TRUE(b.manager->lock()->pause_download(b_id).ok());
        ASSERT_TRUE(b.sink->wait_status(b_id, "paused"));
        b.wait_idle();
      }
      if (c.put_back) {
        ASSERT_TRUE(drive_->eject());
        ASSERT_TRUE(drive_->insert());
      }
      const std::string bs = read_file(part);
      ASSERT_EQ(bs.size(), b_held);

      if (resume) {
        complete(a.id, false);
        EXPECT_EQ(row(a.id)->destination_path, folder_ / "clip (2).mov");
        EXPECT_TRUE(read_file(folder_ / "clip (2).mov") == fake::FileHost::generated_bytes(0, size, 23));
      } else {
        cancel(a.id);
      }
      EXPECT_TRUE(read_file(part) == bs) << "profile A touched profile B's partial file";

      Profile::Active in_b(b);
      ASSERT_TRUE(b.manager->lock()->resume_download(b_id).ok());
      ASSERT_TRUE(b.sink->wait_status(b_id, "completed")) << b.row(b_id)->error_message.value_or("");
      b.wait_idle();
      EXPECT_EQ(b.row(b_id)->destination_path, folder_ / "clip.mov");
      EXPECT_TRUE(read_file(folder_ / "clip.mov") == fake::FileHost::generated_bytes(0, size, 23));
    }
  }
}

}  // namespace
}  // namespace quillfern::test
