// The credential store behind the refresh-token store: the system's (platform/credential_store)
// unless a test puts another in its place, for failures the real one cannot be made to show.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillfern::auth::detail {

// Each entry is named by service, account and the data folder it belongs to (empty: the entry
// without a folder, as earlier versions wrote it).
struct CredentialBackend {
  std::function<bool()> available;
  std::function<Result<std::optional<std::string>>(std::string_view service, std::string_view account,
                                                   std::string_view folder)>
      get;
  std::function<Status(std::string_view service, std::string_view account, std::string_view folder,
                       std::string_view secret)>
      set;
  std::function<Status(std::string_view service, std::string_view account, std::string_view folder)> remove;
  // The folders of every entry of service and account that belongs to a data folder.
  std::function<Result<std::vector<std::string>>(std::string_view service, std::string_view account)> folders;
};

// The backend in use (a copy, so that a replacement meanwhile cannot pull it away).
CredentialBackend credential_backend();
// Replaces it; none restores the system's credential store.
void set_credential_backend(std::optional<CredentialBackend> backend);

}  // namespace quillfern::auth::detail
