/*
 * Gathers the operating-system facts from the os-release files, uname and the locale variables,
 * and hands them out as a struct or as JSON text. Nothing is cached, so each call reads its
 * sources again.
 */
#include "host/os_info.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace quillfern::host {
namespace {

std::string os_release_version() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("VERSION_ID=")) continue;
      // 11 is the length of "VERSION_ID=". VERSION_ID="12" gives 12; the size test keeps a lone
      // quote from being taken as a pair.
      std::string v = line.substr(11);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      if (!v.empty()) return v;
    }
  }
  return {};
}

}  // namespace

OsInfo os_info() {
  OsInfo info{"\n", "linux", "linux", "unix", os_release_version(), "unknown", ""};
  struct utsname u {};
  if (uname(&u) == 0) {
    info.arch = u.machine;
    // The kernel release stands in only when neither file gave a version.
    if (info.version.empty()) info.version = u.release;
  }
  return info;
}

std::optional<std::string> os_locale() {
  const char* value = nullptr;
  // The first non-empty variable decides, even if it is "C" and a later one names a language.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      value = v;
      break;
    }
  }
  if (!value) return std::nullopt;
  std::string tag(value);
  // "de_DE.UTF-8" becomes "de_DE" and later "de-DE"; "C.UTF-8" becomes "C" and gives none.
  tag = tag.substr(0, tag.find_first_of(".@"));
  if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::string os_info_json() {
  OsInfo i = os_info();
  nlohmann::ordered_json j = {{"eol", i.eol},         {"os_type", i.os_type}, {"platform", i.platform},
                              {"family", i.family},   {"version", i.version}, {"arch", i.arch},
                              {"exe_extension", i.exe_extension}};
  return j.dump();
}

}  // namespace quillfern::host
