// The two requests of share links, sent without any Authorization header and without the
// signed-in service client: the media behind a share token, and a fresh download URL of one of
// its files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/media_records.h"
#include "base/result.h"

namespace quillfern {

// The token of a pasted link: the text after the first "token=" up to the next "&"; a text
// without "token=" is the token itself. Neither trimmed nor decoded.
std::string extract_share_token(std::string_view link_or_token);

// GET {base}/api/media/shared?token={token}, 30 s in all.
Result<std::vector<SharedMediaItem>> get_shared_media(std::string_view base_url, std::string_view token);

// GET {base}/api/media/shared/download-url?token={}&filename={}&type={}, 30 s in all.
Result<std::string> get_shared_download_url(std::string_view base_url, std::string_view token,
                                            std::string_view filename, std::string_view download_type);

}  // namespace quillfern
