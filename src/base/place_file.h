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
//
// A download places its file across runs of the agent, and it must know its own leftovers on a
// drive that other profiles write to as well. Its calls, with one owner for all of them:
//
//   const files::NewPlaceOptions options(files::placement_owner(data_folder, "download", id), sync);
//   before the body is fetched:   reserve_new(destination, options)
//       Held: go on; Taken: the next free name; an error (a full drive): fail now.
//   once the body is whole:       move_new_placement(part, destination, options)
//       Placed: complete under the destination (a folder_unsynced text is logged, not a failure);
//       Taken: the next free name; an error: nothing was moved.
//   cancel, Retry, a name given up, a run that ends without placing:
//                                 release_new(destination, options)
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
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

  // Who places the file (placement_owner, below): an empty placeholder this owner left at the
  // name by a crash or holds by a reservation is its own and is finished, never taken for
  // somebody else's file. With no owner a placeholder is never recognised (the name then counts
  // as taken).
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

// The owner of a placement, the same for one thing placing a file in one profile whatever the run,
// and never the same for two: the profile's data folder (by its canonical path, so that any
// spelling of it gives the same owner), what places the file ("download", "proxy copy") and its
// id. Download and job ids are random, so the same id in two profiles means that one profile's
// folder was copied from the other's; the folder still tells them apart, and two profiles that
// download into one folder of a card never take each other's placeholder for their own. Only a
// hash of them is written onto the drive: the folder's path names the user.
std::string placement_owner(const std::filesystem::path& data_folder, std::string_view kind, std::string_view id);

// What the never-replacing move did. Placed means the file is under the target's name and `from`
// is gone, also when the folder's sync then failed: `folder_unsynced` holds that error ("Cannot
// sync the folder <folder>: <text>") and the bytes are there as far as the drive answered, so a
// caller reports the file as placed under the target (and logs the text); fetching or copying it
// again would only make a second copy (only a power cut before the drive writes its folder may
// still undo the move). An error result, on the other hand, means nothing was moved and `from`
// is where it was.
struct NewPlacement {
  Placed placed = Placed::Taken;
  std::optional<std::string> folder_unsynced;
};

// move_new, told in full; move_new answers a folder_unsynced placement as that error.
Result<NewPlacement> move_new_placement(const std::filesystem::path& from, const std::filesystem::path& target,
                                        const NewPlaceOptions& options);

enum class Reserved { Held, Taken };

// Takes what move_new will need to place a file at the target, so that a drive without room for
// it fails before a body is fetched rather than after: where the file system has the
// non-replacing rename or hard links, nothing (only a name that is taken answers Taken); else the
// claim and the empty placeholder, held until the move or release_new. Held again, and nothing
// made twice, for the owner that already holds them (a resumed run, or one after a crash). Taken
// when the name holds a file that is not the owner's empty placeholder (the user's, one the user
// wrote into, another owner's); the owner's claim of it goes then. "Cannot write <target>:
// <text>" when they cannot be made (a full drive: "No space left on device"), with nothing left.
// The owner must not be empty.
Result<Reserved> reserve_new(const std::filesystem::path& target, const NewPlaceOptions& options);

// Lets go of what the owner holds at the target for a file it will not place there: its
// placeholder, while the claim proves it the owner's and it is still empty, then the claim; the
// folder is then synced. A file at the name that is not that (the user's own, or the placeholder
// once the user wrote into it) stays, and so does anybody else's claim. Never after a Placed
// answer for this name: the placed file may be empty too. The system's text on a failure to
// remove: "Cannot remove <path>: <text>".
Status release_new(const std::filesystem::path& target, const NewPlaceOptions& options);

// Whose claim is held at the target (on drives that need one for the move): nobody's, the
// owner's, or another owner's (one that cannot be read counts as another's).
enum class ClaimHolder { None, Owner, Other };
ClaimHolder claim_holder(const std::filesystem::path& target, std::string_view owner);

}  // namespace quillfern::files
