#include "base/place_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/content_hash.h"
#include "base/file_io.h"
#include "base/text.h"
#include "base/uuid.h"

namespace quillfern::files {
namespace {

constexpr std::size_t kNameMax = 255;

std::filesystem::path folder_of(const std::filesystem::path& p) {
  return p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
}

// A file system without an operation (a rename that refuses an existing name, a sync of a
// folder) answers one of these.
bool unsupported(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP; }
// ... and one without hard links one of these (FUSE exFAT and FAT32: EPERM).
bool no_hard_links(int error) {
  return error == EPERM || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK;
}

std::string claim_text(std::string_view owner) { return "quillfern placement " + std::string(owner) + "\n"; }

// The claim file of a placeholder at `target`: the name, cut to fit, and a hash of all of it, so
// that names alike in their first couple of hundred bytes never share a claim and a claim left by
// a crash holds nothing but its own name. The hash is of the name in lower case, so that on a
// drive that ignores letter case (where the drive folds the spelled part) two spellings of one
// name meet at one claim, as they meet at one placeholder.
std::filesystem::path claim_path(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const std::string folded = text::is_valid_utf8(name) ? text::to_lower(name) : name;
  return folder_of(target) / beside_name(name, content_hash(folded), "claim");
}

// Whether the claim file holds this owner's claim; false for anyone else's or an unreadable one.
bool claim_is(const std::filesystem::path& claim, std::string_view owner) {
  Fd f(::open(claim.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.get() < 0) return false;
  char buf[512];
  ssize_t n;
  do {
    n = ::read(f.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)) == claim_text(owner);
}

// A regular file of no bytes: what a placeholder is before the move over it.
bool empty_placeholder(const std::filesystem::path& target) {
  struct stat st {};
  return ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

Status folder_synced(const std::filesystem::path& folder, const SyncHook& hook) {
  auto synced = sync_folder(folder, hook);
  if (!synced) return std::move(synced).take_error();
  return {};
}

// The answer for a file now under its name: placed, with the folder's sync error beside it when
// that sync failed.
NewPlacement placed_in(const std::filesystem::path& folder, const SyncHook& hook) {
  NewPlacement placement{Placed::Placed, std::nullopt};
  if (auto synced = sync_folder(folder, hook); !synced) placement.folder_unsynced = synced.error();
  return placement;
}

// The name taken with O_CREAT|O_EXCL (the file system itself refuses a name anyone holds, in
// whatever spelling it compares names), the owner's claim written and synced before it: the claim
// is what tells this owner's empty placeholder, left by a crash or held by a reservation, from an
// empty file of somebody else's. Placed when the owner holds both (made now, or found); Taken
// when the name is somebody else's. The owner's claim goes with a Taken answer and an error.
Result<Placed> hold_placeholder(const std::filesystem::path& target, const NewPlaceOptions& options) {
  const auto folder = folder_of(target);
  const auto claim = claim_path(target);
  const std::string cannot = "Cannot write " + shown(target) + ": ";
  bool resumed = false;
  {
    Fd c(::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (c.get() < 0) {
      if (errno != EEXIST) return fail(cannot + system_text(errno));
      // Somebody else's placement of this name (under way, or cut short): the name is theirs.
      if (options.owner.empty() || !claim_is(claim, options.owner)) return Placed::Taken;
      resumed = true;
    } else {
      const int synced = write_all(c.get(), claim_text(options.owner)) ? sync_descriptor(c.get(), SyncDepth::Full, options.sync)
                                                                     : errno;
      const int closed = c.close();
      if (synced != 0 || closed != 0) {
        ::unlink(claim.c_str());
        return fail(cannot + system_text(synced != 0 ? synced : closed));
      }
      if (auto s = folder_synced(folder, options.sync); !s) {
        ::unlink(claim.c_str());
        return std::move(s).take_error();
      }
    }
  }
  const auto give_up = [&](Result<Placed> answer) {
    ::unlink(claim.c_str());
    return answer;
  };
  Fd p(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (p.get() < 0) {
    const int err = errno;
    if (err != EEXIST) return give_up(fail(cannot + system_text(err)));
    // Taken, unless it is the empty placeholder this owner's own earlier attempt made. A file
    // with bytes under this owner's claim is not a placeholder (an earlier attempt that moved its
    // file and was cut short before it dropped the claim, or the user's writing into it): not to
    // be replaced either.
    if (!resumed || !empty_placeholder(target)) return give_up(Placed::Taken);
  } else if (const int err = p.close(); err != 0) {
    ::unlink(target.c_str());
    return give_up(fail(cannot + system_text(err)));
  }
  return Placed::Placed;
}

// The last way: the file renamed over the owner's placeholder.
Result<NewPlacement> move_over_placeholder(const std::filesystem::path& from, const std::filesystem::path& target,
                                           const NewPlaceOptions& options) {
  auto held = hold_placeholder(target, options);
  if (!held) return std::move(held).take_error();
  if (*held == Placed::Taken) return NewPlacement{};
  if (options.after_placeholder) options.after_placeholder();
  const auto claim = claim_path(target);
  if (::rename(from.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (empty_placeholder(target)) ::unlink(target.c_str());
    ::unlink(claim.c_str());
    return fail("Cannot write " + shown(target) + ": " + system_text(err));
  }
  auto placement = placed_in(folder_of(target), options.sync);
  // The file is under its name: the claim has nothing left to prove, also where the folder could
  // not be synced.
  ::unlink(claim.c_str());
  return placement;
}

// Whether the never-replacing move into the target's folder comes down to the placeholder: the
// ways move_new takes, in its order, tried on an empty file of our own beside the target.
Result<bool> needs_placeholder(const std::filesystem::path& target) {
  const auto folder = folder_of(target);
  const std::string name = target.filename().string();
  const auto probe = folder / beside_name(name, new_uuid_v4(), "tmp");
  const auto moved = folder / beside_name(name, new_uuid_v4(), "tmp");
  const std::string cannot = "Cannot write " + shown(target) + ": ";
  {
    Fd f(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!f.open()) return fail(cannot + system_text(errno));
  }
  int err = 0;
  bool needed = false;
  if (::renameat2(AT_FDCWD, probe.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) == 0) {
    ::unlink(moved.c_str());
    return false;
  }
  if (!unsupported(errno)) {
    err = errno;
  } else if (::link(probe.c_str(), moved.c_str()) == 0) {
    ::unlink(moved.c_str());
  } else if (no_hard_links(errno)) {
    needed = true;
  } else {
    err = errno;
  }
  ::unlink(probe.c_str());
  if (err != 0) return fail(cannot + system_text(err));
  return needed;
}

}  // namespace

int sync_descriptor(int fd, SyncDepth depth, const SyncHook& hook) {
  for (;;) {
    const int r = hook ? hook(fd) : depth == SyncDepth::Data ? ::fdatasync(fd) : ::fsync(fd);
    if (r == 0) return 0;
    if (errno != EINTR) return errno != 0 ? errno : EIO;
  }
}

Result<FolderSync> sync_folder(const std::filesystem::path& folder, const SyncHook& hook) {
  const auto dir = folder.empty() ? std::filesystem::path(".") : folder;
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return fail("Cannot sync the folder " + shown(dir) + ": " + system_text(errno));
  const int err = sync_descriptor(d.get(), SyncDepth::Full, hook);
  if (err == 0) return FolderSync::Synced;
  if (unsupported(err)) return FolderSync::NotSupported;  // the same answers: no such operation here
  return fail("Cannot sync the folder " + shown(dir) + ": " + system_text(err));
}

std::string beside_name(std::string_view target_name, std::string_view random, std::string_view suffix) {
  const std::size_t extra = 1 + 1 + random.size() + 1 + suffix.size();  // ".", ".", ".": around the name
  std::string name(target_name);
  if (name.size() + extra > kNameMax) {
    std::size_t cut = kNameMax - extra;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    name.resize(cut);
  }
  return "." + name + "." + std::string(random) + "." + std::string(suffix);
}

Result<TempFile> TempFile::create(const std::filesystem::path& target, mode_t mode) {
  auto path = folder_of(target) / beside_name(target.filename().string(), new_uuid_v4(), "tmp");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail("Cannot write " + shown(target) + ": " + system_text(errno));
  return TempFile(fd, std::move(path), target);
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})), target_(std::move(other.target_)) {}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status TempFile::write(std::string_view bytes) {
  if (!write_all(fd_, bytes)) return fail("Cannot write " + shown(target_) + ": " + system_text(errno));
  return {};
}

Status TempFile::finish(const SyncHook& hook) {
  int err = sync_descriptor(fd_, SyncDepth::Full, hook);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fail("Cannot write " + shown(target_) + ": " + system_text(err));
  return {};
}

Status place_replacing(TempFile& temp, const std::filesystem::path& target, const SyncHook& hook) {
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    return fail("Failed to replace " + shown(target) + ": " + system_text(errno));
  temp.mark_kept();
  return folder_synced(folder_of(target), hook);
}

Status write_replacing(const std::filesystem::path& target, std::string_view bytes, mode_t mode, const SyncHook& hook) {
  auto temp = TempFile::create(target, mode);
  if (!temp) return std::move(temp).take_error();
  // The mode asked for exactly, whatever the umask took away (a umask never widens it); a file
  // system that keeps no modes (FAT) has none to set.
  if (::fchmod(temp->fd(), mode) != 0 && !unsupported(errno)) return fail("Cannot write " + shown(target) + ": " + system_text(errno));
  if (auto w = temp->write(bytes); !w) return w;
  if (auto f = temp->finish(hook); !f) return f;
  return place_replacing(*temp, target, hook);
}

Result<NewPlacement> move_new_placement(const std::filesystem::path& from, const std::filesystem::path& target,
                                        const NewPlaceOptions& options) {
  const std::string cannot = "Cannot write " + shown(target) + ": ";
  // A name taken is taken, unless by the empty placeholder this owner's cut attempt or
  // reservation left.
  const auto taken = [&]() -> Result<NewPlacement> {
    if (options.owner.empty() || !empty_placeholder(target) || !claim_is(claim_path(target), options.owner))
      return NewPlacement{};
    return move_over_placeholder(from, target, options);
  };
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return taken();
    if (!unsupported(errno)) return fail(cannot + system_text(errno));
    if (::link(from.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) return taken();
      if (!no_hard_links(errno)) return fail(cannot + system_text(errno));
      return move_over_placeholder(from, target, options);
    }
    // The file now has both names; the temporary one goes (a crash before that leaves only a
    // stray temporary file, never a second copy under a user's name).
    ::unlink(from.c_str());
  }
  return placed_in(folder_of(target), options.sync);
}

Result<Placed> move_new(const std::filesystem::path& from, const std::filesystem::path& target,
                        const NewPlaceOptions& options) {
  auto placement = move_new_placement(from, target, options);
  if (!placement) return std::move(placement).take_error();
  if (placement->folder_unsynced) return fail(*placement->folder_unsynced);
  return placement->placed;
}

Result<Placed> place_new(TempFile& temp, const std::filesystem::path& target, const NewPlaceOptions& options) {
  auto placed = move_new(temp.path(), target, options);
  if (placed && *placed == Placed::Placed) temp.mark_kept();
  return placed;
}

std::string placement_owner(const std::filesystem::path& data_folder, std::string_view kind, std::string_view id) {
  std::error_code ec;
  auto folder = std::filesystem::weakly_canonical(data_folder, ec);
  if (ec) folder = data_folder;
  // Each part with its length before it, so that no two different triples join to one text.
  std::string parts;
  for (std::string_view part : {std::string_view(folder.native()), kind, id})
    parts += std::to_string(part.size()) + ":" + std::string(part) + ";";
  return content_hash(parts);
}

Result<Reserved> reserve_new(const std::filesystem::path& target, const NewPlaceOptions& options) {
  const std::string cannot = "Cannot write " + shown(target) + ": ";
  if (options.owner.empty()) return fail(cannot + "no owner to hold the name for");
  auto needed = needs_placeholder(target);
  if (!needed) return std::move(needed).take_error();
  if (!*needed) {
    // Nothing to take where the move itself refuses a taken name; one taken now is told at once.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return Reserved::Taken;
    if (errno != ENOENT) return fail(cannot + system_text(errno));
    return Reserved::Held;
  }
  auto held = hold_placeholder(target, options);
  if (!held) return std::move(held).take_error();
  if (*held == Placed::Taken) return Reserved::Taken;
  // The placeholder's name, like the claim's, must outlive a power cut before the move.
  if (auto s = folder_synced(folder_of(target), options.sync); !s) {
    if (empty_placeholder(target)) ::unlink(target.c_str());
    ::unlink(claim_path(target).c_str());
    return std::move(s).take_error();
  }
  return Reserved::Held;
}

Status release_new(const std::filesystem::path& target, const NewPlaceOptions& options) {
  const auto claim = claim_path(target);
  if (options.owner.empty() || !claim_is(claim, options.owner)) return {};
  // The placeholder first: a claim left without it by a crash still proves nothing but its own
  // name, while a placeholder left without its claim would be nobody's for good. Between the check
  // and the unlink lies a window of one system call in which a write into the placeholder would go
  // with it; no call removes a file by its descriptor, and the name leaves no other way.
  if (empty_placeholder(target) && ::unlink(target.c_str()) != 0 && errno != ENOENT)
    return fail("Cannot remove " + shown(target) + ": " + system_text(errno));
  if (::unlink(claim.c_str()) != 0 && errno != ENOENT)
    return fail("Cannot remove " + shown(claim) + ": " + system_text(errno));
  return folder_synced(folder_of(target), options.sync);
}

ClaimHolder claim_holder(const std::filesystem::path& target, std::string_view owner) {
  const auto claim = claim_path(target);
  struct stat st {};
  if (::lstat(claim.c_str(), &st) != 0 && errno == ENOENT) return ClaimHolder::None;
  return !owner.empty() && claim_is(claim, owner) ? ClaimHolder::Owner : ClaimHolder::Other;
}

}  // namespace quillfern::files
