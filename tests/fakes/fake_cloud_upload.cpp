/*
 * Plays the server side of a multipart upload: start opens a session and hands out the first part
 * URLs, resume and next-batch hand out more, chunk reports record ETags, completion closes the
 * session, and a media request ties the finished file to a record. The handlers first check the
 * bearer, the body and the project, and then lock the one Impl they share before they read or
 * change a session. Part bytes stay in the PartStore's files, and an object is put together from
 * them when a caller asks for it. Completion needs a report for every real part, and a media
 * record picks up an object only from an upload completed before it. The control requests and
 * accessors work on the same Impl, so tests can bend the answers and read the result.
 */
#include "fakes/fake_cloud_upload.h"

#include <stdlib.h>

#include <algorithm>
#include <set>

#include "fakes/fake_cloud_checks.h"
#include "fakes/fake_cloud_state.h"

namespace quillfern::fake {
namespace {

enum class Type { String, Unsigned, Bool, Object, Any };

// Unsigned takes only non-negative whole numbers: the parser stores 5 as unsigned, -1 as signed
// and 5.0 as a float, so the last two are refused. The handlers can then convert to std::uint64_t
// without a sign check.
bool has_type(const nlohmann::json& v, Type t) {
  switch (t) {
    case Type::String: return v.is_string();
    case Type::Unsigned: return v.is_number_unsigned();
    case Type::Bool: return v.is_boolean();
    case Type::Object: return v.is_object();
    case Type::Any: return true;
  }
  return false;
}

// One permitted key of a request body. As required defaults to true, a two-element initializer
// such as {"projectId", Type::String} means a mandatory key, and an optional one must say false.
struct Key {
  const char* name;
  Type type;
  bool required = true;
};

// A JSON object with exactly these keys (optional ones may be absent), each of its type.
std::optional<nlohmann::json> check_body(const Call& call, Reply& reply, std::initializer_list<Key> keys) {
  // Only the start of the value is compared, so "application/json; charset=utf-8" passes too.
  const auto type = call.header("content-type");
  if (!type || type->rfind("application/json", 0) != 0) {
    reply.error(415, "expected a JSON body (content type application/json)");
    return std::nullopt;
  }
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // test answers with 400 instead of letting a parse error leave the handler.
  auto body = nlohmann::json::parse(call.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    reply.error(400, "the body is not a JSON object");
    return std::nullopt;
  }
  // Unknown and wrongly typed keys are refused before missing ones are looked for, so a misspelt
  // key is reported as unexpected under the name the client sent.
  for (const auto& item : body.items()) {
    const std::string& k = item.key();
    const auto& v = item.value();
    auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& key) { return k == key.name; });
    if (it == keys.end()) {
      reply.error(400, "unexpected key " + k);
      return std::nullopt;
    }
    if (!has_type(v, it->type)) {
      reply.error(400, "key " + k + " has the wrong type");
      return std::nullopt;
    }
  }
  for (const auto& key : keys) {
    if (key.required && !body.contains(key.name)) {
      reply.error(400, std::string("missing key ") + key.name);
      return std::nullopt;
    }
  }
  return body;
}

// Rounds up, so 25 MiB in parts of 10 MiB make 3. An empty file still counts as one part, and a
// chunk of 0, which the configuration can set, returns before the division.
std::uint64_t parts_of(std::uint64_t size, std::uint64_t chunk) {
  if (chunk == 0) return 0;
  if (size == 0) return 1;
  return (size + chunk - 1) / chunk;
}

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char may hold. It folds byte by byte, not by whole UTF-8 characters.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Both limits are inclusive. A file of exactly 500 MiB gets 50 parts of 10 MiB; one byte more
// moves it to 20 MiB parts, of which it then needs 26.
std::uint64_t service_chunk_size(std::uint64_t file_size) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (file_size <= 500 * kMiB) return 10 * kMiB;
  if (file_size <= 2048 * kMiB) return 20 * kMiB;
  return 50 * kMiB;
}

// The state behind both the service and the routes. The helpers in here take no lock themselves:
// the mutex is not recursive, and the handlers that call urls and session already hold it.
struct UploadService::Impl {
  std::filesystem::path folder;
  std::unique_ptr<PartStore> store;
  mutable std::mutex mutex;
  UploadConfig config;
  // Handlers keep a pointer to an entry while they hold the mutex. Inserting into a std::map
  // leaves other entries in place, but reset clears them all, so such a pointer must not outlive
  // the lock.
  std::map<std::string, FakeUpload> uploads;
  std::vector<CreatedMedia> media;
  struct SearchItem {
    std::string project_id, id, filename;
  };
  // What the media search looks through: the items tests add and the records the media route
  // creates.
  std::vector<SearchItem> search_items;
  // Numbers uploads and media alike and is raised before use. UploadService::reset leaves it as it
  // is, so an id from before a reset is not handed out again.
  std::uint64_t counter = 0;

  // The files of an upload's parts in order; nullopt when one is missing.
  std::optional<std::vector<std::filesystem::path>> part_files(const FakeUpload& u) const {
    // All or nothing: one missing part voids the whole list, so a caller never joins an object
    // with a gap. Part numbers start at 1.
    std::vector<std::filesystem::path> files;
    for (std::uint64_t n = 1; n <= u.total_chunks; ++n) {
      auto file = store->part_file(u.upload_id, n);
      if (!file) return std::nullopt;
      files.push_back(std::move(*file));
    }
    return files;
  }

  // Both ends are included, and a range with from above to gives an empty array; the batch route
  // relies on that once all parts have been handed out.
  nlohmann::json urls(const FakeUpload& u, std::uint64_t from, std::uint64_t to) {
    nlohmann::json list = nlohmann::json::array();
    for (std::uint64_t n = from; n <= to; ++n)
      list.push_back({{"partNumber", n}, {"url", store->presign_part(u.upload_id, n)}});
    return list;
  }

  // The project must exist in the caller's account and allow editing.
  bool check_project(const CloudState& state, const Principal& who, const std::string& id, Reply& reply) {
    // Reads only the CloudState, which has its own lock, so handlers call this before they take
    // the Impl's mutex. An unknown project and one of another account get the same answer.
    const auto project = state.project(id);
    if (!project || project->account_id != who.account_id) {
      reply.error(403, "Forbidden");
      return false;
    }
    if (!project->edit) {
      reply.error(403, "You do not have permission to upload to this project");
      return false;
    }
    return true;
  }

  // The session named by the body, checked against its project; null after a refusal.
  FakeUpload* session(const nlohmann::json& body, Reply& reply) {
    // The caller must hold the mutex, and check_body must already have proved both keys to be
    // present strings, because operator[] on a const object does not tolerate an absent key. An
    // upload named with the wrong project is answered like an unknown one.
    auto it = uploads.find(body["uploadId"].get<std::string>());
    if (it == uploads.end() || it->second.project_id != body["projectId"].get<std::string>()) {
      reply.error(404, "Upload not found");
      return nullptr;
    }
    // Since each route that works on a session comes through here, a completed upload takes no
    // more reports, batches, resumes or second completions.
    if (it->second.completed) {
      reply.error(409, "Upload already completed");
      return nullptr;
    }
    return &it->second;
  }
};

UploadService::UploadService() : impl_(std::make_unique<Impl>()) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillfern-fake-parts-XXXXXX").string();
  // mkdtemp writes the unique name over the X characters of tmpl itself, so the string has to be
  // writable and is read only afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("fake cloud: no temporary folder for parts");
  impl_->folder = tmpl;
  impl_->store = std::make_unique<PartStore>(impl_->folder);
}

UploadService::~UploadService() {
  // The store works inside the folder, so it goes first. The error_code overload then keeps a
  // failed removal from throwing out of the destructor.
  impl_->store.reset();
  std::error_code ec;
  std::filesystem::remove_all(impl_->folder, ec);
}

PartStore& UploadService::parts() { return *impl_->store; }

// Replaces the whole configuration. Sessions already open keep the chunk size and part count fixed
// at their start, while batch size and claimed totals are read afresh on each request.
void UploadService::set_config(UploadConfig config) {
  std::lock_guard lock(impl_->mutex);
  impl_->config = config;
}

UploadConfig UploadService::config() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->config;
}

// Hands out a copy, so the caller can read it without the lock; later changes to the session do
// not show in it.
std::optional<FakeUpload> UploadService::upload(const std::string& upload_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->uploads.find(upload_id);
  if (it == impl_->uploads.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeUpload> UploadService::uploads() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<FakeUpload> out;
  // The order is that of the id strings, not of creation: "upl-10" comes before "upl-2".
  for (const auto& [id, u] : impl_->uploads) out.push_back(u);
  return out;
}

std::optional<std::uint64_t> UploadService::object_size(const std::string& upload_id) const {
  // upload() takes and releases the mutex, so the file sizes are read from a copy without blocking
  // the routes. Calling it with the mutex held would deadlock.
  auto u = upload(upload_id);
  if (!u || !u->completed) return std::nullopt;
  std::uint64_t total = 0;
  for (std::uint64_t n = 1; n <= u->total_chunks; ++n) {
    auto file = impl_->store->part_file(upload_id, n);
    std::error_code ec;
    const auto size = file ? std::filesystem::file_size(*file, ec) : 0;
    if (!file || ec) return std::nullopt;  // never stored, or removed since
    // Adds up what is on disk rather than trusting the file_size the client declared, so a
    // difference between the two can be seen.
    total += size;
  }
  return total;
}

std::optional<std::string> UploadService::object_bytes(const std::string& upload_id) const {
  auto u = upload(upload_id);
  if (!u || !u->completed) return std::nullopt;
  // Works on the copied session outside the lock. The result holds the entire object in memory.
  auto files = impl_->part_files(*u);
  if (!files) return std::nullopt;
  return join_files(*files);
}

std::vector<CreatedMedia> UploadService::media_records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->media;
}

void UploadService::add_media_item(const std::string& project_id, const std::string& id,
                                   const std::string& filename) {
  std::lock_guard lock(impl_->mutex);
  // Adds to the search alone: neither media_records nor the CloudState learns of this item.
  impl_->search_items.push_back({project_id, id, filename});
}

void UploadService::count_ids_from(std::uint64_t n) {
  std::lock_guard lock(impl_->mutex);
  // Never lowers the counter, which could repeat ids. With the counter at 7, n = 3 changes
  // nothing, and n = 20 makes the next id end in 21.
  impl_->counter = std::max(impl_->counter, n);
}

void UploadService::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->config = UploadConfig{};
  impl_->uploads.clear();
  impl_->media.clear();
  impl_->search_items.clear();
  impl_->store->reset();
}

// True means the request was handled, even when status reports an error. The mutex is not held
// here, because set_config, uploads and object_bytes each lock it themselves.
bool UploadService::control(const std::string& method, const std::string& path,
                            const nlohmann::json& body, int& status, nlohmann::json& answer) {
  status = 200;
  if (method == "POST" && path == "/__fake/upload/config") {
    // Starts from the defaults, not from the current configuration: sending only batch_size also
    // clears a chunk_size set earlier.
    UploadConfig c;
    if (body.contains("chunk_size")) c.chunk_size = body["chunk_size"].get<std::uint64_t>();
    c.batch_size = body.value("batch_size", c.batch_size);
    if (body.contains("total_chunks")) c.total_chunks = body["total_chunks"].get<std::uint64_t>();
    if (body.contains("resume_total_chunks"))
      c.resume_total_chunks = body["resume_total_chunks"].get<std::uint64_t>();
    c.empty_batches = body.value("empty_batches", false);
    set_config(c);
    answer = {{"ok", true}};
    return true;
  }
  if (method == "POST" && path == "/__fake/upload/presign-object") {
    if (!body.contains("name") || !body["name"].is_string()) {
      status = 400;
      answer = {{"message", "name is required"}};
      return true;
    }
    answer = {{"url", impl_->store->presign_object(body["name"].get<std::string>())}};
    return true;
  }
  if (method == "POST" && path == "/__fake/upload/script-part") {
    std::vector<PartFault> faults;
    for (const auto& f : body.value("faults", nlohmann::json::array())) {
      // An entry without "fault" is a status fault, so {"status": 503} is enough; without a number
      // it becomes 500.
      const std::string kind = f.value("fault", "status");
      if (kind == "status") faults.push_back(PartFault::with_status(f.value("status", 500)));
      else if (kind == "no_etag") faults.push_back(PartFault::no_etag());
      else if (kind == "close_mid_body") faults.push_back(PartFault::close_mid_body());
      else if (kind == "delay") faults.push_back(PartFault::delayed(std::chrono::milliseconds(f.value("delay_ms", 0))));
      else if (kind == "drop_if_reused") faults.push_back(PartFault::drop_if_reused());
      else if (kind == "no_answer") faults.push_back(PartFault::no_answer());
      else {
        status = 400;
        answer = {{"message", "unknown fault " + kind}};
        return true;
      }
    }
    // Reached only when the whole list was understood, so an unknown fault leaves the part's
    // script as it was. Without "part" the faults go to part 1.
    impl_->store->script_part(body.value("part", std::uint64_t{1}), std::move(faults));
    answer = {{"ok", true}};
    return true;
  }
  if (method == "POST" && path == "/__fake/upload/object") {
    // value() throws on anything but an object, hence the test before it.
    const std::string id = body.is_object() ? body.value("upload_id", "") : "";
    auto bytes = object_bytes(id);
    if (!bytes) {
      status = 404;
      answer = {{"message", "no completed upload " + id}};
      return true;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes->size() * 2);
    // Each byte gives two digits, high half first: 0xAF becomes "af". Reading the bytes as
    // unsigned char keeps values above 0x7F from turning into negative indexes.
    for (unsigned char c : *bytes) {
      hex += kHex[c >> 4];
      hex += kHex[c & 0xF];
    }
    answer = {{"hex", hex}};
    return true;
  }
  if (method == "GET" && path == "/__fake/upload/uploads") {
    answer = nlohmann::json::array();
    for (const auto& u : uploads()) {
      nlohmann::json item = {{"upload_id", u.upload_id},     {"file_name", u.file_name},
                             {"file_size", u.file_size},     {"chunk_size", u.chunk_size},
                             {"total_chunks", u.total_chunks}, {"reported", u.reported.size()},
                             {"completed", u.completed}};
      // The key is left out while the upload is open, and also when a part's file can no longer be
      // read.
      if (auto size = object_size(u.upload_id)) item["object_size"] = *size;
      answer.push_back(item);
    }
    return true;
  }
  // Also reached when the path is known but the method differs; answer is then untouched and
  // status is 200.
  return false;
}

void register_upload_routes(Routes& routes, CloudState& state, UploadService& service) {
  // The handlers keep references to the state and to this Impl, so both must outlive the routes.
  UploadService::Impl& s = service.impl();

  routes.add("POST", "/api/project/media/start-upload", [&state, &s](const Call& call, Reply& reply) {
    const auto who = check_bearer(call, reply, state);
    if (!who) return;
    const auto body = check_body(call, reply,
                                 {{"fileName", Type::String}, {"projectId", Type::String},
                                  {"fileSize", Type::Unsigned}, {"fileType", Type::String}});
    if (!body) return;
    if ((*body)["fileType"] != "video/mp4") return reply.error(400, "fileType must be video/mp4");
    if (!s.check_project(state, *who, (*body)["projectId"], reply)) return;
    std::lock_guard lock(s.mutex);
    FakeUpload u;
    u.upload_id = "upl-" + std::to_string(++s.counter);
    u.project_id = (*body)["projectId"];
    u.file_name = (*body)["fileName"];
    u.file_size = (*body)["fileSize"];
    // Fixed for the life of the session: the part count is derived from it here, and completion
    // checks against that count.
    u.chunk_size = s.config.chunk_size.value_or(service_chunk_size(u.file_size));
    u.total_chunks = parts_of(u.file_size, u.chunk_size);
    u.key = "projects/" + u.project_id + "/" + u.upload_id + "/" + u.file_name;
    // The claimed count shapes the answers, while u.total_chunks stays the real one. For a file of
    // 3 parts with 5 claimed, the client gets URLs for parts 1 to 5, yet completion asks for
    // reports of 1 to 3 only.
    const std::uint64_t claimed = s.config.total_chunks.value_or(u.total_chunks);
    // At least 1, as the batch size divides in totalBatches below: 25 parts in batches of 10 give
    // 3.
    const std::uint64_t batch = std::max<std::uint64_t>(1, s.config.batch_size);
    const std::uint64_t last = std::min(claimed, batch);
    nlohmann::json urls = s.urls(u, 1, last);
    // Set before the copy goes into the map; otherwise the next batch would begin at part 1 again.
    u.next_part = last + 1;
    s.uploads[u.upload_id] = u;
    reply.json(200, {{"uploadId", u.upload_id},
                     {"key", u.key},
                     {"projectId", u.project_id},
                     {"presignedUrls", urls},
                     {"totalChunks", claimed},
                     {"currentBatch", 1},
                     {"totalBatches", (claimed + batch - 1) / batch},
                     {"dynamicConfig",
                      {{"chunkSize", u.chunk_size}, {"batchSize", batch}, {"category", "standard"}}}});
  });

  routes.add("POST", "/api/project/media/get-resume-urls", [&state, &s](const Call& call, Reply& reply) {
    const auto who = check_bearer(call, reply, state);
    if (!who) return;
    const auto body = check_body(call, reply, {{"uploadId", Type::String}, {"projectId", Type::String}});
    if (!body || !s.check_project(state, *who, (*body)["projectId"], reply)) return;
    std::lock_guard lock(s.mutex);
    FakeUpload* u = s.session(*body, reply);
    if (!u) return;
    nlohmann::json missing = nlohmann::json::array();
    nlohmann::json uploaded = nlohmann::json::array();
    // Goes by accepted reports, not by stored bytes: a part that was sent but never reported
    // counts as missing. All missing parts come in one answer, whatever the batch size.
    for (std::uint64_t n = 1; n <= u->total_chunks; ++n) {
      if (u->reported.count(n)) uploaded.push_back(n);
      else missing.push_back({{"partNumber", n}, {"url", s.store->presign_part(u->upload_id, n)}});
    }
    // Every real part now has a URL or is done, so a following get-next-batch finds nothing left
    // unless the configuration claims more parts than the file has.
    u->next_part = u->total_chunks + 1;
    reply.json(200, {{"missingParts", missing},
                     {"uploadedParts", uploaded},
                     {"totalChunks", s.config.resume_total_chunks.value_or(u->total_chunks)}});
  });

  routes.add("POST", "/api/project/media/get-next-batch", [&state, &s](const Call& call, Reply& reply) {
    const auto who = check_bearer(call, reply, state);
    if (!who) return;
    const auto body = check_body(call, reply, {{"uploadId", Type::String}, {"projectId", Type::String}});
    if (!body || !s.check_project(state, *who, (*body)["projectId"], reply)) return;
    std::lock_guard lock(s.mutex);
    FakeUpload* u = s.session(*body, reply);
    if (!u) return;
    // next_part stays where it is, so normal batches carry on without a gap once the setting is
    // turned off.
    if (s.config.empty_batches)
      return reply.json(200, {{"presignedUrls", nlohmann::json::array()}, {"hasMoreBatches", true}});
    const std::uint64_t claimed = s.config.total_chunks.value_or(u->total_chunks);
    const std::uint64_t batch = std::max<std::uint64_t>(1, s.config.batch_size);
    // With 25 parts in batches of 10, the start answer covered 1 to 10; this gives 11 to 20, then
    // 21 to 25, and then reports no more batches.
    const std::uint64_t last = std::min(claimed, u->next_part + batch - 1);
    nlohmann::json urls = s.urls(*u, u->next_part, last);
    // The maximum keeps the position from moving back when a new configuration claims fewer parts
    // than were already handed out.
    u->next_part = std::max(u->next_part, last + 1);
    reply.json(200, {{"presignedUrls", urls}, {"hasMoreBatches", u->next_part <= claimed}});
  });

  routes.add("POST", "/api/project/media/update-chunk-status", [&state, &s](const Call& call, Reply& reply) {
    const auto who = check_bearer(call, reply, state);
    if (!who) return;
    const auto body = check_body(call, reply,
                                 {{"uploadId", Type::String}, {"partNumber", Type::Unsigned},
                                  {"etag", Type::String}, {"projectId", Type::String}});
    if (!body || !s.check_project(state, *who, (*body)["projectId"], reply)) return;
    std::lock_guard lock(s.mutex);
    FakeUpload* u = s.session(*body, reply);
    if (!u) return;
    const std::uint64_t part = (*body)["partNumber"];
    // The report must quote the ETag the store holds for this part, so a part that was never
    // stored, or was replaced with another ETag since, is refused.
    const auto stored = s.store->etag(u->upload_id, part);
    if (!stored || *stored != (*body)["etag"].get<std::string>())
      return reply.error(400, "The ETag does not match the stored part");
    u->reported[part] = *stored;
    // A repeated report overwrites the ETag above, but try_emplace keeps the time of the first
    // one.
    u->first_reported.try_emplace(part, std::chrono::steady_clock::now());
    const auto total = u->total_chunks;
    // The total is the real count, not the claimed one. One of 4 parts gives 25.0, and a total of
    // 0 gives 100 rather than a division by zero.
    reply.json(200, {{"success", true},
                     {"totalParts", u->reported.size()},
                     {"totalChunks", total},
                     {"progressPercent", total ? 100.0 * static_cast<double>(u->reported.size()) /
                                                     static_cast<double>(total)
                                               : 100.0}});
  });

  routes.add("POST", "/api/project/media/complete-upload", [&state, &s](const Call& call, Reply& reply) {
    const auto who = check_bearer(call, reply, state);
    if (!who) return;
    const auto body = check_body(call, reply, {{"uploadId", Type::String}, {"projectId", Type::String}});
    if (!body || !s.check_project(state, *who, (*body)["projectId"], reply)) return;
    std::lock_guard lock(s.mutex);
    FakeUpload* u = s.session(*body, reply);
    if (!u) return;
    // Stops at the lowest part without an accepted report and names it; the session stays open, so
    // the client can report that part and try again.
    for (std::uint64_t n = 1; n <= u->total_chunks; ++n)
      if (!u->reported.count(n)) return reply.error(400, "The upload is missing part " + std::to_string(n));
    // From here on object_size and object_bytes answer for this upload, and the media route can
    // match it.
    u->completed = true;
    s.store->revoke_upload(u->upload_id);
    reply.json(200, {{"message", "Upload completed"},
                     {"location", "https://storage.quillfern.test/" + u->key},
                     {"key", u->key}});
  });

  routes.add("POST", "/api/project/{project}/media", [&state, &s](const Call& call, Reply& reply) {
    const auto who = check_bearer(call, reply, state);
    if (!who) return;
    const auto body = check_body(call, reply,
                                 {{"file", Type::Object},
                                  {"process_with_azure", Type::Bool},
                                  {"metadata", Type::Any, false}});
    if (!body) return;
    // check_body looks at the top level only, so the inner object is checked here. A size of 2
    // with both names present rules out further keys.
    const auto& file = (*body)["file"];
    if (file.size() != 2 || !file.contains("type") || !file.contains("name") ||
        !file["type"].is_string() || !file["name"].is_string())
      return reply.error(400, "file must hold exactly type and name");
    if (file["type"] != "video/mp4") return reply.error(400, "file.type must be video/mp4");
    const std::string project = call.params.at("project");
    if (!s.check_project(state, *who, project, reply)) return;
    std::lock_guard lock(s.mutex);
    // Shares the counter with uploads: after "upl-1" the first record is "media-up-2".
    const std::string id = "media-up-" + std::to_string(++s.counter);
    s.media.push_back({id, project, *body});
    s.search_items.push_back({project, id, file["name"]});
    FakeMedia m;
    m.id = id;
    m.project_id = project;
    m.filename = file["name"];
    // The media downloads as the completed upload of its file in the project. Only the parts'
    // files are noted here: reading a large object would hold this answer back, and an agent
    // stopped while it waits finds on its next start a record it never learnt of.
    for (const auto& [upload_id, u] : s.uploads)
      if (u.completed && u.project_id == project && u.file_name == m.filename)
        if (auto files = s.part_files(u)) {
          // Reached only for a completed upload with the same project and file name and all its
          // part files. Without such a match the record is still created, with no original
          // attached.
          m.original_parts = std::move(*files);
          // The size declared at the start, so no file has to be measured while the client waits.
          m.original_parts_size = u.file_size;
        }
    // Runs with the Impl's mutex held, so nothing called from add_media may call back into a
    // service method that locks it.
    state.add_media(m);
    reply.json(200, {{"data", {{"id", id}}}});
  });

  routes.add("GET", "/api/project/{project}/media", [&state, &s](const Call& call, Reply& reply) {
    const auto who = check_bearer(call, reply, state);
    if (!who) return;
    const std::string project_id = call.params.at("project");
    const auto project = state.project(project_id);
    // Reading needs the right account but not the edit permission, so check_project is not used
    // here.
    if (!project || project->account_id != who->account_id) return reply.error(403, "Forbidden");
    const auto search = call.query_param("search");
    // Without a search the answer is the project's media list (the browsing side's request).
    if (!search) return answer_media_list(call, reply, state, *project);
    const std::string needle = lower(*search);
    nlohmann::json data = nlohmann::json::array();
    // Taken only for the search; the plain list has returned by now and does not need the upload
    // state.
    std::lock_guard lock(s.mutex);
    for (const auto& item : s.search_items)
      if (item.project_id == project_id && lower(item.filename).find(needle) != std::string::npos)
        data.push_back({{"id", item.id}, {"filename", item.filename}});
    reply.json(200, {{"data", data}});
  });
}

}  // namespace quillfern::fake
