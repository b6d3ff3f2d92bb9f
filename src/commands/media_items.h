// The media records the browsing commands answer with, and the conversion of the service's
// media list entries into them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/media_records.h"
#include "base/time.h"
#include "json/json.h"

namespace quillfern {

// One medium of a project as the page shows it (keys as the page reads them).
struct ProjectMediaItem {
  std::string id;
  std::string filename;
  std::uint64_t file_size = 0;  // 0 when no size is known
  std::optional<std::string> thumbnail_url;
  UtcTime created_at{};
  std::string media_type;
  bool has_proxy = false;
  bool has_original = false;

  bool operator==(const ProjectMediaItem&) const = default;
};

// None for an entry without id or file name. `now` stands in for a missing or unreadable
// creation time.
std::optional<ProjectMediaItem> to_project_media_item(const ApiMediaItem& item, UtcTime now);

// The pasted share link as it may be logged: the text up to and including its first "token="
// (nothing for a bare token), at most 50 bytes, never cutting a character.
std::string share_link_for_log(std::string_view link_or_token);

}  // namespace quillfern

template <>
struct quillfern::json::Describe<quillfern::ProjectMediaItem> {
  using P = quillfern::ProjectMediaItem;
  static constexpr const char* name = "ProjectMediaItem";
  static constexpr auto fields = std::make_tuple(
      json::required("id", &P::id), json::required("filename", &P::filename),
      json::required("file_size", &P::file_size), json::optional("thumbnail_url", &P::thumbnail_url),
      json::required("created_at", &P::created_at), json::required("media_type", &P::media_type),
      json::required("has_proxy", &P::has_proxy), json::required("has_original", &P::has_original));
};
