// One partial file, one owner: a download never removes, continues or moves a partial file that
// another download (or anything else) wrote or replaced, continues its own only while the server
// has the same file, and after the program ends in the middle of a body it can go on from the
// bytes it left. Through the manager, against the fake cloud and local servers that hold a body
// in the middle while the test acts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "download/downloader.h"
#include "download_fixture.h"
#include "http/local_servers.h"

namespace quillfern::test {
namespace {

std::size_t count_status(const std::vector<SentEvent>& es, const std::string& id, const std::string& status) {
  std::size_t n = 0;
  for (const auto& e : es)
    if (e.name == "download:status" && e.payload["id"] == id && e.payload["status"] == status) ++n;
  return n;
}

class OwnershipTest : public DownloadFixture {
 protected:
  // Waits until the ended task of this job has given up its place (its queue check was sent).
  void wait_until_place_freed(const std::string& id) {
    ASSERT_TRUE(sink_->wait([&](const std::vector<SentEvent>& es) {
      bool ended = false;
      for (const auto& e : es) {
        if (e.name == "download:status" && e.payload["id"] == id && e.payload["status"] == "failed") ended = true;
        if (ended && e.name == "download:check-queue") return true;
      }
      return false;
    }));
  }
};

// A second download of one medium under one name is a new file (queued as "twin (2).mov"): it
// never shares, removes or waits for the running download's partial file.
TEST_F(OwnershipTest, ATwinIsANewFileAndNeverTouchesTheRunningDownloadsFile) {
  const auto name = add_media("t", 200000);
  cloud_.files().script(name, {fake::FileFault::stall_after(50000), fake::FileFault::stall_after(50000)});
  const auto running = queue_one("t", "twin.mov");
  start_downloads();
  const auto part = part_path(running.destination_path);
  ASSERT_TRUE(wait_for_size(part, 50000));

  const auto twin = queue_one("t", "twin.mov");
  EXPECT_EQ(twin.destination_path, folder_ / "twin (2).mov");
  start_downloads();
  ASSERT_TRUE(wait_for_size(part_path(twin.destination_path), 50000));
  // Cancelling the twin takes only its own file.
  ASSERT_TRUE(manager_->lock()->cancel_download(twin.id).ok());
  EXPECT_EQ(file_size_or(part, 0), 50000u);

  cloud_.files().release_stalls();
  ASSERT_TRUE(sink_->wait_status(running.id, "completed")) << row(running.id)->error_message.value_or("");
  EXPECT_EQ(read_file(running.destination_path), fake::FileHost::generated_bytes(0, 200000, 3));
}

// Two media queued under one name into one folder are two files: the second is queued as
// "same (2).mov" with a partial file of its own, so the first resumes its own bytes unharmed.
TEST_F(OwnershipTest, TwoMediaWithOneNameNeverSplice) {
  const auto a_name = add_media("a", 300000, 3);
  const auto b_name = add_media("b", 300000, 7);
  cloud_.files().script(a_name, {fake::FileFault::stall_after(100000)});
  cloud_.files().script(b_name, {fake::FileFault::stall_after(180000)});
  const auto a = queue_one("a", "same.mov");
  start_downloads();
  const auto part = part_path(a.destination_path);
  ASSERT_TRUE(wait_for_size(part, 100000));
  ASSERT_TRUE(manager_->lock()->pause_download(a.id).ok());
  ASSERT_TRUE(sink_->wait_status(a.id, "paused"));
  wait_idle();
  ASSERT_EQ(row(a.id)->bytes_downloaded, 100000u);

  const auto b = queue_one("b", "same.mov");
  EXPECT_EQ(b.destination_path, folder_ / "same (2).mov");
  start_downloads();
  ASSERT_TRUE(wait_for_size(part_path(b.destination_path), 180000));
  EXPECT_EQ(file_size_or(part, 0), 100000u);
  ASSERT_TRUE(manager_->lock()->pause_download(b.id).ok());
  ASSERT_TRUE(sink_->wait_status(b.id, "paused"));
  wait_idle();

  ASSERT_TRUE(manager_->lock()->resume_download(a.id).ok());
  ASSERT_TRUE(sink_->wait_status(a.id, "completed")) << row(a.id)->error_message.value_or("");
  wait_idle();
  EXPECT_TRUE(read_file(a.destination_path) == fake::FileHost::generated_bytes(0, 300000, 3))
      << "the completed file is not medium a";
  const auto requests = cloud_.files().journal(a_name);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=100000-");
}

TEST_F(OwnershipTest, AResumeAfterTheServersFileChangedStartsAgain) {
  const auto name = add_media("v", 200000, 3);
  cloud_.files().script(name, {fake::FileFault::stall_after(60000)});
  const auto job = queue_one("v", "v.mov");
  start_downloads();
  ASSERT_TRUE(wait_for_size(part_path(job.destination_path), 60000));
  ASSERT_TRUE(manager_->lock()->pause_download(job.id).ok());
  ASSERT_TRUE(sink_->wait_status(job.id, "paused"));
  wait_idle();
  cloud_.files().publish_generated(name, 200000, 11);  // same size, new content
  ASSERT_TRUE(manager_->lock()->resume_download(job.id).ok());
  ASSERT_TRUE(sink_->wait_status(job.id, "completed"));
  wait_idle();
  EXPECT_TRUE(read_file(job.destination_path) == fake::FileHost::generated_bytes(0, 200000, 11))
      << "old and new bytes were spliced";
}

TEST_F(OwnershipTest, APartialFileSwappedForALinkIsNeverCompleted) {
  const auto victim = home_ / "victim.txt";
  write_file(victim, "precious");
  const auto name = add_media("s", 100000);
  cloud_.files().script(name, {fake::FileFault::stall_after(30000)});
  const auto job = queue_one("s", "s.mov");
  start_downloads();
  const auto part = part_path(job.destination_path);
  ASSERT_TRUE(wait_for_size(part, 30000));
  ASSERT_EQ(::unlink(part.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), part.c_str()), 0);
  cloud_.files().release_stalls();
  ASSERT_TRUE(sink_->wait([&](const auto& es) {
    return count_status(es, job.id, "failed") + count_status(es, job.id, "completed") > 0;
  }));
  wait_idle();
  EXPECT_EQ(row(job.id)->status, DownloadStatus::Failed);
  EXPECT_EQ(row(job.id)->error_message,
            "Failed to finalize download: " + part.string() + " is no longer the file that was written");
  EXPECT_FALSE(std::filesystem::is_symlink(job.destination_path));
  EXPECT_FALSE(std::filesystem::exists(job.destination_path));
  EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(OwnershipTest, APartialAnswerToAWholeFileRequestFailsTheDownload) {
  HttpServer storage;
  storage.server.Get("/half", [](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_header("Content-Range", "bytes 0-499/1000");
    res.set_content(std::string(500, 'h'), "application/octet-stream");
  });
  storage.start();
  cloud_.script("GET /api/project/{project}/media/{media}/download-url",
                fake::Fault::answer(200, nlohmann::json{{"url", storage.url("/half")},
                                                        {"filename", "half.mov"},
                                                        {"type", "original"},
                                                        {"has_proxy", false}}
                                             .dump()));
  const auto job = queue_one("media-1", "half.mov");
  start_downloads();
  ASSERT_TRUE(sink_->wait([&](const auto& es) {
    return count_status(es, job.id, "failed") + count_status(es, job.id, "completed") > 0;
  }));
  wait_idle();
  EXPECT_EQ(row(job.id)->status, DownloadStatus::Failed);
  EXPECT_EQ(row(job.id)->error_message,
            "Server answered a request for the whole file with a part of it: bytes 0-499/1000");
  EXPECT_FALSE(std::filesystem::exists(job.destination_path));
}

// A FIFO made at the partial name after the queueing is a name taken: the download never opens
// it (so it cannot block there) and completes under the next free name.
TEST_F(OwnershipTest, AFifoAtThePartialNameIsNeverOpenedAndTheDownloadTakesTheNextName) {
  const auto job = queue_one("media-1", "clip.mov");
  const auto part = part_path(job.destination_path);
  ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
  start_downloads();
  const bool ended = sink_->wait_status(job.id, "completed");
  if (!ended) {
    // A task blocked in open: a reader lets it go so that the test can end.
    const int fd = ::open(part.c_str(), O_RDONLY | O_NONBLOCK);
    wait_idle();
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(ended) << "the download blocked on the FIFO or failed: " << row(job.id)->error_message.value_or("");
  wait_idle();
  EXPECT_EQ(row(job.id)->destination_path, folder_ / "clip (2).mov");
  EXPECT_EQ(file_size_or(folder_ / "clip (2).mov", 0), 65536u);  // the fake's media-1
  struct stat st {};
  EXPECT_TRUE(::lstat(part.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  EXPECT_EQ(active_count(), 0u);
}

TEST_F(OwnershipTest, NamesOfTheServiceSaveUnderTheirOwnNameOrWithoutLeadingDots) {
  const std::string long_name = std::string(249, 'L') + ".mov";  // 253 bytes
  cloud_.state().add_media(fake::FakeMedia{"long", "proj-1", long_name, std::nullopt, "a long name's bytes", {}});
  cloud_.state().add_media(fake::FakeMedia{"dot", "proj-1", ".bashrc", std::nullopt, "a share's bytes", {}});
  cloud_.state().add_share(fake::FakeShare{"share-dots", {"long", "dot"}, std::nullopt});
  auto jobs = manager_->lock()->queue_shared_downloads({{long_name}, {".bashrc"}}, "share-dots", folder_, "original");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].destination_path, folder_ / long_name);
  EXPECT_EQ(jobs[1].destination_path, folder_ / "_bashrc");
  EXPECT_EQ(jobs[1].filename, ".bashrc");  // asked for under the service's own name
  write_file(home_ / ".bashrc", "the user's own");
  start_downloads();
  for (const auto& job : jobs) ASSERT_TRUE(sink_->wait_status(job.id, "completed")) << row(job.id)->error_message.value_or("");
  wait_idle();
  EXPECT_EQ(read_file(folder_ / long_name), "a long name's bytes");
  EXPECT_EQ(read_file(folder_ / "_bashrc"), "a share's bytes");
  EXPECT_EQ(read_file(home_ / ".bashrc"), "the user's own");
  EXPECT_FALSE(std::filesystem::exists(folder_ / ".bashrc"));
  const auto asked = cloud_.journal("GET /api/media/shared/download-url");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const auto& a) { return a.query.find("filename=.bashrc&") != std::string::npos; }),
            1);
}

// The program ends in the middle of a body. The store and the partial file are taken as that end
// leaves them (a copy of the store's files); the next start stores the download paused at the
// length the store counted as synced, with its total and fraction, and Resume continues from
// there.
TEST_F(OwnershipTest, ADownloadCutShortByTheEndOfTheProgramResumesFromItsFile) {
  const auto name = add_media("crash", 300000);
  cloud_.files().script(name, {fake::FileFault::stall_after(120000)});
  manager_->lock()->downloader_options.sync_bytes = 16384;
  const auto job = queue_one("crash", "crash.mov");
  start_downloads();
  const auto part = part_path(job.destination_path);
  ASSERT_TRUE(wait_for_size(part, 120000));
  // The syncs go beside the body: the first one's length reaches the store a little later.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    const auto now = row(job.id);
    if (now && now->part && now->part->size > 0) break;
    std::this_thread::sleep_for(5ms);  // polling a condition with a deadline, not a timing guess
  }
  const auto left = home_ / "left";
  std::filesystem::create_directories(left);
  for (const char* f : {"quillfern.db", "quillfern.db-wal"})
    if (std::filesystem::exists(home_ / f)) std::filesystem::copy_file(home_ / f, left / f);
  // The ended program's task goes; its own end is written only to the store it leaves behind.
  ASSERT_TRUE(manager_->lock()->pause_download(job.id).ok());
  ASSERT_TRUE(sink_->wait_status(job.id, "paused"));
  wait_idle();
  ASSERT_EQ(file_size_or(part, 0), 120000u);

  auto reopened = Database::open_at(left / "quillfern.db");
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  auto db = std::make_shared<Locked<Database>>(std::move(reopened).value());
  const auto left_row = *db->lock()->get_download_job(job.id);
  ASSERT_EQ(left_row->status, DownloadStatus::Downloading);
  ASSERT_TRUE(left_row->part.has_value());
  const std::uint64_t stored = left_row->part->size;
  ASSERT_GT(stored, 0u);
  ASSERT_LE(stored, 120000u);
  recover_crashed_jobs(db);
  const auto recovered = *db->lock()->get_download_job(job.id);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->status, DownloadStatus::Paused);
  EXPECT_EQ(recovered->bytes_downloaded, stored);
  EXPECT_EQ(recovered->total_bytes, 300000u);
  EXPECT_DOUBLE_EQ(recovered->progress, static_cast<double>(stored) / 300000.0);

  auto sink = std::make_shared<RecordingSink>();
  auto manager = std::make_shared<Locked<DownloadManager>>(sink, db, settings_);
  ASSERT_TRUE(manager->lock()->resume_download(job.id).ok());
  ASSERT_TRUE(sink->wait_status(job.id, "completed"));
  sink->wait([](const auto& es) { return !es.empty() && es.back().name == "download:check-queue"; });
  EXPECT_EQ(read_file(job.destination_path), fake::FileHost::generated_bytes(0, 300000, 3));
  const auto requests = cloud_.files().journal(name);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(stored) + "-");
}

// The check of the bytes a resume keeps runs in the download's own task and tells the page how
// far it got ("download:progress" with checked_bytes and check_total_bytes). A pause during it
// ends it at once with the count and the file as they were, asking the server nothing; a cancel
// ends it too, and the file goes once it is proven the download's.
TEST_F(OwnershipTest, TheCheckOfTheKeptBytesShowsItselfAndYieldsToPauseAndCancel) {
  enum class Act { None, Pause, Cancel };
  const std::uint64_t size = 8 << 20, kept = 4 << 20;
  int i = 0;
  for (Act act : {Act::None, Act::Pause, Act::Cancel}) {
    SCOPED_TRACE(act == Act::None ? "checked to its end" : act == Act::Pause ? "paused" : "cancelled");
    const std::string id = "k" + std::to_string(i++);
    const auto name = add_media(id, size, 21);
    cloud_.files().script(name, {fake::FileFault::stall_after(kept)});
    const auto job = queue_one(id, id + ".mov");
    const auto part = part_path(job.destination_path);
    start_downloads();
    ASSERT_TRUE(wait_for_size(part, kept));
    ASSERT_TRUE(manager_->lock()->pause_download(job.id).ok());
    ASSERT_TRUE(sink_->wait_status(job.id, "paused"));
    wait_idle();
    const auto left = row(job.id);
    ASSERT_EQ(left->bytes_downloaded, kept);

    sink_->clear();
    std::vector<nlohmann::json> checks;
    std::mutex m;
    // The page's answer to the first sign of the check; the check waits for it (this runs on the
    // task's thread).
    sink_->set_hook([&](const std::string& event) {
      if (event != "download:progress") return;
      const auto last = sink_->events("download:progress").back().payload;
      if (!last.contains("checked_bytes")) return;
      bool first = false;
      {
        std::lock_guard lock(m);
        first = checks.empty();
        checks.push_back(last);
      }
      if (first && act == Act::Pause) {
        ASSERT_TRUE(manager_->lock()->pause_download(job.id).ok());
      }
      if (first && act == Act::Cancel) {
        ASSERT_TRUE(manager_->lock()->cancel_download(job.id).ok());
      }
    });
    LineWatch removed("of cancelled download " + job.id);
    ASSERT_TRUE(manager_->lock()->resume_download(job.id).ok());
    ASSERT_TRUE(sink_->wait([&](const std::vector<SentEvent>& es) {
      return count_status(es, job.id, "paused") + count_status(es, job.id, "completed") > 0;
    }));
    wait_idle();
    sink_->set_hook(nullptr);
    std::lock_guard lock(m);
    ASSERT_FALSE(checks.empty()) << "the check never showed itself";
    EXPECT_EQ(checks.front(), nlohmann::json::parse(R"({"id":")" + job.id + R"(","progress":0.5,"bytes_downloaded":)" +
                                                    std::to_string(kept) + R"(,"total_bytes":)" + std::to_string(size) +
                                                    R"(,"status":"downloading","checked_bytes":0,"check_total_bytes":)" +
                                                    std::to_string(kept) + "}"));
    const auto requests = cloud_.files().journal(name);
    if (act == Act::None) {
      EXPECT_EQ(checks.back()["checked_bytes"], kept);
      EXPECT_EQ(count_status(sink_->events(), job.id, "completed"), 1u);
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kept) + "-");
      EXPECT_TRUE(read_file(job.destination_path) == fake::FileHost::generated_bytes(0, size, 21));
      continue;
    }
    // Stopped at the first sign: nothing more was read, and nothing asked of the server.
    EXPECT_EQ(checks.size(), 1u);
    EXPECT_EQ(requests.size(), 1u);
    if (act == Act::Pause) {
      const auto paused = row(job.id);
      EXPECT_EQ(paused->status, DownloadStatus::Paused);
      EXPECT_EQ(paused->bytes_downloaded, kept);
      EXPECT_EQ(part_record_text(*paused->part), part_record_text(*left->part));
      EXPECT_TRUE(read_file(part) == fake::FileHost::generated_bytes(0, kept, 21));
    } else {
      EXPECT_FALSE(row(job.id).has_value());
      EXPECT_TRUE(removed.wait());
      EXPECT_FALSE(std::filesystem::exists(part));
    }
  }
}

}  // namespace
}  // namespace quillfern::test
