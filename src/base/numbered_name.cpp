/*
 * Builds numbered variants of a file name and asks the file system about each until one is vacant.
 * Nothing is created here, so a free answer holds only for the moment of the check.
 */
#include "base/numbered_name.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace quillfern::files {
namespace {

constexpr std::size_t kNameMax = 255;

}  // namespace

std::filesystem::path numbered_name(const std::filesystem::path& wanted, int n) {
  if (n <= 1) return wanted;
  const std::filesystem::path name = wanted.filename();
  const std::string mark = " (" + std::to_string(n) + ")";
  std::string stem = name.stem().string();
  // Only the last extension stays behind the number: "a.tar.gz" becomes "a.tar (2).gz".
  std::string extension = name.extension().string();
  if (extension.size() + mark.size() >= kNameMax) {
    stem = name.string();
    extension.clear();
  }
  // With " (2)" and ".mov" the stem may take 255 - 4 - 4 = 247 bytes.
  const std::size_t room = kNameMax - mark.size() - extension.size();
  if (stem.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    stem.resize(cut);
  }
  return wanted.parent_path() / (stem + mark + extension);
}

NameState name_state(const std::filesystem::path& name) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link also counts as taken.
  if (::lstat(name.c_str(), &st) == 0) return NameState::Taken;
  if (errno == ENOENT) return NameState::Free;
  if (errno == ENAMETOOLONG) return NameState::TooLong;
  return NameState::Unknown;
}

std::optional<std::filesystem::path> first_free_name(
    const std::filesystem::path& wanted, const std::function<bool(const std::filesystem::path&)>& also_taken) {
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    auto candidate = numbered_name(wanted, n);
    // TooLong and Unknown are passed over too; an overlong wanted name can still succeed from n =
    // 2, where it is shortened.
    if (name_state(candidate) != NameState::Free || (also_taken && also_taken(candidate))) continue;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace quillfern::files
