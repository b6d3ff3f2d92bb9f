// The system credential store (the Secret Service on the session bus): one secret text per
// service and account. Absent service (no session bus, nobody answering) is normal on servers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfern::platform {

// True when a Secret Service answers on the session bus. Checked quickly and quietly.
bool credential_store_available();

// The stored text, or none when there is no entry.
Result<std::optional<std::string>> credential_get(std::string_view service, std::string_view account);
Status credential_set(std::string_view service, std::string_view account, std::string_view secret);
// Removing an entry that does not exist succeeds.
Status credential_delete(std::string_view service, std::string_view account);

}  // namespace quillfern::platform
