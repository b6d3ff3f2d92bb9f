// Facts about the operating system, as the page reads them.
#pragma once

#include <optional>
#include <string>

namespace quillfern::host {

struct OsInfo {
  std::string eol;            // "\n"
  std::string os_type;        // "linux"
  std::string platform;       // "linux"
  std::string family;         // "unix"
  std::string version;        // the distribution's version ("12"), else the kernel release
  std::string arch;           // the processor architecture ("x86_64", "aarch64")
  std::string exe_extension;  // "" on this platform
};

OsInfo os_info();

// The user's locale as a language tag ("en-US"), from LC_ALL, LC_MESSAGES or LANG; none for the
// C and POSIX locales or when nothing is set.
std::optional<std::string> os_locale();

// The object that the page script places in every page, as JSON text (keys eol, os_type,
// platform, family, version, arch, exe_extension).
std::string os_info_json();

}  // namespace quillfern::host
