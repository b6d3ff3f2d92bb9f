// The permissions of the window's page on the host's own commands ("plugin:<group>|<command>"),
// the URL scopes of opening with the system, and what the window may navigate to.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quillfern::host {

// Where a page call comes from.
struct CallOrigin {
  std::string window = "main";  // the window's label
  bool local = true;            // the page is the app's own content (not a remote address)
};

// True for a name of the form "plugin:...": such calls pass the permission check.
bool is_host_command(std::string_view name);

// True when the resolved permissions let this window's page call the host command.
bool host_command_allowed(std::string_view key, const CallOrigin& origin);

// The resolved list of host commands open to the page of "main" (sorted).
std::span<const std::string_view> allowed_host_commands();

// "Command {} not allowed by ACL" for the key.
std::string not_allowed_text(std::string_view key);

// True when the text holds a control character (C0, DEL or C1) or is not valid UTF-8:
// such an address is never handed to the system.
bool has_control_characters(std::string_view text);

// The opener's URL scope: "mailto:*", "tel:*", "http://*", "https://*" (the scheme compared
// without regard to letter case).
bool opener_scope_allows(std::string_view url);

// The shell's open scope: ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool shell_scope_allows(std::string_view url);

// What the window does with a navigation of its page.
enum class Navigation {
  Allow,          // the app's own origin
  OpenExternally, // an address the opener scope allows: the system handler opens it instead
  Refuse,         // anything else
};
Navigation classify_navigation(std::string_view url, std::string_view own_origin);

// The URL without its query and fragment, for log lines.
std::string url_for_log(std::string_view url);

}  // namespace quillfern::host
