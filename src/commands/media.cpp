// The browsing commands: a project's media, the media behind a share link, and a download URL.
// Each copies what it needs of the settings and lets go of them before any request.
#include <nlohmann/json.hpp>

#include "api/api_client.h"
#include "api/shared_links.h"
#include "base/log.h"
#include "commands/command.h"
#include "commands/media_items.h"
#include "lib.h"

namespace quillfern {
namespace {

// Asks the service's API for media and reshapes the answers for the caller. The signed-in commands
// copy the endpoint and key, refuse an empty key, build an ApiClient and send one request through
// it; a share link is resolved with its own token and the base URL, without the key. Raw project
// entries pass through to_project_media_item, which fills gaps and drops entries it cannot
// identify. Request failures are logged and returned with a prefix that names the step.
constexpr std::string_view kTarget = "quillfern_proxy_client_lib::commands::download";

// Tries the three keys in order and takes the first that holds a non-negative integer. Text,
// fractions and negative numbers are passed over, not treated as errors: {"size": "12",
// "file_size": 2048} gives 2048.
std::optional<std::uint64_t> metadata_size(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"size", "file_size", "FileSize"}) {
    const auto it = value.find(key);
    if (it == value.end()) continue;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

struct Endpoint {
  std::string base_url;
  std::string api_key;
};

// Both values are copied under one lock, so the URL and the key belong to the same state of the
// settings.
Endpoint endpoint_of(const commands::Call& call) {
  auto settings = call.state->settings->lock();
  return {settings->api_endpoint, settings->api_key};
}

}  // namespace

// An entry without an id or a filename gives none, and get_project_media leaves it out of its
// list. The time passed as now stands in for a creation time that is absent or does not parse as
// RFC 3339.
std::optional<ProjectMediaItem> to_project_media_item(const ApiMediaItem& item, UtcTime now) {
  if (!item.id || !item.filename) return std::nullopt;
  ProjectMediaItem out;
  out.id = *item.id;
  out.filename = *item.filename;
  if (item.thumbnail_url) {
    out.thumbnail_url = *item.thumbnail_url;
  } else if (item.thumbnail) {
    // Inline image data becomes a data URL: text that already starts with "data:" is kept, and
    // anything else is taken as base64 of a JPEG. It is used when the entry has no thumbnail URL.
    out.thumbnail_url = item.thumbnail->starts_with("data:") ? *item.thumbnail : "data:image/jpeg;base64," + *item.thumbnail;
  }
  // The entry's own file_size wins over size, and size over the metadata; metadata without a
  // usable size gives 0.
  if (item.file_size) out.file_size = *item.file_size;
  else if (item.size) out.file_size = *item.size;
  else if (item.metadata) out.file_size = metadata_size(*item.metadata).value_or(0);
  // False just when the proxy's filename equals the item's filename. With filename "a.mov", a
  // proxy named "a.mov" gives false, while "a_proxy.mp4" or no proxy gives true.
  out.has_original = !item.proxy_filename || *item.proxy_filename != *item.filename;
  const auto created = item.created_at ? parse_rfc3339(*item.created_at) : std::nullopt;
  out.created_at = created.value_or(now);
  out.media_type = item.type.value_or("unknown");
  out.has_proxy = item.proxy_filename.has_value();
  return out;
}

// Keeps the text up to and including the first "token=", so "?token=abc" is logged as "?token=".
// Input without that marker may be a bare token, so it gives an empty text.
std::string share_link_for_log(std::string_view link_or_token) {
  const auto at = link_or_token.find("token=");
  std::string_view shown = at == std::string_view::npos ? std::string_view() : link_or_token.substr(0, at + 6);
  if (shown.size() > 50) {
    // Byte 50 is the first one dropped. If a two-byte character fills bytes 49 and 50, byte 50 is
    // a continuation byte, so the cut moves back to 49 and the whole character goes.
    std::size_t cut = 50;
    // Back to the start of a character: UTF-8 continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut);
  }
  return std::string(shown);
}

namespace commands {
namespace {

Result<std::string> get_project_media(Call& call) {
  auto project_id = text_arg(call, "projectId");
  if (!project_id) return std::move(project_id).take_error();
  log::info(kTarget, "Fetching media for project: {}", *project_id);
  const Endpoint endpoint = endpoint_of(call);
  if (endpoint.api_key.empty()) return fail("Not signed in");
  auto api = ApiClient::create(endpoint.base_url, endpoint.api_key);
  if (!api) return std::move(api).take_error();
  auto entries = (*api)->get_project_media(*project_id);
  if (!entries) {
    log::error(kTarget, "Failed to fetch project media: {}", entries.error());
    return fail("Failed to fetch media: " + entries.error());
  }
  // Can end up shorter than the service's list, since entries that do not convert are skipped; the
  // count logged below is of those kept.
  std::vector<ProjectMediaItem> items;
  for (const auto& entry : *entries)
    if (auto item = to_project_media_item(entry, utc_now())) items.push_back(std::move(*item));
  log::info(kTarget, "Fetched {} media items for project {}", items.size(), *project_id);
  return json::to_text(items);
}

Result<std::string> resolve_share_link(Call& call) {
  auto link = text_arg(call, "linkOrToken");
  if (!link) return std::move(link).take_error();
  log::info(kTarget, "Resolving share link: {}", share_link_for_log(*link));
  // From here the token is used for the request, and the log gets its length alone.
  const std::string token = extract_share_token(*link);
  log::info(kTarget, "Extracted token (length={})", token.size());
  const std::string base_url = endpoint_of(call).base_url;
  auto items = get_shared_media(base_url, token);
  if (!items) {
    log::error(kTarget, "Failed to resolve share link: {}", items.error());
    return fail("Failed to load shared media: " + items.error());
  }
  log::info(kTarget, "Resolved share link: {} items", items->size());
  return json::to_text(*items);
}

Result<std::string> get_download_url(Call& call) {
  auto project_id = text_arg(call, "projectId");
  if (!project_id) return std::move(project_id).take_error();
  auto media_id = text_arg(call, "mediaId");
  if (!media_id) return std::move(media_id).take_error();
  auto type_arg = optional_text_arg(call, "downloadType");
  if (!type_arg) return std::move(type_arg).take_error();
  // An absent or null downloadType means "original"; a value of another type has already failed
  // above.
  const std::string download_type = type_arg->value_or("original");
  log::info(kTarget, "Getting download URL for project: {}, media: {}, type: {}", *project_id, *media_id,
            download_type);
  const Endpoint endpoint = endpoint_of(call);
  if (endpoint.api_key.empty()) return fail("Not signed in");
  auto api = ApiClient::create(endpoint.base_url, endpoint.api_key);
  if (!api) return std::move(api).take_error();
  auto answer = (*api)->get_download_url(*project_id, *media_id, download_type);
  if (!answer) {
    log::error(kTarget, "Failed to get download URL: {}", answer.error());
    return fail("Failed to get download URL: " + answer.error());
  }
  log::info(kTarget, "Got download URL for media {}", *media_id);
  // A body must answer with JSON text, so the URL is written as a quoted and escaped JSON string.
  return json::write_value(nlohmann::json(answer->url));
}

}  // namespace

std::vector<Row> media_commands() {
  return {
      {"get_project_media", get_project_media},
      {"resolve_share_link", resolve_share_link},
      {"get_download_url", get_download_url},
  };
}

}  // namespace commands
}  // namespace quillfern
