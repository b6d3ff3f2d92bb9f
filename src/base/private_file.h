// Files that hold secrets are all written the same way (base/place_file.h, its replacing form): a
// 0600 temporary file beside the target (never inherited by a child), written, synced and closed
// with every step checked, then renamed over the target, and the folder synced so that the rename
// itself survives a crash. A reader sees the old content or the new, never a part of either.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfern::files {

// Replaces the file's whole content. The folder must exist (callers make it 0700).
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file, opened without being inherited by children; none when it does not
// exist; an error for any other failure. Reads at most max_bytes (a longer file is an error).
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace quillfern::files
