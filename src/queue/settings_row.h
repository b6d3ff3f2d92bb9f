// Reading the settings row at start-up without ever losing it: a row that does not read is kept
// aside before anything can write the settings again, and a busy or failing store is asked again
// before the defaults are taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task.h"
#include "queue/persistence.h"
#include "settings.h"

namespace quillfern {

// The stored settings text exactly as it is, none when there is no row.
Result<std::optional<std::string>> stored_settings_text(Database& db);

// Keeps a settings text under a key of its own ("app_settings_unreadable_" and the time), unless
// the same text is already kept.
Status keep_settings_aside(Database& db, std::string_view text);

// The settings for this run: the stored ones, else the defaults (in memory only). A row that does
// not read is logged with the reader's message (not its content) and kept aside; a store that
// fails is asked up to `attempts` times, `pause` apart.
AppSettings load_startup_settings(Database& db, int attempts = 5, std::chrono::milliseconds pause = std::chrono::milliseconds(200),
                                  Clock& clock = system_clock());

}  // namespace quillfern
