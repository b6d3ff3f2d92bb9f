// A download's partial file ("<name>.part" beside its destination): how it is named, opened and
// claimed, what its record says of it, and how its content proves it is still the file this
// download wrote: what a resume may keep, and what a cancel may remove. Only the download that
// wrote a partial file touches it; within this process a claim keeps a second download of the
// same destination from writing or removing it meanwhile.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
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

// The record a download stores, durably, before it makes a partial file or begins one again from
// byte 0: it counts no bytes, so nothing of the file at the name needs proving, and its mere
// presence tells a later start that the file at that name is the download's own (a file made by
// a run that ended before its first record). Its hash is the hash of no bytes.
PartRecord claim_record();

// What a download left running keeps at start, read from its record and the partial file's size
// alone (never its content, which on a slow card takes minutes): the record's durable length,
// unless the file at the name is there and shorter (it cannot hold the bytes). A file that cannot
// be reached (its drive out) keeps the count: the resume proves it once the drive is back.
std::uint64_t kept_count(const std::filesystem::path& destination, const PartRecord& record);

// How far a check of a partial file's content got, and whether it is to stop (a pause or a
// cancel of the download it belongs to, answered within one read of the file).
struct CheckHooks {
  std::function<void(std::uint64_t checked, std::uint64_t total)> progress;
  std::function<bool()> stop;
};

enum class Proof { Own, NotOwn, Stopped };

// Whether the regular file open at `fd` is the one the record describes, by its content: its
// first record.size bytes hash to the record's hash, whatever device and inode the drive gives
// it and however many bytes follow (written after the record was taken; they were never known to
// be on disk). A record of no bytes, the claim, needs no proof. A record kept before hashes were:
// the same device and inode, unchanged since. The hash of the proven bytes goes on in `hasher`.
// `progress` hears of the start, every read and the end; `stop` is asked before every read.
Proof prove_own(int fd, const struct stat& st, const PartRecord& record, ContentHash& hasher,
                const CheckHooks& hooks = {});

// Whether the record is of a whole file: its content hash taken over all of its bytes, as many as
// the answer said the file has (kept once the body is complete, before the move onto the name).
bool records_whole_file(const PartRecord& record);

// Whether the regular file at `path` (never through a link) holds exactly the record's bytes:
// their number, and the content hash of all of them (`hooks` as for prove_own).
Proof holds_recorded_bytes(const std::filesystem::path& path, const PartRecord& record, const CheckHooks& hooks = {});

// Removes the destination's partial file when it is the owner's: proven by its content (or, when
// `opened_here`, still the device and inode the owner's own run had open in this mount), and not
// being written by another download of this process. A missing file, or one that is not proven
// the owner's, is left alone. True when it was removed; an error when the removal failed.
Result<bool> remove_part_file(const std::filesystem::path& destination, const std::string& owner,
                              const std::optional<PartRecord>& record, bool opened_here = false);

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

}  // namespace quillfern
