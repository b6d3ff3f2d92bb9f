// Every file the agent keeps reaches its name the same way: written into a temporary file beside
// the target (a name nobody else uses), synced, moved into place, and the folder synced, so that
// after a crash or a power cut the name holds the old file or the whole new one, never a part.
//
// Two forms of the move:
// - replacing (the agent's private files: tokens, keys, notes): the target's old content goes;
// - never replacing (copies and downloads, which land in the user's folders): the name must be
//   free, else the caller learns it is taken and chooses another. A file the agent did not write
//   is never replaced, on any file system: renameat2(RENAME_NOREPLACE) where the file system has
//   it, else a hard link, else (FUSE exFAT and FAT32 refuse both) an exclusive placeholder made
//   with O_CREAT|O_EXCL that the temporary file is then renamed over. The placeholder's claim is
//   recorded first in a small claim file beside it, so that a crash between the two leaves an
//   empty placeholder that the same owner's next attempt recognises as its own.
//
//   auto temp = files::TempFile::create(target, 0666);          // beside target
//   write_all(temp->fd(), ...);
//   if (auto done = temp->finish(); !done) ...                   // synced and closed
//   auto placed = files::place_new(*temp, target, files::NewPlaceOptions(job_id));
//   if (placed && *placed == files::Placed::Taken) ... try "name (2).ext" ...
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quillfern::files {

// How far a sync of a file goes: its bytes and size (fdatasync), or all of it (fsync).
enum class SyncDepth { Data, Full };

// Stands in for fsync in tests that model a power cut: 0, or -1 with errno set.
using SyncHook = std::function<int(int fd)>;

// Syncs a descriptor; 0, or the errno of the failure (EINTR is retried).
int sync_descriptor(int fd, SyncDepth depth, const SyncHook& hook = {});

// Syncs a folder so that names moved into it outlive a power cut. Some file systems (FUSE
// drivers among them) cannot sync a folder at all and answer EINVAL, ENOTSUP or ENOSYS: their
// names are as durable as the driver makes them, and that is told apart from a real failure
// (EIO, a folder that is gone), which is an error "Cannot sync the folder <folder>: <text>".
enum class FolderSync { Synced, NotSupported };
Result<FolderSync> sync_folder(const std::filesystem::path& folder, const SyncHook& hook = {});

// The name a temporary file or claim beside `target` takes: ".<name>.<random>.<suffix>", the
// name cut at a character boundary so that the whole stays within 255 bytes.
std::string beside_name(std::string_view target_name, std::string_view random, std::string_view suffix);

// A temporary file beside its target, created exclusively (never inherited by a child, never
// through a link). Removed when dropped unless it was moved into place.
class TempFile {
 public:
  // "Cannot write <target>: <text>" when it cannot be made.
  static Result<TempFile> create(const std::filesystem::path& target, mode_t mode);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Writes all of the bytes; "Cannot write <target>: <text>" on failure.
  Status write(std::string_view bytes);
  // Syncs and closes it (both checked); "Cannot write <target>: <text>" on failure.
  Status finish(const SyncHook& hook = {});
  // Marks the file as kept where it now is (moved into place): it is no longer this object's to
  // remove when dropped.
  void mark_kept() { path_.clear(); }

 private:
  TempFile(int fd, std::filesystem::path path, std::filesystem::path target)
      : fd_(fd), path_(std::move(path)), target_(std::move(target)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path target_;
};

// Moves the finished temporary file over the target, whatever is there, then syncs the folder.
// "Failed to replace <target>: <text>" or the folder's sync error.
Status place_replacing(TempFile& temp, const std::filesystem::path& target, const SyncHook& hook = {});

// Writes the whole content through a temporary file of the given mode and moves it over the
// target (the folder must exist).
Status write_replacing(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                       const SyncHook& hook = {});

enum class Placed { Placed, Taken };

struct NewPlaceOptions {
  explicit NewPlaceOptions(std::string owner_id = {}, SyncHook sync_hook = {})
      : owner(std::move(owner_id)), sync(std::move(sync_hook)) {}

  // Who places the file (a job's or a download's id): an empty placeholder this owner left at
  // the name by a crash is its own and is finished, never taken for somebody else's file. With
  // no owner a placeholder is never recognised (the name then counts as taken).
  std::string owner;
  SyncHook sync;
  // Tests only: called after the placeholder is made and before the move over it.
  std::function<void()> after_placeholder;
};

// Moves the synced file at `from` (beside the target, on the same file system) to the target
// unless the name is taken: Placed, with the folder synced; Taken, with `from` left as it is.
// The system's text on any other failure: "Cannot write <target>: <text>".
Result<Placed> move_new(const std::filesystem::path& from, const std::filesystem::path& target,
                        const NewPlaceOptions& options = NewPlaceOptions());

// move_new for a TempFile; the temporary file is no longer the object's to remove once placed.
Result<Placed> place_new(TempFile& temp, const std::filesystem::path& target,
                         const NewPlaceOptions& options = NewPlaceOptions());

}  // namespace quillfern::files
