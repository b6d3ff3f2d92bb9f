/*
 * Decides what the page may call and which addresses may leave the application. Host commands are
 * looked up by exact name in a fixed list, and only for the local content of the window "main".
 * Addresses pass through a control-character test and a scope, one for the opener and a stricter
 * one for the shell; classify_navigation combines the first two to sort a navigation into allow,
 * open outside or refuse. The functions keep no state beyond a sorted list and a compiled pattern,
 * each built once on first use.
 */
#include "host/permissions.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "base/text.h"

namespace quillfern::host {
namespace {

// The host commands granted to the page of "main", for its local content only. Written out as
// the resolved list; no command is denied explicitly.
constexpr std::array<std::string_view, 103> kAllowed = {
    // app (7)
    "plugin:app|app_host_version", "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name",
    "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|version",
    // dialog (5)
    "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|message", "plugin:dialog|open",
    "plugin:dialog|save",
    // event (4)
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image (5)
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // opener (2)
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    // os (7)
    "plugin:os|arch", "plugin:os|exe_extension", "plugin:os|family", "plugin:os|locale", "plugin:os|os_type",
    "plugin:os|platform", "plugin:os|version",
    // path (8)
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // resources (1)
    "plugin:resources|close",
    // shell (1)
    "plugin:shell|open",
    // tray (11)
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // webview (4)
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window (26)
    "plugin:window|available_monitors", "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
    "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|theme", "plugin:window|title",
};

// binary_search needs sorted input; sorting a copy means the grouped list above need not be kept
// in byte order by hand. The static is built once, also when several threads come first together.
const std::array<std::string_view, 103>& sorted_allowed() {
  static const std::array<std::string_view, 103> sorted = [] {
    auto a = kAllowed;
    std::sort(a.begin(), a.end());
    return a;
  }();
  return sorted;
}

// The scheme of a URL in lower case ("" when the text has none).
std::string scheme_of(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    // The first character must be a letter; digits, "+", "-" and "." count only after it. So
    // "a1:x" has the scheme "a1", while "1a:x" and "/p:x" have none.
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

}  // namespace

// Looks at the prefix alone, so a "plugin:" name that is on no list is still a host command.
bool is_host_command(std::string_view name) { return name.starts_with("plugin:"); }

// The match is exact and case-sensitive. Being on the list does not mean being implemented:
// "plugin:tray|new" passes here and run_host_command then rejects it as not supported.
bool host_command_allowed(std::string_view key, const CallOrigin& origin) {
  if (origin.window != "main" || !origin.local) return false;
  const auto& list = sorted_allowed();
  return std::binary_search(list.begin(), list.end(), key);
}

// The span points into the static array, so it stays valid after the call.
std::span<const std::string_view> allowed_host_commands() { return sorted_allowed(); }

std::string not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

bool has_control_characters(std::string_view text) {
  // Invalid UTF-8 counts as a control character, which lets the loop below rely on well-formed
  // sequences and callers repeat accepted text. Empty text passes.
  if (!text::is_valid_utf8(text)) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

bool opener_scope_allows(std::string_view url) {
  // Each pattern is a scheme prefix followed by "*", which matches any rest.
  std::string scheme = scheme_of(url);
  std::string_view rest = url.substr(scheme.size() + (scheme.empty() ? 0 : 1));
  if (scheme == "mailto" || scheme == "tel") return true;
  if (scheme == "http" || scheme == "https") return rest.starts_with("//");
  return false;
}

// Narrower than the opener scope: ".+" needs one more character after the word character, so
// "tel:1" is refused and "tel:12" passes. The schemes are matched in lower case only, whereas
// scheme_of folds case for the opener.
bool shell_scope_allows(std::string_view url) {
  // \w as a Unicode word character: alphabetic (letters, letter numbers, marks), decimal digits,
  // connector punctuation and the two joiners.
  static const std::string word = R"([\pL\p{Nl}\pM\p{Nd}\p{Pc}\x{200C}\x{200D}])";
  // Compiled once and then shared by all calls; a const RE2 can be used from several threads.
  static const RE2 pattern("^((mailto:" + word + ")|(tel:" + word + ")|(https?://" + word + ")).+");
  return RE2::PartialMatch(url, pattern);
}

Navigation classify_navigation(std::string_view url, std::string_view own_origin) {
  if (url.starts_with(own_origin)) {
    std::string_view rest = url.substr(own_origin.size());
    // The prefix alone is not enough: with an origin ending in ":80", an address with port 8080
    // also starts with it. The rest would be "80", which is no path, query or fragment, so it is
    // not taken as the application's own page.
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return Navigation::Allow;
  }
  if (has_control_characters(url)) return Navigation::Refuse;
  // Anything outside the opener scope, such as a file: address, is refused and not handed to the
  // system.
  return opener_scope_allows(url) ? Navigation::OpenExternally : Navigation::Refuse;
}

// Drops the query and fragment, which can carry private values, before the address is logged:
// "/p?q=1#x" becomes "/p". With neither present, cut is npos and the whole text stays.
std::string url_for_log(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace quillfern::host
