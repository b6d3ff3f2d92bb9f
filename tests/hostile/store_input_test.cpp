// A store file the agent cannot use at start-up: read-only, locked by another process, or not a
// store at all. Setup must fail with a clear text and leave the file exactly as it was, so the
// user's jobs survive for a later start (or for someone to rescue them).
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/recording_backend.h"
#include "lib.h"
#include "download/job.h"
#include "queue/job.h"
#include "queue/persistence.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

namespace fs = std::filesystem;

class StoreAtStartup : public ::testing::Test {
 protected:
  fs::path store() const { return home_ / "data" / "com.quillfern.proxy" / "quillfern.db"; }

  // A store as an earlier run left it: the schema, one job and the settings row.
  QueueJob make_store() {
    fs::create_directories(store().parent_path());
    auto db = Database::open_at(store());
    EXPECT_TRUE(db) << db.error();
    QueueJob job = QueueJob::create("/clips/a.mov", 10, "p1", ProcessingMode::Normal, false, JobType::Proxy,
                                    std::nullopt, std::nullopt);
    EXPECT_TRUE(db->insert_job(job).ok());
    EXPECT_TRUE(db->save_settings(AppSettings::defaults()).ok());
    return job;
  }

  Status start() {
    test::ScopedEnv h("HOME", home_.path().c_str());
    test::ScopedEnv d("XDG_DATA_HOME", (home_ / "data").c_str());
    host::test::TestHost t(host_options());
    Status s = t.host->run_setup();
    if (s) {
      // A store that opened is checked through the running agent, then the agent is let go.
      state_job_count_ = -1;
      if (auto state = t.host->state().try_get<AppState>()) {
        auto jobs = state->db->lock()->get_all_jobs();
        state_job_count_ = jobs ? static_cast<int>(jobs->size()) : -1;
      }
    }
    return s;
  }

  // The folder entries beside the store (a journal or write-ahead log left behind would change
  // what the next start reads).
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store().parent_path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir home_;
  int state_job_count_ = -1;
};

void expect_clear_failure(const Status& s) {
  ASSERT_FALSE(s);
  const std::string prefix = "Failed to initialize database: ";
  EXPECT_EQ(s.error().rfind(prefix, 0), 0u) << s.error();
  EXPECT_GT(s.error().size(), prefix.size()) << s.error();
}

// Root passes over file modes. For the read-only case the calling thread gives up that override
// while the store is opened (capabilities belong to threads), so the store meets the file as a
// user would; setup opens the store on the calling thread.
class WithoutModeOverride {
 public:
  WithoutModeOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutModeOverride() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

TEST_F(StoreAtStartup, ReadOnlyStoreFailsAndIsLeftAsItWas) {
  make_store();
  ASSERT_EQ(::chmod(store().c_str(), 0400), 0);
  const std::string before = test::read_file(store());
  const auto entries = folder();
  Status s;
  {
    WithoutModeOverride user;
    const int probe = ::open(store().c_str(), O_WRONLY | O_CLOEXEC);
    if (probe >= 0) ::close(probe);
    ASSERT_LT(probe, 0) << "the store file is still writable for this test";
    s = start();
  }
  expect_clear_failure(s);
  EXPECT_EQ(test::read_file(store()), before);
  EXPECT_EQ(folder(), entries);

  // Once writable again, the same store starts with its job.
  ASSERT_EQ(::chmod(store().c_str(), 0600), 0);
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(state_job_count_, 1);
}

// Another process holds the store's lock bytes for writing (as a second agent with an exclusive
// lock, or a tool in the middle of a change, would): no shared lock can be had.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(file.c_str(), O_RDWR);
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 0x40000000;  // the lock bytes every SQLite connection takes on the file
      lock.l_len = 512;
      const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
      char c;
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = '0';
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST_F(StoreAtStartup, StoreLockedByAnotherProcessFailsAndIsLeftAsItWas) {
  make_store();
  const std::string before = test::read_file(store());
  const auto entries = folder();
  LockHolder other(store());
  ASSERT_TRUE(other.held());
  Status s = start();
  EXPECT_EQ(s.ok() ? std::string() : s.error(), "Failed to initialize database: database is locked");
  EXPECT_EQ(test::read_file(store()), before);
  EXPECT_EQ(folder(), entries);

  other.release();
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(state_job_count_, 1);
}

TEST_F(StoreAtStartup, FileThatIsNoStoreFailsAndIsLeftAsItWas) {
  make_store();
  const std::string real = test::read_file(store());
  ASSERT_GT(real.size(), 4096u);
  struct Case {
    const char* label;
    std::string bytes;
  };
  const Case cases[] = {
      {"not a database", std::string(8192, '\xa5')},
      {"a text file", "jobs: a.mov, b.mov\n"},
      {"its header, then noise", real.substr(0, 100) + std::string(real.size() - 100, '\x5a')},
      {"its first page only", real.substr(0, 4096)},
      {"every page but the first overwritten", real.substr(0, 4096) + std::string(real.size() - 4096, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::write_file(store(), c.bytes);
    fs::remove(store().string() + "-wal");
    fs::remove(store().string() + "-shm");
    const auto entries = folder();
    expect_clear_failure(start());
    EXPECT_EQ(test::read_file(store()), c.bytes);
    EXPECT_EQ(folder(), entries);
  }
}

// The share token of a shared download opens the shared media to whoever reads it: it is kept
// protected like the access token, and a plain one that an earlier version stored still reads.
TEST_F(StoreAtStartup, ShareTokenIsKeptProtectedAndAPlainOneStillReads) {
  test::ScopedEnv h("HOME", home_.path().c_str());
  test::ScopedEnv d("XDG_DATA_HOME", (home_ / "data").c_str());
  fs::create_directories(store().parent_path());
  const std::string token = "share-token-kept-secret";
  DownloadJob shared = DownloadJob::create_shared("a.mov", home_ / "a.mov", token, "original");
  DownloadJob older = DownloadJob::create_shared("b.mov", home_ / "b.mov", "plain-token-of-before", "proxy");
  {
    auto db = Database::open_at(store());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->insert_download_job(shared).ok());
    ASSERT_TRUE(db->insert_download_job(older).ok());
    ASSERT_EQ(sqlite3_exec(db->connection(),
                           ("UPDATE download_jobs SET share_token = 'plain-token-of-before' WHERE id = '" + older.id + "'").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto row = db->get_download_job(shared.id);
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((*row)->share_token, token);
    auto before = db->get_download_job(older.id);
    ASSERT_TRUE(before && before->has_value());
    EXPECT_EQ((*before)->share_token, "plain-token-of-before");
  }
  for (const auto& e : fs::directory_iterator(store().parent_path()))
    EXPECT_EQ(test::read_file(e.path()).find(token), std::string::npos) << e.path();
}

}  // namespace
}  // namespace quillfern
