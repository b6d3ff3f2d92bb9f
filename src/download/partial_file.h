// A download's partial file ("<name>.part" beside its destination): how it is named, opened and
// claimed, what its record says of it, and how its content proves it is still the file this
// download wrote: what a resume may keep, and what a cancel may remove. Only the download that
// wrote a partial file touches it; within this process a claim keeps a second download of the
// same destination from writing or removing it meanwhile.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/content_hash.h"
#include "base/result.h"
#include "download/job.h"

namespace quillfern {

// "<destination file name>.part" in the destination's folder ("download.part" when the
// destination has no file name or one that is not UTF-8). A name too long to take the suffix is
// cut at a character boundary and marked with a hash of the whole name, so that it still fits
// the file system's 255 bytes and two long names sharing a beginning stay apart.
std::filesystem::path part_path(const std::filesystem::path& destination);

// Deletes the destination's partial file when it is the owner's: the file `record` describes
// and no other download's running claim. A missing file, or one that is someone else's, is
// left alone and answers success.
Status remove_part_file(const std::filesystem::path& destination, std::string_view owner,
                        const std::optional<PartRecord>& record);

// The destination's partial file cut to the record's length when its first bytes are still the
// ones the record's hash names (however the drive was mounted since; a record without a hash:
// the same device and inode) and it holds at least that many: whatever lies behind the stored
// length was never known to be on disk (a zero tail after a power cut, bytes another program
// appended). None otherwise. Used at start for a download that was running when the program
// ended.
std::optional<PartRecord> own_part_file(const std::filesystem::path& destination, const PartRecord& record);

// The record of a download whose partial file own_part_file no longer proves its own: none of its
// bytes count, and it names the file at the partial name as it is now (a drive put back gives it
// another device and inode), which is still this download's: its resume starts that file again
// from byte 0 and its cancel removes it.
PartRecord adopt_part_file_from_zero(const std::filesystem::path& destination, const PartRecord& record);

// Whether the record is of a whole file: its content hash taken over all of its bytes, as many as
// the answer said the file has (kept once the body is complete, before the move onto the name).
bool records_whole_file(const PartRecord& record);

// Whether the regular file at `path` (never through a link) holds exactly the record's bytes:
// their number, and the content hash of all of them.
bool holds_recorded_bytes(const std::filesystem::path& path, const PartRecord& record);

// The in-process claim of one partial file by one download, held while the object lives. Not
// held when another download of this process holds it.
class PartClaim {
 public:
  PartClaim(const std::filesystem::path& part, const std::string& owner);
  ~PartClaim();
  PartClaim(const PartClaim&) = delete;
  PartClaim& operator=(const PartClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::string key_;
  bool held_ = false;
};

// "Failed to open file: <part> is not a regular file".
std::string not_regular(const std::filesystem::path& part);

// Opens the partial file for writing without blocking (a FIFO or a device at the name must never
// hold the task) and never through a link; anything but a regular file is refused.
Result<int> open_part(const std::filesystem::path& part, bool create);

// The record's file facts from the open descriptor; validator and total are kept.
void refresh_record(PartRecord& record, int fd);

// The same device and inode as the record.
bool same_file(const struct stat& st, const PartRecord& record);

// The file is the one the record describes and nothing changed it since the record was taken.
bool unchanged(const struct stat& st, const PartRecord& record);

// Whether the open file's first record.size bytes are the ones the record's hash names; a record
// kept before hashes were: the same device and inode and nothing changed since. The hash of those
// bytes goes on in `hasher`, to which the rest of the download is added.
bool proven_own(int fd, const struct stat& st, const PartRecord& record, ContentHash& hasher);

}  // namespace quillfern
