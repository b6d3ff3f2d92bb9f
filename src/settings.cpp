/*
 * Converts settings and accounts to and from JSON and gives enumerators their log text. The work
 * is delegated to the json templates, driven by the descriptions in settings.h, so keys and
 * variant names change there.
 */
#include "settings.h"

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "platform/paths.h"

namespace quillfern {

// The enumerator's value is the index, so texts must keep the declaration order: Qsv is 1 and
// gives "Qsv".
std::string_view log_form(HardwareEncoder encoder) {
  return json::DescribeEnum<HardwareEncoder>::texts[static_cast<std::size_t>(encoder)];
}

std::string_view log_form(ProxySaveLocation location) {
  return json::DescribeEnum<ProxySaveLocation>::texts[static_cast<std::size_t>(location)];
}

Result<std::string> Account::serialize() const { return json::to_text(*this); }

Result<Account> Account::deserialize(std::string_view text) { return json::from_text<Account>(text); }

AppSettings AppSettings::defaults() {
  AppSettings s;
  s.api_endpoint = build::kDefaultApiEndpoint;
  s.cache_directory = platform::cache_base_dir() / "QuillfernProxy" / "cache";
  return s;
}

Result<std::string> AppSettings::serialize() const { return json::to_text(*this); }

Result<AppSettings> AppSettings::deserialize(std::string_view text) {
  return json::from_text<AppSettings>(text);
}

Result<AppSettings> AppSettings::deserialize_value(const nlohmann::json& value) {
  return json::from_value<AppSettings>(value);
}

}  // namespace quillfern
