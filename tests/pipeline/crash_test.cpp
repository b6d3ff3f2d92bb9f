// The agent killed in the middle of a job (SIGKILL: nothing is cleaned up), then started again:
// the job must resume and finish, and an interrupted upload must go on with the parts the
// service is missing instead of sending finished parts again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "pipeline_fixture.h"
#include "support/removable_media.h"
#include "upload/upload_fixture.h"

extern char** environ;

namespace quillfern {
namespace {

class Crash : public test::PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    ASSERT_TRUE(db_->lock()->save_settings(*settings_->lock()).ok());
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    PipelineFixture::TearDown();
  }

  void launch() {
    const std::string helper = QUILLFERN_PIPELINE_HELPER;
    const std::string store = (home() / "quillfern.db").string();
    char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(store.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, helper.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  void kill_helper() {
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  // Waits for the helper to end by itself (generous deadline) and gives its exit code.
  int wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // Starts the upload of the file, holds its part 2 and kills the agent once part 1 is stored.
  std::string killed_after_part_one(const QueueJob& job) {
    uploads().parts().script_part(2, {fake::PartFault::delayed(std::chrono::seconds(120))});
    launch();
    std::string first_id;
    EXPECT_TRUE(eventually([&] {
      auto all = uploads().uploads();
      if (all.empty()) return false;
      first_id = all[0].upload_id;
      return all[0].reported.size() == 1 && uploads().parts().attempts(first_id, 2) >= 1;
    }));
    EXPECT_TRUE(eventually([&] {
      const QueueJob row = stored(job.id);
      return row.upload_progress && row.upload_progress->completed_parts.size() == 1;
    }));
    kill_helper();
    uploads().parts().script_part(2, {});
    return first_id;
  }
  // Starts the agent again and waits for it to end: the job is complete through a new upload
  // whose object is the file as it is now, with one media record.
  void restarted_uploads_anew(const QueueJob& job, const std::string& first_id, const std::string& now) {
    launch();
    ASSERT_EQ(wait_exit(), 0);
    const QueueJob done = stored(job.id);
    ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
    ASSERT_TRUE(done.upload_id);
    EXPECT_NE(*done.upload_id, first_id);
    EXPECT_TRUE(uploads().object_bytes(*done.upload_id) == now) << "the object joins parts of two files";
    EXPECT_EQ(uploads().media_records().size(), 1u);
  }
  // Puts an ffmpeg in front of the real one on the search path: the shell lines `before` run
  // first, then the real ffmpeg with the same arguments.
  void ffmpeg_in_front(const std::string& before) {
    const auto tools = home() / "tools";
    std::filesystem::create_directories(tools);
    test::write_file(tools / "ffmpeg", "#!/bin/sh\n" + before + "exec /usr/bin/ffmpeg \"$@\"\n");
    ::chmod((tools / "ffmpeg").c_str(), 0755);
    path_first_.emplace(tools);
  }
  // Polls a condition that another process makes true, with a generous deadline.
  static bool eventually(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  pid_t pid_ = -1;
  std::optional<test::PathFirst> path_first_;
};

TEST_F(Crash, KilledWhileEncodingEncodesAgainAndFinishes) {
  // An ffmpeg in front of the real one that holds every encode until the gate file exists, so
  // the first run is certainly killed while it encodes.
  const auto gate = home() / "gate";
  const auto started = home() / "encode-started";
  ffmpeg_in_front("if [ ! -e '" + gate.string() + "' ]; then\n"
                  "  : > '" + started.string() + "'\n"
                  "  while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\n"
                  "fi\n");

  QueueJob job = stored_job(clip());
  launch();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
  EXPECT_EQ(stored(job.id).status, JobStatus::Encoding);
  kill_helper();

  test::write_file(gate, "");
  launch();
  ASSERT_EQ(wait_exit(), 0);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  ASSERT_TRUE(done.proxy_path && done.upload_id);
  EXPECT_EQ(uploads().object_bytes(*done.upload_id), test::read_file(*done.proxy_path));
  EXPECT_EQ(cloud_.journal("POST /api/project/media/start-upload").size(), 1u);
}

TEST_F(Crash, ClipKilledWhileItsProxyUploadsIsNotEncodedAgain) {
  // An ffmpeg in front of the real one that notes every proxy encode.
  const auto encodes = home() / "encodes";
  ffmpeg_in_front("case \"$*\" in *_proxy.mp4*) echo encode >> '" + encodes.string() + "' ;; esac\n");
  set_chunk_size(16 * 1024);
  // The first attempt at part 2 is held, so the first run is killed while the proxy uploads.
  uploads().parts().script_part(2, {fake::PartFault::delayed(std::chrono::seconds(120))});

  QueueJob job = stored_job(clip());
  launch();
  ASSERT_TRUE(eventually([&] {
    auto all = uploads().uploads();
    return !all.empty() && uploads().parts().attempts(all[0].upload_id, 2) >= 1;
  }));
  EXPECT_EQ(stored(job.id).status, JobStatus::Uploading);
  kill_helper();
  // The resume may start a new upload (its parts are larger); none of its parts is held.
  uploads().parts().script_part(2, {});

  launch();
  ASSERT_EQ(wait_exit(), 0);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  ASSERT_TRUE(done.proxy_path && done.upload_id);
  EXPECT_EQ(uploads().object_bytes(*done.upload_id), test::read_file(*done.proxy_path));
  EXPECT_EQ(test::read_file(encodes), "encode\n") << "the proxy was made again after the restart";
}

TEST_F(Crash, KilledWhileUploadingResumesWithoutSendingFinishedPartsAgain) {
  set_chunk_size(10 * 1024 * 1024);
  const auto source = media_dir() / "take.mov";
  test::write_file(source, test::pattern_bytes(35 * 1024 * 1024));
  QueueJob job = stored_job(source, ProcessingMode::DirectUpload);
  // The first attempt at part 3 is held, so the first run is killed with parts 1 and 2 done.
  uploads().parts().script_part(3, {fake::PartFault::delayed(std::chrono::seconds(120))});

  launch();
  std::string upload_id;
  ASSERT_TRUE(eventually([&] {
    auto all = uploads().uploads();
    if (all.empty()) return false;
    upload_id = all[0].upload_id;
    return all[0].reported.size() == 2 && uploads().parts().attempts(upload_id, 3) >= 1;
  }));
  // The session and both finished parts reach the store while the upload runs: part 2's state
  // is written while part 3 is sent, so it may land a moment after part 3's first bytes.
  ASSERT_TRUE(eventually([&] {
    const QueueJob now = stored(job.id);
    return now.upload_progress && now.upload_progress->completed_parts.size() == 2;
  })) << "part 2's state never reached the store while part 3 was held";
  const QueueJob running = stored(job.id);
  EXPECT_EQ(running.status, JobStatus::Uploading);
  EXPECT_EQ(running.upload_id, upload_id);
  ASSERT_TRUE(running.upload_progress);
  EXPECT_EQ(running.upload_progress->completed_parts, (std::vector<std::uint64_t>{1, 2}));
  kill_helper();
  const std::size_t before_restart = uploads().parts().journal().size();

  launch();
  ASSERT_EQ(wait_exit(), 0);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  EXPECT_EQ(done.upload_id, upload_id);
  EXPECT_EQ(uploads().object_bytes(upload_id), test::read_file(source));
  const auto puts = uploads().parts().journal();
  // The attempt at part 3 that the kill cut off is journaled when the store gives up on it,
  // which may be after the restart; it got no answer. Every answered PUT after the restart is a
  // part the service was missing.
  std::vector<std::uint64_t> sent_after;
  for (std::size_t i = before_restart; i < puts.size(); ++i)
    if (puts[i].upload_id == upload_id && puts[i].status != 0) sent_after.push_back(puts[i].part);
  EXPECT_EQ(sent_after, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(cloud_.journal("POST /api/project/media/start-upload").size(), 1u);
  EXPECT_EQ(cloud_.journal("POST /api/project/media/get-resume-urls").size(), 1u);
}

TEST_F(Crash, FileRewrittenWhileTheAgentWasDownIsUploadedAnewNotJoined) {
  set_chunk_size(10 * 1024 * 1024);
  const auto source = media_dir() / "take.mov";
  test::write_file(source, test::pattern_bytes(25 * 1024 * 1024, 13));
  QueueJob job = stored_job(source, ProcessingMode::DirectUpload);
  const std::string first_id = killed_after_part_one(job);
  ASSERT_FALSE(HasFailure());
  // Rewritten in place at the same size while the agent is down, its modification time kept.
  const auto mtime = std::filesystem::last_write_time(source);
  const std::string rewritten = test::pattern_bytes(25 * 1024 * 1024, 17);
  test::write_file(source, rewritten);
  std::filesystem::last_write_time(source, mtime);

  restarted_uploads_anew(job, first_id, rewritten);
  EXPECT_EQ(cloud_.journal("POST /api/project/media/start-upload").size(), 2u);
}

TEST_F(Crash, KilledAfterTheServiceCompletedTheUploadCreatesOnlyTheMediaRecord) {
  set_chunk_size(1024 * 1024);
  const auto source = media_dir() / "take.mov";
  test::write_file(source, test::pattern_bytes(3 * 1024 * 1024 + 99));
  QueueJob job = stored_job(source, ProcessingMode::DirectUpload);
  // The media record's request is held (and then refused, so no record is made), so the first
  // run is killed after the service accepted complete-upload and before the job was complete.
  const std::string media_route = "POST /api/project/{project}/media";
  fake::Fault held = fake::Fault::answer(503, R"({"message":"unavailable"})");
  held.delay = std::chrono::seconds(3);
  cloud_.script(media_route, held);

  launch();
  ASSERT_TRUE(eventually([&] { return cloud_.in_flight(media_route) >= 1; }));
  EXPECT_EQ(stored(job.id).status, JobStatus::Uploading);
  kill_helper();
  const std::size_t puts = uploads().parts().journal().size();

  launch();
  ASSERT_EQ(wait_exit(), 0);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  ASSERT_TRUE(done.upload_id && done.media_id);
  EXPECT_EQ(uploads().object_bytes(*done.upload_id), test::read_file(source));
  EXPECT_EQ(uploads().parts().journal().size(), puts) << "a part was sent again";
  EXPECT_EQ(cloud_.journal("POST /api/project/media/start-upload").size(), 1u);
  EXPECT_EQ(cloud_.journal("POST /api/project/media/complete-upload").size(), 1u);
  EXPECT_TRUE(cloud_.journal("POST /api/project/media/get-resume-urls").empty());
  const auto media = uploads().media_records();
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].id, *done.media_id);
}

// A direct upload from a card, killed with part 1 reported; while the agent is down the card
// comes back as cards do, and the agent is started again. Put back through another reader (the
// drive ejected and inserted again: another device number, and on exFAT other inode numbers),
// the file is the same: the upload goes on and sends only what the service lacks. Rewritten in
// place with its modification time put back (which exFAT and FAT32 cannot tell by a change
// time), it is another file: a new upload sends it whole, never old parts joined to new ones.
class CrashOnDrive : public Crash, public ::testing::WithParamInterface<test::Drive> {
 protected:
  void SetUp() override {
    Crash::SetUp();
    QUILLFERN_SKIP_WITHOUT_DRIVES();
    auto made = test::RemovableDrive::make(GetParam(), home() / "drive");
    ASSERT_TRUE(made) << made.error();
    drive_ = std::move(made).value();
  }
  void TearDown() override {
    // The helper program first (it may hold files on the drive), then the drive, then the home
    // folder that holds the drive's image.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    drive_.reset();
    Crash::TearDown();
  }


  // Writes the file and syncs it, so that the drive holds it before the agent reads it.
  static void write_synced(const std::filesystem::path& path, const std::string& bytes) {
    test::write_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
  }

  std::unique_ptr<test::RemovableDrive> drive_;
};

class PutBackOnDrive : public CrashOnDrive {};

TEST_P(PutBackOnDrive, CardPutBackThroughAnotherReaderResumesTheUpload) {
  set_chunk_size(10 * 1024 * 1024);
  const auto folder = drive_->root() / "DCIM";
  std::filesystem::create_directory(folder);
  const auto source = folder / "C0001.MP4";
  const std::string bytes = test::pattern_bytes(25 * 1024 * 1024, 23);
  write_synced(source, bytes);
  QueueJob job = stored_job(source, ProcessingMode::DirectUpload);
  const std::string first_id = killed_after_part_one(job);
  const auto before = stored(job.id).upload_progress->source_file;
  const std::size_t puts_before = uploads().parts().journal().size();

  ASSERT_TRUE(drive_->eject());
  {
    // The computer's time zone moved while the card was out: FAT keeps local times, so its
    // driver shows them 5 hours apart. A FUSE drive may come back with a device number that is
    // free again, so this is what certainly changes there.
    test::ScopedEnv zone("TZ", "EST5");
    ASSERT_TRUE(drive_->insert());
  }
  // Another folder looked at first, as a file browser does: exFAT's driver numbers files in the
  // order they are looked up.
  std::filesystem::create_directory(drive_->root() / "AVCHD");
  (void)std::filesystem::exists(drive_->root() / "AVCHD" / "x");
  struct stat st {};
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  ASSERT_TRUE(before);
  const FileIdentity now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::uint64_t>(st.st_size),
                         std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                         std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
  EXPECT_NE(now, *before) << "the file came back with the identity it had: device " << now.device << ", inode "
                          << now.inode;

  launch();
  ASSERT_EQ(wait_exit(), 0);
  const QueueJob done = stored(job.id);
  ASSERT_EQ(done.status, JobStatus::Complete) << done.error_message.value_or("");
  EXPECT_EQ(done.upload_id, first_id);
  ASSERT_TRUE(test::read_file(source) == bytes) << "the drive did not keep the bytes written to it";
  EXPECT_TRUE(uploads().object_bytes(first_id) == bytes);
  std::vector<std::uint64_t> sent_after;
  const auto puts = uploads().parts().journal();
  for (std::size_t i = puts_before; i < puts.size(); ++i)
    if (puts[i].upload_id == first_id && puts[i].status != 0) sent_after.push_back(puts[i].part);
  EXPECT_EQ(sent_after, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(cloud_.journal("POST /api/project/media/start-upload").size(), 1u);
}

TEST_P(CrashOnDrive, FileRewrittenInPlaceWithItsTimePutBackIsUploadedWhole) {
  set_chunk_size(10 * 1024 * 1024);
  const auto source = drive_->root() / "C0002.MP4";
  write_synced(source, test::pattern_bytes(25 * 1024 * 1024, 29));
  QueueJob job = stored_job(source, ProcessingMode::DirectUpload);
  const std::string first_id = killed_after_part_one(job);

  // Rewritten in place at the same size, its modification time put back.
  const auto mtime = std::filesystem::last_write_time(source);
  const std::string rewritten = test::pattern_bytes(25 * 1024 * 1024, 31);
  {
    std::ofstream out(source, std::ios::binary | std::ios::in | std::ios::out);
    out.write(rewritten.data(), static_cast<std::streamsize>(rewritten.size()));
  }
  std::filesystem::last_write_time(source, mtime);

  restarted_uploads_anew(job, first_id, rewritten);
}

INSTANTIATE_TEST_SUITE_P(Drives, CrashOnDrive, ::testing::ValuesIn(test::removable_drives()),
                         [](const auto& info) { return std::string(test::drive_name(info.param)); });
// Not FAT32: its driver here does not always keep a file's bytes across an unmount (the file read
// after the drive is back differs from what was written and synced), so a put-back there would
// test the drive rather than the resume.
INSTANTIATE_TEST_SUITE_P(Drives, PutBackOnDrive, ::testing::Values(test::Drive::Exfat, test::Drive::Ntfs, test::Drive::Xfs),
                         [](const auto& info) { return std::string(test::drive_name(info.param)); });

}  // namespace
}  // namespace quillfern
