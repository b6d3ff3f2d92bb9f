// The bound of an upload whose parts go strictly one after another, each reported to the service
// and recorded durably before the next part is reported: the same upload made by the curl
// program, request by request, with a sync of a small file after each report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench_upload {

// Prints why and ends the benchmark, removing the folders given to remove_when_dying first (the
// part store's may hold gigabytes of memory).
[[noreturn]] void die(const std::string& why);
void remove_when_dying(const std::filesystem::path& folder);

// What one run of the curl program gave: the seconds of its transfer as it measured them
// (--write-out time_total, which leaves out the start of the program itself) and the rest of
// what its --write-out format printed.
struct CurlRun {
  double seconds = 0;
  std::string written;
};
// Runs curl with these arguments after "curl -sS -f"; the answer's body goes to body_file (or
// nowhere when empty). write_out is appended to "%{time_total} " in --write-out. Dies when curl
// fails.
CurlRun run_curl(const std::vector<std::string>& args, const std::filesystem::path& body_file,
                 const std::string& write_out = "");

// Where the time of curl's upload went, in seconds.
struct BoundTimes {
  double session = 0;  // start, further batches of part URLs, completion, media record
  double put = 0;      // the part PUTs, sending and answer
  double report = 0;   // the chunk status reports
  double sync = 0;     // the small file's write and sync after each report
  std::uint64_t parts = 0;
  std::string upload_id;
  double total() const { return session + put + report + sync; }
};

// The upload of the file whose parts (cut at the part size the service was told, in order) are
// the files part_files, made through the service at service_url with libcurl, every request as
// the agent makes it, on connections kept open like the agent's. sync_file is the small file
// written and synced after each report.
BoundTimes curl_parts_upload(const std::string& service_url, const std::string& token,
                             const std::vector<std::filesystem::path>& part_files, std::uint64_t file_size,
                             const std::filesystem::path& sync_file);

}  // namespace bench_upload
