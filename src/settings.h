// The user's settings record, its accounts and its two enumerations, with their JSON forms.
// The JSON keys are the field names (the stored settings row and the page depend on them).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace quillfern {

// JSON and log text: the variant name.
enum class HardwareEncoder { Nvenc, Qsv, VideoToolbox, None };
enum class ProxySaveLocation { SameAsSource, Custom };

std::string_view log_form(HardwareEncoder encoder);
std::string_view log_form(ProxySaveLocation location);

struct Account {
  std::string id;
  std::string name;
  std::optional<std::string> permission;

  Result<std::string> serialize() const;
  static Result<Account> deserialize(std::string_view text);

  bool operator==(const Account&) const = default;
};

struct AppSettings {
  std::string api_endpoint;
  std::string api_key;
  std::string default_project_id;
  std::size_t max_concurrent_jobs = 2;
  std::filesystem::path cache_directory;
  std::uint64_t cache_max_size_gb = 50;
  HardwareEncoder hardware_encoder = HardwareEncoder::None;
  bool auto_detect_hardware = true;
  bool default_process_with_azure = false;
  std::optional<std::string> last_used_project_id;
  bool save_proxy_locally = false;
  ProxySaveLocation proxy_save_location = ProxySaveLocation::SameAsSource;
  std::optional<std::filesystem::path> custom_proxy_folder;
  std::optional<std::string> user_name;
  std::optional<std::string> user_email;
  std::optional<std::string> user_avatar;
  bool show_debug_logs = false;
  std::optional<std::string> active_account_id;
  std::vector<Account> accounts;

  // The service's base URL (a build setting), the default cache folder
  // (platform::cache_base_dir() / "QuillfernProxy" / "cache"), and the defaults of the fields.
  static AppSettings defaults();

  // Compact JSON with all 19 keys in field order. Fails only for a path that is not UTF-8.
  Result<std::string> serialize() const;
  // From the stored JSON text (errors carry their position).
  static Result<AppSettings> deserialize(std::string_view text);
  // From the parsed `settings` argument of a command (errors without position).
  static Result<AppSettings> deserialize_value(const nlohmann::json& value);

  bool operator==(const AppSettings&) const = default;
};

}  // namespace quillfern

template <>
struct quillfern::json::DescribeEnum<quillfern::HardwareEncoder> {
  static constexpr const char* name = "HardwareEncoder";
  static constexpr std::array<const char*, 4> texts = {"Nvenc", "Qsv", "VideoToolbox", "None"};
};

template <>
struct quillfern::json::DescribeEnum<quillfern::ProxySaveLocation> {
  static constexpr const char* name = "ProxySaveLocation";
  static constexpr std::array<const char*, 2> texts = {"SameAsSource", "Custom"};
};

template <>
struct quillfern::json::Describe<quillfern::Account> {
  using A = quillfern::Account;
  static constexpr const char* name = "Account";
  static constexpr auto fields = std::make_tuple(  //
      json::required("id", &A::id),                //
      json::required("name", &A::name),            //
      json::defaulted("permission", &A::permission));
};

template <>
struct quillfern::json::Describe<quillfern::AppSettings> {
  using S = quillfern::AppSettings;
  static constexpr const char* name = "AppSettings";
  static constexpr auto fields = std::make_tuple(
      json::required("api_endpoint", &S::api_endpoint),
      json::defaulted("api_key", &S::api_key),
      json::required("default_project_id", &S::default_project_id),
      json::required("max_concurrent_jobs", &S::max_concurrent_jobs).size_type(),
      json::required("cache_directory", &S::cache_directory),
      json::required("cache_max_size_gb", &S::cache_max_size_gb),
      json::required("hardware_encoder", &S::hardware_encoder),
      json::required("auto_detect_hardware", &S::auto_detect_hardware),
      json::defaulted("default_process_with_azure", &S::default_process_with_azure)
          .alias("process_with_azure"),
      json::defaulted("last_used_project_id", &S::last_used_project_id),
      json::defaulted("save_proxy_locally", &S::save_proxy_locally),
      json::defaulted("proxy_save_location", &S::proxy_save_location),
      json::defaulted("custom_proxy_folder", &S::custom_proxy_folder),
      json::defaulted("user_name", &S::user_name),
      json::defaulted("user_email", &S::user_email),
      json::defaulted("user_avatar", &S::user_avatar),
      json::defaulted("show_debug_logs", &S::show_debug_logs),
      json::defaulted("active_account_id", &S::active_account_id),
      json::defaulted("accounts", &S::accounts));
};
