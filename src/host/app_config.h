// The application's configuration as the host needs it, fixed when the program is built:
// identity, the one window, the content security policy, icons, companion programs, the embedded
// web interface and the window icon. The window's permissions are in host/permissions.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillfern::host {

struct AssetTable;

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // the page, a path of the embedded assets
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool resizable = true;
  bool drag_drop = true;  // dropped files reach the page as the host's drag-drop event
  bool focus = true;
  bool visible = true;
};

// Raw pixels: red, green, blue, alpha per pixel, row by row from the top.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// The name the agent shows itself by: window titles, dialogs.
inline constexpr const char* kProductName = "Quillfern Agent";

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // exactly one: "main"
  std::string csp;
  std::string dev_url;        // where a development build of the page is served
  std::string frontend_dist;  // the folder whose files are embedded, relative to the configuration
  std::vector<std::string> icons;
  std::vector<std::string> external_bins;
  const AssetTable* assets = nullptr;
  PackageInfo package;
  WindowIcon icon;

  const WindowConfig& main_window() const { return windows.front(); }
};

// Assembles the configuration from constants. Called once at start.
AppConfig build_app_config();

// The start-up's way of building it: build_app_config on a thread of its own with an 8 MiB stack
// (the record is large), waiting for that thread. Fails with "unable to create thread with 8MiB
// stack" when the thread cannot be started, and with "Failed to create the application
// configuration: <reason>" when building fails; the program then ends with exit code 101 before
// any window opens.
Result<AppConfig> build_app_config_on_own_thread();
inline constexpr int kConfigFailureExitCode = 101;

// The scheme and origin from which the window loads the embedded page.
inline constexpr const char* kAppScheme = "quillfern";
inline constexpr const char* kAppOrigin = "quillfern://localhost";

}  // namespace quillfern::host
