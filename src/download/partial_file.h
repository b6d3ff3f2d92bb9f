// A download's partial file ("<name>.part" beside its destination): how it is named, opened and
// claimed, what its record says of it, and how its identity and content prove it is still the
// file this download wrote: what a resume may keep, and what a cancel may remove. Only the download that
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

// The record of a partial file that holds no bytes yet (made, or begun again from byte 0), stored
// durably before anything is written into it: its hash is the hash of no bytes. A record of no
// bytes proves nothing by itself; what ties it to the file is the file's identity (note_identity,
// below), taken from the file's own descriptor.
PartRecord claim_record();

// Notes the identity of the file open at `fd` in the record: device and inode, and where the
// file system keeps them, its birth time and inode generation.
void note_identity(PartRecord& record, int fd);

// Who owns a download's placements on a drive (files::placement_owner of this profile's data
// folder, "download" and the download's id): its claim at the destination is this.
std::string download_owner(std::string_view download_id);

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

// What a file at a download's partial name is to the download.
//   Own:         the download's, and its first record.size bytes are the recorded ones;
//   Short:       the download's (its identity), holding fewer bytes than the record (a drive that
//                lost flushed data, a repair tool that cut it): none of them can be kept;
//   NotOwn:      not proven the download's (or nothing there): to be left as it is;
//   Unreachable: it could not be looked at (its drive gone from under it);
//   Stopped:     the check of its bytes was asked to stop.
enum class Proof { Own, Short, NotOwn, Unreachable, Stopped };

// Whether the regular file open at `fd` (its lstat `st`) is the partial file the record describes
// beside `destination`, written by the download whose placement owner is `placer`
// (download_owner). It is not when its identity is another file's (where the file system keeps
// one, see PartRecord), nor when another owner holds the claim at the destination
// (drives without a non-replacing move keep one there for as long as a download may move its
// file onto that name). Else its content decides, whatever device and inode the drive gives it:
// its first record.size bytes hash to the record's hash, and bytes after them count only when the
// run that wrote them did not end with this record (after a clean stop none can be the
// download's). A record of no bytes proves nothing by itself: only the file's identity. A record
// kept before hashes were: the same device and inode, unchanged since. The hash of the proven
// bytes goes on in `hasher`; `progress` hears of the start, every read and the end, and `stop` is
// asked before every read.
Proof prove_own(int fd, const struct stat& st, const PartRecord& record, const std::filesystem::path& destination,
                std::string_view placer, ContentHash& hasher, const CheckHooks& hooks = {});

// prove_own for the partial file beside `destination`, looked at by name (never through a link):
// NotOwn when there is none or it is no regular file, Unreachable when it cannot be looked at
// (any error but a missing name). Reads the kept bytes: minutes on a slow card.
Proof prove_part(const std::filesystem::path& destination, const PartRecord& record, std::string_view download_id,
                 const CheckHooks& hooks = {});

// Whether the record is of a whole file: its content hash taken over all of its bytes, as many as
// the answer said the file has (kept once the body is complete, before the move onto the name).
bool records_whole_file(const PartRecord& record);

// Whether the regular file at `path` (never through a link) holds exactly the record's bytes:
// their number, and the content hash of all of them, and is no other file than the one recorded
// where its identity tells (`hooks` as for prove_own).
Proof holds_recorded_bytes(const std::filesystem::path& path, const PartRecord& record, const CheckHooks& hooks = {});

// Removes the destination's partial file when it is the owner's (the download's id): proven by
// prove_part, Own or Short (or, when `opened_here`, still the device and inode the owner's own run
// had open in this mount), and not being written by another download of this process. A missing
// file, or one that is not proven the owner's, is left alone. True when it was removed; an error
// when the removal failed.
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

// The record's file facts from the open descriptor, its identity with them; validator and total
// are kept. False, with the record as it was, when the descriptor cannot be asked.
bool refresh_record(PartRecord& record, int fd);

// The same device and inode as the record.
bool same_file(const struct stat& st, const PartRecord& record);

// The file is the one the record describes and nothing changed it since the record was taken.
bool unchanged(const struct stat& st, const PartRecord& record);

}  // namespace quillfern
