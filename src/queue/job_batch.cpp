#include "queue/job_batch.h"

#include <sqlite3.h>

namespace quillfern {
namespace {

bool exec(Database& db, const char* sql) { return sqlite3_exec(db.connection(), sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

}  // namespace

Status insert_jobs(Database& db, const std::vector<QueueJob>& jobs, std::size_t& stored) {
  stored = 0;
  // Without a transaction (it could not begin) every insert is its own commit, as before.
  const bool batched = jobs.size() > 1 && sqlite3_get_autocommit(db.connection()) && exec(db, "BEGIN IMMEDIATE");
  Status result;
  for (const QueueJob& job : jobs) {
    result = db.insert_job(job);
    if (!result) break;
    ++stored;
  }
  if (batched && !exec(db, "COMMIT")) {
    Status failed = fail(sqlite3_errmsg(db.connection()));
    exec(db, "ROLLBACK");
    stored = 0;
    return failed;
  }
  return result;
}

}  // namespace quillfern
