// A store file in a fresh folder, plain SQL on the side, and job records to put in it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/job.h"
#include "events.h"
#include "queue/job.h"
#include "queue/persistence.h"
#include "settings.h"
#include "support/test_support.h"

namespace quillfern::test {

// Runs SQL on a file through its own plain sqlite3 connection, as another program would.
class RawSql {
 public:
  explicit RawSql(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open " << file;
  }
  ~RawSql() { sqlite3_close(db_); }
  RawSql(const RawSql&) = delete;
  RawSql& operator=(const RawSql&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << "SQL failed: " << (err ? err : "?") << "\n" << sql;
    }
    sqlite3_free(err);
  }
  // Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << "\n" << sql;
      return out;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        row.push_back(sqlite3_column_type(s, i) == SQLITE_NULL ? "NULL" : std::string(t, sqlite3_column_bytes(s, i)));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "<no row>" : r[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// A fresh folder per test with its own home, configuration folder and no session bus (so the
// data-protection key goes into a file inside the folder), and the store file path.
class StoreFixture : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").c_str()};
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  std::filesystem::path file = dir.path() / "quillfern.db";

  Database open() {
    auto db = Database::open_at(file);
    if (!db) {
      ADD_FAILURE() << "open failed: " << db.error();
      std::abort();
    }
    return std::move(db).value();
  }
};

inline UtcTime at(const char* rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  if (!t) ADD_FAILURE() << "bad time " << rfc3339;
  return t.value_or(UtcTime{});
}

// A job with every stored field set to something other than its default.
inline QueueJob full_job(const std::string& id, const char* created = "2024-05-01T09:30:12.345678901+00:00") {
  QueueJob j;
  j.id = id;
  j.source_path = "/videos/Schöne Grüße/take 1.mov";
  j.proxy_path = std::filesystem::path("/cache/take 1_" + id.substr(0, 8) + "_proxy.mp4");
  j.file_size = 9223372036854775807ull;
  j.proxy_file_size = 123456789;
  j.status = JobStatus::Uploading;
  j.progress = 42.5;
  j.error_message = "Upload failed: rate limited";
  j.project_id = "project-1";
  j.created_at = at(created);
  j.updated_at = at("2024-05-02T10:00:00.120+00:00");
  j.upload_id = "upload-77";
  j.upload_progress = UploadProgress{200, 500, {1, 2}, 3};
  j.hardware_encoder = HardwareEncoder::Qsv;
  j.media_id = "media-9";
  j.processing_mode = ProcessingMode::DirectUpload;
  j.process_with_azure = true;
  j.job_type = JobType::HiRes;
  j.matched_proxy_id = "proxy-media-3";
  j.output_directory = std::filesystem::path("/kept proxies");
  j.upload_source_after_proxy = true;
  return j;
}

inline QueueJob plain_job(const std::string& id, JobStatus status, const char* created) {
  QueueJob j;
  j.id = id;
  j.source_path = "/videos/" + id + ".mov";
  j.file_size = 1000;
  j.status = status;
  // Assigned from a string: gcc 12 warns falsely about a literal copied into this one.
  j.project_id = std::string("p");
  j.created_at = at(created);
  j.updated_at = j.created_at;
  return j;
}

inline DownloadJob full_download(const std::string& id, const char* created = "2024-06-01T08:00:00.123456700+00:00") {
  DownloadJob d;
  d.id = id;
  d.media_id = "media-1";
  d.project_id = "project-1";
  d.filename = "Interview ä.mxf";
  d.destination_path = "/downloads/Interview ä.mxf";
  d.status = DownloadStatus::Paused;
  d.progress = 0.25;
  d.bytes_downloaded = 1024;
  d.total_bytes = 9223372036854775807ull;
  d.download_url = "https://storage.example/file?sig=abc";
  d.url_expires_at = at("2024-06-01T09:00:00+00:00");
  d.error_message = "connection reset";
  d.created_at = at(created);
  d.updated_at = at("2024-06-01T08:05:00+00:00");
  d.download_type = "proxy";
  d.share_token = "share-token";
  d.destination_mount = "/media/Card ä";
  d.destination_file_system = "uuid:FB35-F439";
  return d;
}

}  // namespace quillfern::test
