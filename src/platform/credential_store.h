// The system credential store (the Secret Service on the session bus): one secret text per
// service and account, and, for an entry that belongs to one data folder, per folder as well.
// Absent service (no session bus, nobody answering) is normal on servers.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillfern::platform {

// True when a Secret Service answers on the session bus. Checked quickly and quietly.
bool credential_store_available();

// Every call below answers within a few seconds: a Secret Service that does not answer (a locked
// collection waiting on an unlock prompt, a hung daemon) is cancelled and the call fails, so no
// caller can stall on it, whatever lock it holds.

// The stored text, or none when there is no entry. A stop request cancels the lookup.
Result<std::optional<std::string>> credential_get(std::string_view service, std::string_view account,
                                                  std::stop_token stop = {});
// Succeeds only when the entry reads back as the secret given.
Status credential_set(std::string_view service, std::string_view account, std::string_view secret);
// Succeeds only when no entry (a locked one included) is left; removing an entry that does not
// exist succeeds.
Status credential_delete(std::string_view service, std::string_view account);

// The same for the entry of one data folder: it carries the folder's path as a third attribute
// ("folder"), so that two data folders of one desktop user (two profiles) keep entries of their
// own. The entries above (without a folder) and these never answer for each other; an empty
// folder means the entry without one.
Result<std::optional<std::string>> credential_get(std::string_view service, std::string_view account,
                                                  std::string_view folder, std::stop_token stop = {});
Status credential_set(std::string_view service, std::string_view account, std::string_view folder,
                      std::string_view secret);
Status credential_delete(std::string_view service, std::string_view account, std::string_view folder);
// The folders of every entry of service and account that belongs to a data folder, locked ones
// included (their attributes are no secret), in no particular order.
Result<std::vector<std::string>> credential_folders(std::string_view service, std::string_view account);

}  // namespace quillfern::platform
