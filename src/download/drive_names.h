// What the drive a download lands on can hold: names (the characters Windows-style drives
// refuse), the largest file and the room left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern {

// Whether the name holds a character Windows-style drives refuse (: ? * " < > |) or ends in a dot
// or a space, which such drives cannot keep.
bool has_drive_unsafe_part(std::string_view name);
bool ends_in_dot_or_space(std::string_view name);

// The name with those characters replaced by "_" and its trailing dots and spaces dropped; empty
// when nothing is left.
std::string drive_safe_name(std::string_view name);

// Whether a create answering this errno, in a folder that exists, is the drive refusing the name
// itself: exFAT's driver answers ENOENT, FAT32's EPERM, others EINVAL or EILSEQ.
bool name_refused(int error);

// Whether the drive holding `folder` refuses the characters Windows refuses: a probe file with one
// of them is created (and removed at once). Such a drive is read by systems that drop a trailing
// dot or space, so names for it are kept without them.
bool refuses_windows_names(const std::filesystem::path& folder);

// Whether the drive holding `folder` takes a plain name (a probe file, made and removed at once):
// where it does, a refusal of another name is a refusal of that name.
bool takes_plain_names(const std::filesystem::path& folder);

// The largest file a file system of this type (as mountinfo names it) can take, where that is
// known: the FAT family holds 4 GiB - 1. Every other type has none, also the ones a FUSE driver
// serves as "fuseblk" (exFAT and NTFS among them), which do not say what they hold. A file
// system's own refusal of a write (EFBIG) still ends a transfer with the system's text.
std::optional<std::uint64_t> largest_file_on(std::string_view type);

// The room a file system has left for files, where it says: FAT32's FUSE driver here, for one,
// answers no blocks at all, and a drive that says nothing is assumed to have room.
struct Room {
  std::uint64_t free = 0;   // bytes an ordinary user may still fill
  std::uint64_t block = 1;  // the unit a file's bytes take the drive in
  // What a file of `bytes` takes of the drive: whole blocks.
  std::uint64_t taken_by(std::uint64_t bytes) const { return (bytes + block - 1) / block * block; }
};
std::optional<Room> room_on(const std::filesystem::path& folder);

// largest_file_on for the file system that holds `folder`; none when that cannot be found.
// (pathconf's _PC_FILESIZEBITS is no answer: glibc gives 32 bits for every file system it has no
// entry for, tmpfs, NFS, SMB and the kernel's exFAT among them.)
std::optional<std::uint64_t> largest_file(const std::filesystem::path& folder);

}  // namespace quillfern
