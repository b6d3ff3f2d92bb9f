// The proxy's files on disk: the cached proxy made durable before the store names it, and the
// copy of a proxy into a folder of the user's (beside the source, an output folder).
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace quillfern {

// Syncs the file's bytes, then its folder (so that its name is there too): after a power cut the
// file is there, whole. A fresh file that was never synced can come back empty or cut short.
// The system's text on failure.
Status sync_file_and_folder(const std::filesystem::path& file);

// Copies the proxy into the folder under the given name, synced, and answers the path it is at.
// A file is never written over: the copy goes under a temporary name beside its place first and
// is moved into a free place without replacing anything. A file that is already there with the
// proxy's exact bytes (this job's own earlier copy) is the copy; a file with other bytes is not
// the agent's, and the copy takes the first free name of "<stem> (2)<ext>", "<stem> (3)<ext>", ...
// A failed copy leaves nothing behind and answers the system's text:
//   "Cannot write <place>: <text>", "Cannot read <proxy>: <text>".
Result<std::filesystem::path> copy_proxy_to(const std::filesystem::path& proxy, const std::filesystem::path& folder,
                                            const std::string& name);

}  // namespace quillfern
