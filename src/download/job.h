// One download of the download queue and its status, with their JSON forms, and the item
// records of the queueing commands' `items` argument.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/time.h"
#include "json/json.h"

namespace quillfern {

// The lower-case names are the stored and JSON texts (see DescribeEnum below).
enum class DownloadStatus { Pending, Downloading, Paused, Completed, Failed };

// "pending", "downloading", "paused", "completed", "failed".
std::string_view download_status_text(DownloadStatus status);

// Reader of a stored status word: lower-cased first, then compared; any other word is Pending.
DownloadStatus parse_download_status(std::string_view text);

// What a download keeps of the partial file it wrote, so that a later run resumes only that file
// (unchanged since it was left) and only the same version of the remote file. Stored in the
// row's part_record column, never sent to the page.
struct PartRecord {
  std::uint64_t device = 0;  // the partial file this download wrote: device and inode
  std::uint64_t inode = 0;
  std::uint64_t size = 0;  // its length when the run left it
  std::int64_t changed_sec = 0;  // its change time then: any later write, cut or swap moves it
  std::int64_t changed_nsec = 0;
  std::string validator;   // strong ETag or Last-Modified of the whole-file answer; empty: none
  std::uint64_t total = 0;  // the whole file's size as that answer gave it; 0: unknown
  // Every validator that answer carried (a weak ETag too): a resume joins its bytes only when
  // the rest comes with the same ones.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  // The content hash (XXH3-128, hex) of its first `size` bytes as they were synced: what proves
  // the file unchanged at a resume on a drive that was ejected and put back, where device and
  // inode numbers are new. None in records written before it was kept.
  std::optional<std::string> hash;
  // The file's identity beside device and inode, which a removable drive's driver gives anew at
  // every mount: its birth time and inode generation where the file system keeps them (a file
  // made later at the same name has others, also where it is given the same inode number). None
  // where it keeps neither.
  std::optional<std::int64_t> born_sec;
  std::optional<std::int64_t> born_nsec;
  std::optional<std::uint64_t> generation;
  // The run that wrote the file ended with this record (a pause, a failure, the whole body): it
  // counts every byte the run wrote, so no byte beyond `size` is the download's.
  std::optional<bool> ended;
  // The name, in the destination's folder, that the final move of this whole file is taking:
  // stored before the move, so that a run after an end between the move and the row's write finds
  // the file there.
  std::optional<std::string> placed_as;

  bool operator==(const PartRecord&) const = default;
};

// The stored text of a record, and its reading; a text that does not read is no record.
std::string part_record_text(const PartRecord& record);
std::optional<PartRecord> parse_part_record(std::string_view text);

struct DownloadJob {
  std::string id;
  std::string media_id;    // empty for a share-link download
  std::string project_id;  // empty for a share-link download
  std::string filename;
  std::filesystem::path destination_path;
  DownloadStatus status = DownloadStatus::Pending;
  double progress = 0.0;  // fraction 0 to 1
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;  // 0 while the size is unknown
  std::optional<std::string> download_url;
  std::optional<UtcTime> url_expires_at;
  std::optional<std::string> error_message;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::string download_type;  // "original" or "proxy"
  std::optional<std::string> share_token;
  // Not part of the JSON form: the partial file this download wrote, if any (once it is placed,
  // the record of the whole file under destination_path).
  std::optional<PartRecord> part;
  // Not part of the JSON form: where the file system the destination's folder was on when the
  // download was queued is mounted, so that a run can tell that folder from the plain folder a
  // drive's fixed mount point becomes once the drive is out. None when it could not be told.
  std::optional<std::filesystem::path> destination_mount;
  // Not part of the JSON form: the identity of that file system (platform/file_system_id.h), so
  // that another card mounted at the same folder is not taken for it. Empty when none could be
  // told, and for rows stored before it was kept: the mount point alone decides then.
  std::string destination_file_system;

  // A new pending download of a project's medium.
  static DownloadJob create(std::string media_id, std::string project_id, std::string filename,
                            std::filesystem::path destination_path, std::string download_type);
  // A new pending download of a file behind a share link (media and project ids empty).
  static DownloadJob create_shared(std::string filename, std::filesystem::path destination_path,
                                   std::string share_token, std::string download_type);

  bool operator==(const DownloadJob&) const = default;
};

// What a download that has ended (cancelled, cleared) may still have on its drive: its partial
// file, and the claim and placeholder it held for its final move. Kept in the store, apart from
// the row, until they are released after their proof on a drive that is there (see
// download/leftovers.h).
struct DownloadLeftover {
  std::string id;  // the download's: the owner of what it made
  std::filesystem::path destination_path;  // the name it was to end under
  std::optional<PartRecord> part;  // the record of its partial file
  // It completed: the file at the name is the user's, and nothing is let go there.
  bool placed = false;
  // As the download's row kept it: the drive its folder was on.
  std::optional<std::filesystem::path> destination_mount;
  std::string destination_file_system;

  bool operator==(const DownloadLeftover&) const = default;
};

// A download stored paused at `bytes` (its partial file's length): its total is the whole file's
// as the partial file's record gives it, where known, and its progress the fraction of the two,
// so that a list read after a restart shows how far it got.
void keep_paused_count(DownloadJob& job, std::uint64_t bytes);

// One element of the `items` argument of queue_downloads.
struct QueueDownloadItem {
  std::string media_id;
  std::string filename;
};

// One element of the `items` argument of queue_shared_downloads.
struct QueueSharedDownloadItem {
  std::string filename;
};

}  // namespace quillfern

// JSON names: the keys below are what the page reads; keep them as they are.
template <>
struct quillfern::json::DescribeEnum<quillfern::DownloadStatus> {
  static constexpr const char* name = "DownloadStatus";
  static constexpr std::array<const char*, 5> texts = {"pending", "downloading", "paused", "completed", "failed"};
};

template <>
struct quillfern::json::Describe<quillfern::DownloadJob> {
  using J = quillfern::DownloadJob;
  static constexpr const char* name = "DownloadJob";
  static constexpr auto fields = std::make_tuple(
      json::required("id", &J::id), json::required("media_id", &J::media_id),
      json::required("project_id", &J::project_id), json::required("filename", &J::filename),
      json::required("destination_path", &J::destination_path), json::required("status", &J::status),
      json::required("progress", &J::progress), json::required("bytes_downloaded", &J::bytes_downloaded),
      json::required("total_bytes", &J::total_bytes), json::optional("download_url", &J::download_url),
      json::optional("url_expires_at", &J::url_expires_at), json::optional("error_message", &J::error_message),
      json::required("created_at", &J::created_at), json::required("updated_at", &J::updated_at),
      json::required("download_type", &J::download_type), json::optional("share_token", &J::share_token));
};

// Stored names of the part_record column's text; keep them as they are.
template <>
struct quillfern::json::Describe<quillfern::PartRecord> {
  using P = quillfern::PartRecord;
  static constexpr const char* name = "PartRecord";
  static constexpr auto fields = std::make_tuple(
      json::required("device", &P::device), json::required("inode", &P::inode), json::required("size", &P::size),
      json::required("changed_sec", &P::changed_sec), json::required("changed_nsec", &P::changed_nsec),
      json::required("validator", &P::validator), json::required("total", &P::total),
      json::optional("etag", &P::etag), json::optional("last_modified", &P::last_modified),
      json::optional("hash", &P::hash), json::optional("born_sec", &P::born_sec),
      json::optional("born_nsec", &P::born_nsec), json::optional("generation", &P::generation),
      json::optional("ended", &P::ended),
      json::optional("placed_as", &P::placed_as));
};

template <>
struct quillfern::json::Describe<quillfern::QueueDownloadItem> {
  static constexpr const char* name = "QueueDownloadItem";
  static constexpr auto fields = std::make_tuple(json::required("media_id", &quillfern::QueueDownloadItem::media_id),
                                                 json::required("filename", &quillfern::QueueDownloadItem::filename));
};

template <>
struct quillfern::json::Describe<quillfern::QueueSharedDownloadItem> {
  static constexpr const char* name = "QueueSharedDownloadItem";
  static constexpr auto fields =
      std::make_tuple(json::required("filename", &quillfern::QueueSharedDownloadItem::filename));
};
