// Media lookup by file name: does the project already hold this upload, and which item is the
// proxy of a full-resolution file. Pure functions over the items of one media search answer;
// they send nothing and only log their decision.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events.h"
#include "upload/messages.h"

namespace quillfern {

// The final component of a path-like text (slash and backslash both separate) without its
// extension; a leading "." does not start an extension. A text without a final component
// (empty, "..") is its own stem.
std::string file_stem(std::string_view name);

// The file name of the first item that is the upload itself (its name equals upload_name or
// proxy_name) or shares its stem: the item's stem, minus one trailing "_proxy", equals
// comparison_name. comparison_name is already a stem (the source file's stem) and is compared
// as given, so "interview.v2" does not match an unrelated "interview.mov".
std::optional<std::string> find_duplicate(const std::vector<MediaItem>& items,
                                          std::string_view comparison_name,
                                          std::string_view proxy_name,
                                          std::string_view upload_name);

// The id of the first item named exactly upload_name that has an id and that held_elsewhere
// (when set) does not name as another job's: the media record an upload of that name made.
std::optional<std::string> find_media_record(
    const std::vector<MediaItem>& items, std::string_view upload_name,
    const std::function<bool(const std::string& id)>& held_elsewhere = {});

// The item that is the proxy of a full-resolution file with this base name (already lower-cased
// by base_name), or failing that any item of the same base name.
ProxyMatchResult find_proxy_match(const std::vector<MediaItem>& items, std::string_view base);

}  // namespace quillfern
