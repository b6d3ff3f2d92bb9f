// One file over HTTP into a partial file beside its destination ("<name>.part"): a fresh start
// or a ranged resume from a byte offset, a stop when the pause signal turns true, a progress
// call per written piece, and the move onto the destination once the body is complete.
//
//   auto downloader = Downloader::create(api);
//   RunInput in{job.id, job.part, [&](const PartRecord& r) { /* store it */ }};
//   RunOutput out;
//   auto outcome = downloader->download_file(url, dest, job.bytes_downloaded, job.total_bytes,
//                                            signal, [&](std::uint64_t n, std::uint64_t total) {...}, in, out);
//   job.part = out.record;                             // what the next run may resume
//   if (!outcome) ...                                  // the error text of the failure
//   else if (outcome->kind == DownloadOutcome::Kind::Paused) ... outcome->bytes ...
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/place_file.h"
#include "base/result.h"
#include "base/task.h"
#include "download/job.h"
#include "download/naming.h"
#include "download/partial_file.h"
#include "http/http.h"

namespace quillfern {

class ApiClient;

struct DownloadOutcome {
  enum class Kind { Completed, Paused };
  Kind kind = Kind::Completed;
  std::uint64_t bytes = 0;  // Paused: bytes of the file kept, counted from its first byte

  static DownloadOutcome completed() { return {Kind::Completed, 0}; }
  static DownloadOutcome paused(std::uint64_t bytes) { return {Kind::Paused, bytes}; }
  bool operator==(const DownloadOutcome&) const = default;
};

// The pause signal of one running download: false = go on, true = stop.
using PauseSignal = std::shared_ptr<Signal>;

// Bytes of the file so far (from its first byte) and the total (0 when unknown).
using ProgressReporter = std::function<void(std::uint64_t bytes, std::uint64_t total)>;

// What a run is given of the download it belongs to.
struct RunInput {
  RunInput(std::string owner_, std::optional<PartRecord> left_, std::function<void(const PartRecord&)> on_recorded_)
      : owner(std::move(owner_)), left(std::move(left_)), on_recorded(std::move(on_recorded_)) {}

  // The download's id: only the download that wrote a partial file resumes or removes it.
  std::string owner;
  // What the last run left: the record of this download's partial file (none: no partial file of
  // this download's).
  std::optional<PartRecord> left;
  // Called once an answer has been accepted, before its first byte is written, with the record of
  // the file being written, and again after every sync with the length synced: a run cut short by
  // the end of the program (or of the power) leaves a record of bytes that are on disk. The calls
  // after a sync may come from a task of the download's own, never two at once and never after
  // download_file has returned.
  std::function<void(const PartRecord&)> on_recorded;
  // The name the file was queued under, before any number: where the download must take another
  // name, the next free "<stem> (N)<ext>" is counted from it. Empty: the destination.
  std::filesystem::path wanted;
  // Called with the name the download is to end under (the one its partial file is beside) and
  // a record to store durably before it returns: the claim of a partial file the run has just
  // made, or begins again from byte 0, with the file's identity, before a byte is written into it
  // (a run cut short right after, by the end of the program or of the power, leaves a row that
  // knows that file, and no other at the name, as its own); the record of kept bytes a resume
  // writes after, once it no longer says the run that wrote them stopped there; and the record of
  // the whole file with the name its final move takes, before the move. A failure fails the run
  // with its text before the step it guards.
  std::function<Status(const std::filesystem::path&, const PartRecord&)> on_claiming;
  // Hears how far the check of the bytes a resume keeps has read (from the first byte) of those it
  // reads: at its start, after every read, and at its end. From the run's own thread.
  std::function<void(std::uint64_t checked, std::uint64_t total)> on_checked;
  // Where the destination folder's file system was mounted when the download was queued, and
  // which file system it was: a folder no longer on it is not available (see folder_available).
  // None: not known.
  std::optional<platform::Place> queued_place;
};

// What a run leaves, whichever way it ends.
struct RunOutput {
  // The record of the partial file this run leaves, for the next run's RunInput::left (a run
  // that ends before it touches the file leaves the one it was given); none once it has been
  // removed. Once the file is under its destination, the record of that whole file (its size,
  // total and content hash): a later run of the download finds it whole there and fetches nothing.
  std::optional<PartRecord> record;
  // The name the download is under, and ended under when it completed: the destination, or
  // the next free name when the destination or its partial file's name was taken (in whatever
  // spelling the drive compares names), or the name with the characters its drive refuses
  // replaced.
  std::filesystem::path destination;
  // The run had the partial file the record describes open as the download's own (made by it, or
  // proven by content): while its drive stays mounted, its device and inode still tell it.
  bool opened_here = false;
};

// A body is bounded by the time to connect and by the time in which no byte arrives, never by
// a total: a large original on a slow line must be able to finish. The destination's folder must
// exist (it is never made: a folder that is gone is a drive that is not there) and the download
// never replaces a file at its name: a name taken at the end gives the next free one.
//
// The partial file is synced in steps, every sync_bytes or sync_interval, whichever comes first,
// beside the transfer (the body does not wait for the disk), and the record the run stores counts
// only the bytes synced: after a power cut the stored
// length never covers bytes that did not reach the disk. A completed file is synced before it
// is moved onto its name, and the folder after the move.
struct DownloaderOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stall_limit{std::chrono::seconds(300)};
  std::uint64_t sync_bytes = 8 * 1024 * 1024;
  std::chrono::milliseconds sync_interval{std::chrono::seconds(2)};
  // Every sync of a file or folder goes through this when set (0 or -1 with errno, as fsync);
  // else through fdatasync for the steps and fsync for the end.
  files::SyncHook sync;
};

// The options of every placement call of one download (files::reserve_new, move_new_placement,
// release_new): its owner is the same for the download in every run of this profile and never
// another profile's, though two profiles may download into one folder of a card.
files::NewPlaceOptions download_placement(std::string_view download_id, files::SyncHook sync = {});

class Downloader {
 public:
  // Fails with "Failed to create HTTP client" when no HTTP client can be built.
  static Result<Downloader> create(std::shared_ptr<ApiClient> api, DownloaderOptions options = {});

  // Streams the URL into part_path(destination) from start_offset on and moves it onto the
  // destination when the body is complete. known_total 0 means unknown. Sends no credentials.
  // The file at the partial name is the download's own only when in.left proves it (prove_own:
  // its identity, no other owner's claim, its content); the check runs first, and a pause during
  // it answers Paused at start_offset with nothing changed. A resume continues the proven bytes
  // only while the server still has the same file (If-Range, the recorded total); else the own
  // file begins again at byte 0, as does one of its own that lost bytes. A file that is not proven
  // the download's is left as it is, and the run takes the next free name. A run that ends before
  // its first byte leaves no partial file and no record.
  Result<DownloadOutcome> download_file(const std::string& url, const std::filesystem::path& destination,
                                        std::uint64_t start_offset, std::uint64_t known_total,
                                        const PauseSignal& pause, const ProgressReporter& report,
                                        const RunInput& in, RunOutput& out) const;

  const std::shared_ptr<ApiClient>& api() const { return api_; }

 private:
  Downloader(http::Client client, std::shared_ptr<ApiClient> api, DownloaderOptions options)
      : client_(std::move(client)), api_(std::move(api)), options_(options) {}

  // The steps of download_file, on the run's partial file.
  struct Part;
  class Transfer;
  Status open_run_part(Part& part, const RunInput& in, std::uint64_t start_offset, const PauseSignal& pause) const;
  Status continue_left_part(Part& part, const RunInput& in, const PauseSignal& pause) const;
  Status claim_new_part(Part& part, const RunInput& in) const;
  Status keep_placement(const Part& part, const RunInput& in) const;
  std::optional<DownloadOutcome> already_placed(const std::filesystem::path& destination, const RunInput& in,
                                                std::uint64_t start_offset, const PauseSignal& pause,
                                                RunOutput& out) const;
  Result<DownloadOutcome> complete(Part& part, const RunInput& in, RunOutput& out) const;
  Status place(Part& part, const RunInput& in) const;

  http::Client client_;
  std::shared_ptr<ApiClient> api_;
  DownloaderOptions options_;
};

}  // namespace quillfern
