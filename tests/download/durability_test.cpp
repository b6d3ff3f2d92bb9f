// What a power cut leaves of a download: only bytes the download synced. A model disk stands
// behind the downloader's sync calls and keeps, per file, the length it had at its last sync
// and, per folder, the names it held at its last sync; the cut then takes away everything else
// from the real files, and the next start must not build on what is gone.
#include <gtest/gtest.h>
#include <fmt/core.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "api/api_client.h"
#include "download/downloader.h"
#include "download_fixture.h"

namespace quillfern::test {
namespace {

// Names of a folder with the inode each stands for.
std::map<std::string, std::uint64_t> names_in(int dir_fd) {
  std::map<std::string, std::uint64_t> out;
  const int fd = ::dup(dir_fd);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return out;
  }
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out[name] = e->d_ino;
  }
  ::closedir(dir);
  return out;
}

// What would still be there after a power cut: a file's bytes up to its last sync, a folder's
// names as its last sync saw them (the names it had before the test are durable).
class ModelDisk {
 public:
  explicit ModelDisk(const std::filesystem::path& folder) : folder_(folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    names_ = names_in(fd);
    ::close(fd);
  }

  std::function<int(int)> hook() {
    return [this](int fd) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return -1;
      std::lock_guard lock(mutex_);
      if (S_ISDIR(st.st_mode)) names_ = names_in(fd);
      else synced_[st.st_ino] = static_cast<std::uint64_t>(st.st_size);
      ++syncs_;
      return ::fsync(fd);
    };
  }

  std::uint64_t synced_length(const std::filesystem::path& p) const {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    std::lock_guard lock(mutex_);
    auto it = synced_.find(st.st_ino);
    return it == synced_.end() ? 0 : it->second;
  }
  int syncs() const {
    std::lock_guard lock(mutex_);
    return syncs_;
  }

  // Two kinds of cut. Lose: names the folder's last sync did not see are gone, and a file keeps
  // only its synced bytes (what ext4 can leave of a fresh file). Zero: names and lengths stay,
  // but unsynced bytes read as zeros (a file system without ordered data, such as exFAT).
  enum class Cut { Lose, Zero };
  void power_cut(Cut cut) const {
    const bool zero_tail = cut == Cut::Zero;
    std::lock_guard lock(mutex_);
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      const auto p = entry.path();
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto name = names_.find(p.filename().string());
      if (!zero_tail && (name == names_.end() || name->second != st.st_ino)) {
        std::filesystem::remove(p);
        continue;
      }
      auto kept = synced_.find(st.st_ino);
      const std::uint64_t durable = kept == synced_.end() ? 0 : kept->second;
      const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
      if (durable >= size) continue;
      const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      if (zero_tail) {
        const std::string zeros(size - durable, '\0');
        ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(durable)),
                  static_cast<ssize_t>(zeros.size()));
      } else {
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(durable)), 0);
      }
      ::close(fd);
    }
  }

 private:
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> names_;
  std::map<std::uint64_t, std::uint64_t> synced_;  // inode -> length at its last sync
  int syncs_ = 0;
};

class DurabilityTest : public DownloadFixture {
 protected:
  Downloader make(DownloaderOptions options) {
    auto api = ApiClient::create(cloud_.base_url(), "");
    EXPECT_TRUE(api.ok());
    auto d = Downloader::create(*api, options);
    EXPECT_TRUE(d.ok());
    return std::move(d).value();
  }
  PauseSignal go_ = std::make_shared<Signal>(false);
};

// A download reported complete is on disk under its own name: its bytes synced before the move,
// the folder synced after it. Then a power cut takes nothing of it away.
TEST_F(DurabilityTest, ACompletedDownloadSurvivesAPowerCut) {
  const std::uint64_t size = 300000;
  const auto url = cloud_.files().publish_generated("done", size, 7);
  const auto dest = folder_ / "done.mov";
  ModelDisk disk(folder_);
  DownloaderOptions options;
  options.sync = disk.hook();
  RunInput state{"job-1", std::nullopt, nullptr};
  RunOutput state_out;
  auto outcome = make(options).download_file(url, dest, 0, 0, go_, nullptr, state, state_out);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_EQ(*outcome, DownloadOutcome::completed());

  disk.power_cut(ModelDisk::Cut::Lose);
  ASSERT_TRUE(std::filesystem::exists(dest)) << "the move onto the name was never synced";
  EXPECT_EQ(file_size_or(dest, 0), size) << "the bytes were never synced";
  EXPECT_TRUE(read_file(dest) == fake::FileHost::generated_bytes(0, size, 7));
  EXPECT_FALSE(std::filesystem::exists(part_path(dest)));
}

// Through the queue: when the row says completed, the file it names is durable.
TEST_F(DurabilityTest, TheRowSaysCompletedOnlyOfADurableFile) {
  add_media("kept", 200000, 4);
  ModelDisk disk(folder_);
  std::mutex m;
  std::optional<std::uint64_t> durable_at_completion;
  int syncs_at_completion = -1;
  manager_->lock()->downloader_options.sync = disk.hook();
  const auto job = queue_one("kept", "kept.mov");
  sink_->set_hook([&](const std::string& name) {
    if (name != "download:status") return;
    const auto events = sink_->events("download:status");
    if (events.empty() || events.back().payload["status"] != "completed") return;
    std::lock_guard lock(m);
    durable_at_completion = disk.synced_length(job.destination_path);
    syncs_at_completion = disk.syncs();
  });
  start_downloads();
  ASSERT_TRUE(sink_->wait_status(job.id, "completed"));
  wait_idle();
  ASSERT_EQ(row(job.id)->status, DownloadStatus::Completed);
  std::lock_guard lock(m);
  ASSERT_TRUE(durable_at_completion.has_value());
  EXPECT_EQ(*durable_at_completion, 200000u);
  EXPECT_GE(syncs_at_completion, 2) << "the file and then its folder";
  disk.power_cut(ModelDisk::Cut::Lose);
  EXPECT_EQ(read_file(job.destination_path), fake::FileHost::generated_bytes(0, 200000, 4));
}

// The program dies in the middle of a body and the power goes with it: the stored length counts
// only synced bytes. The next start reads only the row and the file's size, and leaves the file
// as it is; the resume proves the bytes up to the stored length and cuts whatever came after (a
// zero tail, or bytes another program appended), so it ends byte-exact.
TEST_F(DurabilityTest, AResumeKeepsThePartialFileOnlyUpToItsDurableLength) {
  const std::uint64_t size = 300000;
  const std::uint64_t cut_at = 150000;
  struct Case {
    std::string label;
    bool zero_tail;         // the power cut leaves zeros where unsynced bytes were
    std::string appended;   // bytes another program wrote behind the download's own
  };
  const std::vector<Case> cases = {
      {"zero tail after a power cut", true, ""},
      {"bytes appended by another program", false, std::string(5000, 'z')},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = fmt::format("r{}", i++);
    const auto url = cloud_.files().publish_generated(name, size, 8);
    cloud_.files().script(name, {fake::FileFault::cut_after(cut_at)});
    const auto dest = folder_ / (name + ".mov");
    ModelDisk disk(folder_);
    DownloaderOptions options;
    options.sync = disk.hook();
    options.sync_bytes = 32 * 1024;
    // What the row holds: the last record the run stored.
    std::optional<PartRecord> stored;
    RunInput state{"job-1", std::nullopt, [&](const PartRecord& r) { stored = r; }};
    RunOutput state_out;
    auto first = make(options).download_file(url, dest, 0, 0, go_, nullptr, state, state_out);
    ASSERT_FALSE(first.ok());  // the connection was cut: the program is gone from here on
    ASSERT_TRUE(stored.has_value());
    const std::uint64_t written = file_size_or(part_path(dest), 0);
    ASSERT_GE(written, stored->size);
    const std::uint64_t durable = disk.synced_length(part_path(dest));
    EXPECT_LE(stored->size, durable) << "the row counts bytes that were never synced";
    EXPECT_GT(stored->size, 0u) << "the row never learnt of the synced bytes";

    if (c.zero_tail) disk.power_cut(ModelDisk::Cut::Zero);
    // Else the power held: bytes nobody synced stay, and another program adds its own.
    if (!c.appended.empty()) std::ofstream(part_path(dest), std::ios::app | std::ios::binary) << c.appended;

    // The row as the dead program left it, and the next start's recovery.
    DownloadJob job = DownloadJob::create("m-" + name, "proj-1", name + ".mov", dest, "original");
    job.status = DownloadStatus::Downloading;
    job.part = stored;
    ASSERT_TRUE(db_->lock()->insert_download_job(job).ok());
    recover_crashed_jobs(db_);
    const auto recovered = row(job.id);
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ(recovered->status, DownloadStatus::Paused);
    EXPECT_EQ(recovered->bytes_downloaded, stored->size);
    EXPECT_EQ(file_size_or(part_path(dest), 0), written + c.appended.size()) << "the start changed the file";

    RunInput again{job.id, recovered->part, nullptr};
    RunOutput again_out;
    auto resumed = make(DownloaderOptions{}).download_file(url, dest, recovered->bytes_downloaded, 0, go_, nullptr, again, again_out);
    ASSERT_TRUE(resumed.ok()) << resumed.error();
    EXPECT_TRUE(read_file(dest) == fake::FileHost::generated_bytes(0, size, 8)) << "the resumed file is damaged";
    const auto requests = cloud_.files().journal(name);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(stored->size) + "-");
  }
}

}  // namespace
}  // namespace quillfern::test
