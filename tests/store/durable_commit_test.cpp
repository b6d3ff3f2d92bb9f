// Which writes are on the disk when they return. The store is opened through a VFS that passes
// everything to the system's and counts the syncs of the write-ahead log: a write that records a
// step of the service must sync it; an ordinary one (a removal, a status) must not pay for one.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <string>

#include "store/store_support.h"

namespace quillfern::test {
namespace {

// Counts since the program started and is not reset, so the test takes a reading before and after
// each write and compares the difference.
std::atomic<int> g_log_syncs{0};

// SQLite allocates szOsFile bytes and sees only a sqlite3_file at their start, so base must stay
// the first member for the casts to hold. The system's own file object lies directly behind this
// struct.
struct CountingFile {
  sqlite3_file base;  // methods of this VFS
  bool is_log;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_vfs* g_real = nullptr;
sqlite3_io_methods g_methods{};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real(); }

// A real file without methods was not opened, so there is nothing to pass on and the close
// succeeds.
int c_close(sqlite3_file* f) {
  sqlite3_file* r = real_of(f);
  return r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
}
int c_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); }
int c_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int c_truncate(sqlite3_file* f, sqlite3_int64 s) { return real_of(f)->pMethods->xTruncate(real_of(f), s); }
int c_sync(sqlite3_file* f, int flags) {
  // Counted before the call is passed on, so a sync that fails counts too.
  if (reinterpret_cast<CountingFile*>(f)->is_log) ++g_log_syncs;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int c_size(sqlite3_file* f, sqlite3_int64* s) { return real_of(f)->pMethods->xFileSize(real_of(f), s); }
int c_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int c_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int c_check(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int c_control(sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); }
int c_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int c_caps(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int c_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
  return real_of(f)->pMethods->xShmMap(real_of(f), pg, sz, extend, p);
}
int c_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void c_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int c_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }

int c_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* c = reinterpret_cast<CountingFile*>(f);
  // SQLite calls xClose on a file whose pMethods is set, even when xOpen failed, so the field must
  // be null until there is something to close.
  c->base.pMethods = nullptr;
  // SQLite marks the log by this open flag, so the file's name need not be looked at.
  c->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = g_real->xOpen(g_real, name, c->real(), flags, out_flags);
  // A failed open that still left methods on the real file has to be closed, and only with
  // g_methods in place does c_close get to it.
  if (rc == SQLITE_OK || c->real()->pMethods) c->base.pMethods = &g_methods;
  return rc;
}

// The function statics build and register the VFS once, and later calls return the same object. It
// must live as long as the program, since SQLite keeps the pointer.
sqlite3_vfs* counting_vfs() {
  static sqlite3_vfs vfs = [] {
    g_real = sqlite3_vfs_find(nullptr);
    // Version 2 brings the shared-memory methods that a write-ahead log needs. The two null
    // entries belong to version 3, so SQLite does not call them.
    g_methods = {2, c_close, c_read, c_write, c_truncate, c_sync, c_size, c_lock, c_unlock, c_check, c_control,
                 c_sector, c_caps, c_shm_map, c_shm_lock, c_shm_barrier, c_shm_unmap, nullptr, nullptr};
    sqlite3_vfs v = *g_real;
    v.iVersion = std::min(v.iVersion, 3);
    // Room for both objects, which is what makes the address given by real() valid.
    v.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_real->szOsFile;
    v.zName = "counting-syncs";
    v.pNext = nullptr;
    v.xOpen = c_open;
    return v;
  }();
  // The 0 keeps the system's VFS as the default, so only a connection that names this one is
  // counted.
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  EXPECT_TRUE(registered);
  return &vfs;
}

class DurableCommits : public StoreFixture {
 protected:
  Database open_counting() {
    // Must come before the open, which looks the VFS up by the name in the URI.
    counting_vfs();
    auto db = Database::open_at("file:" + file.string() + "?vfs=counting-syncs");
    if (!db) {
      ADD_FAILURE() << "open failed: " << db.error();
      // A fatal assertion works only in a function returning void, and there is no Database to
      // return here.
      std::abort();
    }
    return std::move(db).value();
  }
};

TEST_F(DurableCommits, ServiceStepsSyncTheLogAtTheirCommitAndOrdinaryWritesDoNot) {
  constexpr const char* kProxy = "aaaaaaaa-0000-4000-8000-000000000001";
  constexpr const char* kOther = "bbbbbbbb-0000-4000-8000-000000000002";
  Database db = open_counting();
  QueueJob job = plain_job(kProxy, JobStatus::Uploading, "2024-04-01T00:00:00+00:00");
  ASSERT_TRUE(db.insert_job(job));
  // Gives the removal below a real row to delete.
  ASSERT_TRUE(db.insert_job(plain_job(kOther, JobStatus::Complete, "2024-04-01T00:00:01+00:00")));
  QueueJob follow_up = plain_job("cccccccc-0000-4000-8000-000000000003", JobStatus::Pending, "2024-04-01T00:00:02+00:00");

  struct Case {
    const char* what;
    std::function<Status()> write;
    int syncs;
  };
  // The cases share job and run in this order, each write carrying the changes of those before it.
  // The completion covers two jobs yet may sync only once: two separate durable commits would give
  // 2. The last case shows that an ordinary write is still free after durable ones.
  const std::vector<Case> cases = {
      {"a status write", [&] { job.progress = 10; return db.update_job(job); }, 0},
      {"the upload's session and parts", [&] { job.upload_id = "upload-1"; return db.update_job_durably(job); }, 1},
      {"the completion with its follow-up", [&] {
         job.status = JobStatus::Complete;
         job.media_id = "media-1";
         return db.update_job_with_follow_up(job, follow_up);
       }, 1},
      {"a removal", [&] { return db.delete_job(kOther); }, 0},
      {"a status write after them", [&] { job.progress = 100; return db.update_job(job); }, 0},
  };
  for (const Case& c : cases) {
    const int before = g_log_syncs;
    ASSERT_TRUE(c.write()) << c.what;
    EXPECT_EQ(g_log_syncs - before, c.syncs) << c.what;
  }
  // Both durable writes are in the file as written.
  auto stored = db.get_all_jobs();
  ASSERT_TRUE(stored) << stored.error();
  // Three jobs were written, the follow-up among them, and kOther was removed.
  ASSERT_EQ(stored->size(), 2u);
  auto proxy = db.get_job(kProxy);
  ASSERT_TRUE(proxy && *proxy);
  EXPECT_EQ((*proxy)->upload_id, "upload-1");
  EXPECT_EQ((*proxy)->media_id, "media-1");
}

}  // namespace
}  // namespace quillfern::test
