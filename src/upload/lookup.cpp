/*
 * Compares names in a media search answer with the names of a local file and its upload. Each
 * search walks the items in the order given and stops at its first hit, so that order decides
 * between equal candidates. Names are compared exactly, except in find_proxy_match, which works on
 * lower-cased names.
 */
#include "upload/lookup.h"

#include "base/log.h"
#include "base/text.h"
#include "queue/job.h"

namespace quillfern {
namespace {

constexpr std::string_view kTarget = "quillfern_proxy_client_lib::upload::multipart";
constexpr std::string_view kProxySuffix = "_proxy";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Case matters here, unlike in is_proxy_named: "clip_proxy_proxy" gives "clip_proxy", and
// "clip_PROXY" stays whole.
std::string_view strip_one_proxy(std::string_view s) {
  return ends_with(s, kProxySuffix) ? s.substr(0, s.size() - kProxySuffix.size()) : s;
}

// The text before the last "." (all of it without one, nothing when it is the first character),
// lower-cased, ends with "_proxy".
bool is_proxy_named(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view before = dot == std::string_view::npos ? name : name.substr(0, dot);
  return ends_with(text::to_lower(before), kProxySuffix);
}

}  // namespace

std::string file_stem(std::string_view name) {
  // Walk back over trailing separators and "." components to the final component.
  std::string_view rest = name;
  // For "a/b/./" the pieces are "", "." and then "b", which becomes last. For "/" no piece
  // qualifies and last stays empty.
  std::string_view last;
  while (!rest.empty()) {
    auto sep = rest.find_last_of("/\\");
    std::string_view piece = sep == std::string_view::npos ? rest : rest.substr(sep + 1);
    rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(0, sep);
    if (piece.empty() || piece == ".") continue;
    last = piece;
    break;
  }
  if (last.empty() || last == "..") return std::string(name);
  auto dot = last.rfind('.');
  // Only the last dot counts: "clip.v2.mov" gives "clip.v2", while ".mov" stays ".mov".
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

std::optional<std::string> find_duplicate(const std::vector<MediaItem>& items,
                                          std::string_view comparison_name,
                                          std::string_view proxy_name,
                                          std::string_view upload_name) {
  // Both tests run on one item before the next is looked at, so an earlier stem match wins over a
  // later exact match.
  for (const auto& item : items) {
    if (!item.filename) continue;
    const std::string& f = *item.filename;
    if (f == upload_name || f == proxy_name) {
      log::info(kTarget, "Duplicate found (exact match): {}", f);
      return f;
    }
    std::string stem = file_stem(f);
    if (strip_one_proxy(stem) == comparison_name) {
      log::info(kTarget, "Duplicate found (base name match): {} matches {}", f, comparison_name);
      return f;
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_media_record(const std::vector<MediaItem>& items, std::string_view upload_name,
                                             const std::function<bool(const std::string& id)>& held_elsewhere) {
  for (const auto& item : items) {
    if (!item.id || !item.filename || *item.filename != upload_name) continue;
    // An empty std::function throws when called, so it is tested first. A held record is passed
    // over rather than ending the search, as a later item may carry the same name.
    if (held_elsewhere && held_elsewhere(*item.id)) {
      log::info(kTarget, "Media record {} of {} belongs to another job; not taken", *item.id, upload_name);
      continue;
    }
    return item.id;
  }
  return std::nullopt;
}

// Two passes, so that a proxy-named item late in the list still beats an earlier item that only
// shares the base name.
ProxyMatchResult find_proxy_match(const std::vector<MediaItem>& items, std::string_view base) {
  const MediaItem* match = nullptr;
  for (const auto& item : items) {
    if (item.filename && base_name(*item.filename) == base && is_proxy_named(*item.filename)) {
      match = &item;
      log::info(kTarget, "Found matching proxy for base '{}': {} (id: {})", base, *item.filename,
                text::debug_option(item.id));
      break;
    }
  }
  if (!match) {
    for (const auto& item : items) {
      if (item.filename && base_name(*item.filename) == base) {
        match = &item;
        log::info(kTarget, "Found matching media for base '{}': {} (id: {})", base,
                  *item.filename, text::debug_option(item.id));
        break;
      }
    }
  }
  ProxyMatchResult result;
  if (match) {
    result.has_match = true;
    // The id is copied as it stands: an item without one still sets has_match, so callers must
    // check the id separately.
    result.proxy_media_id = match->id;
    result.proxy_filename = match->filename;
    result.offer_create_proxy = false;
  } else {
    log::info(kTarget, "No matching media found for base name: {}", base);
    result.has_match = false;
    result.offer_create_proxy = true;
  }
  return result;
}

}  // namespace quillfern
