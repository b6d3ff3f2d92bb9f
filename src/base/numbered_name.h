// The one numbering of free names, for every file the agent saves into a user's folder (a
// download at queue time and at run time, a kept copy): "name.ext", "name (2).ext", "name (3).ext",
// ... up to kMaxNumberedNames names. Every numbered name fits the file system's 255 bytes: where
// "<stem> (N)<ext>" would not, the stem is cut at a character boundary first. Only a name the
// file system says nothing is at is free; a name it refuses as too long never is.
//
//   auto name = files::first_free_name(folder / "clip.mov");     // "clip (2).mov" when taken
//   for (int n = 1; n <= files::kMaxNumberedNames; ++n) {
//     const auto candidate = files::numbered_name(wanted, n);
//     if (files::name_state(candidate) == files::NameState::TooLong) continue;
//     ... try to take it; on "taken", go on ...
//   }
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace quillfern::files {

// How many names of one wanted name are tried, the name itself included.
inline constexpr int kMaxNumberedNames = 10000;

// The n-th name of `wanted`: n 1 (or less) is `wanted` itself, as it is; from 2 on
// "<stem> (n)<ext>" in the same folder, the stem cut at a UTF-8 character boundary so that the
// file name stays within 255 bytes. An extension too long to keep beside " (n)" counts as part
// of the stem.
std::filesystem::path numbered_name(const std::filesystem::path& wanted, int n);

// What the file system says of a name: nothing there (Free); something there, in whatever
// spelling it compares names (Taken); the name is longer than it keeps (TooLong); or anything
// else it answered (Unknown: a folder that may not be searched, or is gone).
enum class NameState { Free, Taken, TooLong, Unknown };
NameState name_state(const std::filesystem::path& name);

// The first of wanted's numbered names that is Free and that `also_taken` (when given) does not
// claim: names held in records rather than on disk. None when all kMaxNumberedNames are taken.
std::optional<std::filesystem::path> first_free_name(
    const std::filesystem::path& wanted, const std::function<bool(const std::filesystem::path&)>& also_taken = {});

}  // namespace quillfern::files
