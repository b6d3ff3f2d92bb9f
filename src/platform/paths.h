// Per-user folders of the agent.
#pragma once

#include <filesystem>

namespace quillfern::platform {

// $XDG_DATA_HOME (else ~/.local/share) joined with "com.quillfern.proxy": the database and the
// page storage live here. Not created by this call.
std::filesystem::path app_data_dir();

// The folder of the refresh-token fallback file: "quillfern-proxy-client" beside app_data_dir().
std::filesystem::path token_dir();

// The base of the default cache folder: LOCALAPPDATA when set and valid UTF-8, else
// $XDG_CACHE_HOME, else ~/.cache; "." only when none of them is known.
std::filesystem::path cache_base_dir();

// Creates the folder (and its parents) and makes the last one 0700. Returns false on failure.
bool ensure_private_dir(const std::filesystem::path& dir);

}  // namespace quillfern::platform
