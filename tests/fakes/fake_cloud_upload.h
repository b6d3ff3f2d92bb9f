// The upload side of the fake cloud: the multipart upload sessions (start, resume, batches of
// presigned part URLs, chunk reports checked against the ETags the part store gave, completion),
// the project's media records and the media search by file name. The part bytes go to a
// PartStore of its own (another port, as storage sits on another host).
//
// Control API of the running server (for tests and benchmarks outside the process):
//   POST /__fake/upload/config  {"chunk_size": n, "batch_size": n, "total_chunks": n,
//                                "resume_total_chunks": n, "empty_batches": false}
//                               what the next answers say (absent keys: the defaults; without
//                               chunk_size, the part size goes by the file's size as the
//                               service's does)
//   POST /__fake/upload/presign-object {"name": "..."}  -> {"url": "..."}  a presigned URL for
//                               one whole object in the part store
//   POST /__fake/upload/script-part {"part": n, "faults": [{"status": 503},
//                               {"fault": "no_etag"}, {"fault": "close_mid_body"},
//                               {"fault": "delay", "delay_ms": n}, {"fault": "drop_if_reused"},
//                               {"fault": "no_answer"}]}
//                               attempt i of that part (of any upload) meets faults[i]
//   GET  /__fake/upload/uploads  every upload session: id, file name, size, parts, completed,
//                               and the assembled size of a completed one
//   POST /__fake/upload/object {"upload_id": "..."} -> {"hex": "..."}  the bytes that a completed
//                               upload assembled, in hexadecimal (404 before it completed)
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_cloud_routes.h"
#include "fakes/fake_part_store.h"

namespace quillfern::fake {

class CloudState;

// The part size the service gives a new upload by the file's size: 10 MiB up to 500 MiB, 20 MiB
// up to 2 GiB, 50 MiB above. An agent resumes with the same sizes, so the double's sessions can
// be resumed as the service's can.
std::uint64_t service_chunk_size(std::uint64_t file_size);

// What the upload answers say.
struct UploadConfig {
  std::optional<std::uint64_t> chunk_size;  // none: service_chunk_size of the file
  std::uint64_t batch_size = 10;
  std::optional<std::uint64_t> total_chunks;         // the start answer claims this many parts
  std::optional<std::uint64_t> resume_total_chunks;  // the resume answer claims this many
  bool empty_batches = false;  // get-next-batch: no URL at all, yet more batches announced
};

struct FakeUpload {
  std::string upload_id;
  std::string project_id;
  std::string file_name;
  std::string key;
  std::uint64_t file_size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t total_chunks = 0;  // the real count of parts of the file
  std::uint64_t next_part = 1;     // the first part no URL was handed out for yet
  std::map<std::uint64_t, std::string> reported;  // part -> ETag accepted in a chunk report
  // part -> when its first chunk report was accepted: a later PUT of that part sends a finished
  // part again.
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> first_reported;
  bool completed = false;
};

struct CreatedMedia {
  std::string id;
  std::string project_id;
  nlohmann::json body;  // the request body as sent
};

class UploadService {
 public:
  // Parts are kept in a temporary folder of its own, removed with the service.
  UploadService();
  ~UploadService();
  UploadService(const UploadService&) = delete;
  UploadService& operator=(const UploadService&) = delete;

  PartStore& parts();

  void set_config(UploadConfig config);
  UploadConfig config() const;

  std::optional<FakeUpload> upload(const std::string& upload_id) const;
  std::vector<FakeUpload> uploads() const;
  // The object that completing the upload assembled (its parts 1..n in order), or none when
  // the upload is unknown or was not completed.
  std::optional<std::string> object_bytes(const std::string& upload_id) const;
  std::optional<std::uint64_t> object_size(const std::string& upload_id) const;

  std::vector<CreatedMedia> media_records() const;
  // An item the media search finds (besides the records created by uploads).
  void add_media_item(const std::string& project_id, const std::string& id,
                      const std::string& filename);

  // The ids handed out from now on (uploads and media) count on from n: a stand-in that kept
  // media of an earlier run must not give a new upload the id of a kept one.
  void count_ids_from(std::uint64_t n);

  // Sessions, media, configuration and the part store's journal back to the start.
  void reset();

  // Handles "/__fake/upload/..." control requests; false when the path is not one of them.
  bool control(const std::string& method, const std::string& path, const nlohmann::json& body,
               int& status, nlohmann::json& answer);

  // Used by the routes.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

void register_upload_routes(Routes& routes, CloudState& state, UploadService& uploads);

}  // namespace quillfern::fake
