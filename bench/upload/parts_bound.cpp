/*
 * Uploads a file's parts through the service one after another and adds up where the time goes.
 * curl_parts_upload opens the session, then for each part sends the bytes, reports the part's ETag
 * and syncs a record, fetching further batches of URLs before it completes the upload. Its
 * requests share one Curl object, which holds only the latest answer, so body and ETag must be
 * read before the next request. run_curl stands apart: it starts the curl program and parses the
 * time that it prints. Failures end in die, which removes the registered folders before exiting.
 */
#include "parts_bound.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "json/json.h"
#include "upload/messages.h"
#include "../bench_spawn.h"

extern char** environ;

namespace bench_upload {

using namespace quillfern;

namespace {
// The list is built on the first call, so registering a folder does not depend on the order in
// which files initialise their statics.
std::vector<std::filesystem::path>& dying_folders() {
  static std::vector<std::filesystem::path> folders;
  return folders;
}
}  // namespace

// Only die removes the folder; on a normal end that stays with the caller.
void remove_when_dying(const std::filesystem::path& folder) { dying_folders().push_back(folder); }

void die(const std::string& why) {
  std::fprintf(stderr, "bench_upload: %s\n", why.c_str());
  // With an error_code remove_all reports a failure instead of throwing, so one stubborn folder
  // does not keep the others from being removed. The explicit removal is needed because std::exit
  // does not run the destructors of the callers' local objects.
  std::error_code ec;
  for (const auto& folder : dying_folders()) std::filesystem::remove_all(folder, ec);
  std::exit(1);
}

CurlRun run_curl(const std::vector<std::string>& args, const std::filesystem::path& body_file,
                 const std::string& write_out) {
  // -f turns an HTTP error status into a failing exit code, and -o keeps the answer's body out of
  // the text parsed below.
  std::vector<std::string> all = {"curl", "-sS", "-f", "-o", body_file.empty() ? "/dev/null" : body_file.string(),
                                  "-w", "%{time_total} " + write_out};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must not change or go away before the
  // program is started.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int out = bench::spawn_reading_output(pid, "curl", argv.data(), environ, true);
  if (out < 0) die("cannot run curl");
  std::string text;
  char buf[256];
  // Reads to the end before waiting: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The message quotes the last argument, so args must not be empty.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed: " + args.back());
  char* end = nullptr;
  CurlRun run;
  run.seconds = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || run.seconds <= 0) die("curl gave no transfer time: " + text);
  // strtod stops at the space after the time: "0.25 200" gives 0.25 seconds and "200" here.
  // Without a write_out only the space follows, and written is empty.
  run.written = std::string(end + (*end == ' ' ? 1 : 0));
  return run;
}

namespace {

// One libcurl handle for every request of the upload, as the agent has one client: its
// connections to the service and to the part store stay open from request to request, so no
// request pays for a connection set-up that the agent's does not.
class Curl {
 public:
  Curl() : h_(curl_easy_init()) {
    if (!h_) die("no curl handle");
  }
  ~Curl() { curl_easy_cleanup(h_); }
  // A copy would clean up the same handle twice.
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // A service request as the agent sends it: POST, JSON body, the bearer token. Gives its
  // seconds; the answer's body is in body().
  double post(const std::string& url, const std::string& token, const std::string& json) {
    // Must come before the options below, since it resets the handle.
    prepare(url);
    curl_slist* list = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    list = curl_slist_append(list, "Content-Type: application/json");
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    // libcurl keeps only the pointer, so json has to live until perform returns.
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
    const double seconds = perform(url);
    // The list can be freed only after the transfer, as libcurl does not copy it.
    curl_slist_free_all(list);
    return seconds;
  }

  // A PUT of the file's bytes, read by libcurl itself (fread); gives its seconds, the ETag in etag().
  double put(const std::string& url, const std::filesystem::path& file) {
    FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) die("cannot read " + file.string());
    prepare(url);
    // "Expect:" keeps curl from waiting for a 100 Continue that the part store never sends.
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h_, CURLOPT_READDATA, in);
    // With the size known, the PUT carries a Content-Length instead of a chunked body.
    curl_easy_setopt(h_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(std::filesystem::file_size(file)));
    const double seconds = perform(url);
    curl_slist_free_all(list);
    std::fclose(in);
    return seconds;
  }

  const std::string& body() const { return body_; }
  const std::string& etag() const { return etag_; }

 private:
  void prepare(const std::string& url) {
    curl_easy_reset(h_);  // keeps the open connections
    body_.clear();
    // Cleared so that an answer without an ETag shows as empty and not as the previous part's tag.
    etag_.clear();
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Curl::on_body);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Curl::on_header);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, this);
  }

  double perform(const std::string& url) {
    const auto from = std::chrono::steady_clock::now();
    const CURLcode done = curl_easy_perform(h_);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    // libcurl counts an answer such as 404 as a finished transfer, so the status is checked
    // separately. The message drops the URL's query, where a presigned URL carries its signature.
    if (done != CURLE_OK || status < 200 || status > 299)
      die(url.substr(0, url.find('?')) + ": " + curl_easy_strerror(done) + ", status " + std::to_string(status) +
          " " + body_);
    return seconds;
  }

  // An answer may arrive in several pieces, hence the append. Returning any other count would make
  // libcurl abort the transfer.
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    static_cast<Curl*>(self)->body_.append(data, size * n);
    return size * n;
  }
  // Gets one header line per call, not null-terminated. Names are compared without regard to case,
  // and the quotes stay part of the value: ETag: "abc" is kept as "abc" with its quotes.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    std::string line(data, size * n);
    if (line.size() > 5 && strncasecmp(line.c_str(), "etag:", 5) == 0) {
      line.erase(0, 5);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.erase(0, 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
      static_cast<Curl*>(self)->etag_ = line;
    }
    return size * n;
  }

  CURL* h_;
  std::string body_, etag_;
};

// Parses the latest answer, so it must run before the next request; what names the request in the
// error.
template <class T>
T answer_of(const Curl& curl, const char* what) {
  auto answer = json::from_http_body<T>(curl.body());
  if (!answer) die(std::string(what) + ": " + answer.error());
  return std::move(answer).value();
}

// The part's record after its report: the same few kilobytes rewritten in place and synced, the
// least a durable record of the upload's state can cost (the agent's store appends to its log).
double sync_record(int fd) {
  static const std::string record(8192, 'r');
  // The clock starts after the record is built, so the first call does not count that work.
  const auto from = std::chrono::steady_clock::now();
  if (::pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) die("cannot write the record");
  if (::fdatasync(fd) != 0) die("cannot sync the record");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

BoundTimes curl_parts_upload(const std::string& service_url, const std::string& token,
                             const std::vector<std::filesystem::path>& part_files, std::uint64_t file_size,
                             const std::filesystem::path& sync_file) {
  const int record = ::open(sync_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (record < 0) die("cannot open " + sync_file.string());
  const std::string project = "proj-1";
  Curl curl;
  BoundTimes t;

  StartUploadRequest start;
  start.file_name = "bench_curl_proxy.mp4";
  start.project_id = project;
  start.file_size = file_size;
  t.session += curl.post(service_url + "/api/project/media/start-upload", token, to_json_text(start));
  const auto started = answer_of<StartUploadResponse>(curl, "start-upload");
  const UploadSessionRequest session{started.upload_id, project};
  t.upload_id = started.upload_id;

  std::vector<PresignedUrl> batch = started.presigned_urls;
  // With 25 chunks and 10 URLs in the first answer more batches follow; with 10 and 10 the loop
  // ends after this one.
  bool more = started.total_chunks > batch.size();
  while (!batch.empty()) {
    for (const PresignedUrl& target : batch) {
      // Part numbers start at 1, so part 1 is part_files[0]; a zero would wrap around in the index
      // below.
      if (target.part_number == 0 || target.part_number > part_files.size()) die("a part URL beyond the file");
      t.put += curl.put(target.url, part_files[target.part_number - 1]);
      if (curl.etag().empty()) die("no ETag for part " + std::to_string(target.part_number));
      // Takes the ETag now, because the post below clears it.
      const ChunkStatusRequest report{started.upload_id, target.part_number, curl.etag(), project};
      t.report += curl.post(service_url + "/api/project/media/update-chunk-status", token, to_json_text(report));
      t.sync += sync_record(record);
      ++t.parts;
    }
    batch.clear();
    if (!more) break;
    t.session += curl.post(service_url + "/api/project/media/get-next-batch", token, to_json_text(session));
    const auto next = answer_of<NextBatchResponse>(curl, "get-next-batch");
    batch = next.presigned_urls;
    more = next.has_more_batches;
  }
  // Sent only after the parts of the batches received have been stored and reported.
  t.session += curl.post(service_url + "/api/project/media/complete-upload", token, to_json_text(session));
  CreateMediaRequest media;
  media.file.name = start.file_name;
  t.session += curl.post(service_url + "/api/project/" + project + "/media", token, to_json_text(media));
  ::close(record);
  return t;
}

}  // namespace bench_upload
