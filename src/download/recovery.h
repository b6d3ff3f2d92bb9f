// Start-up care of downloads that were running when the program ended: no task runs for them
// any more, so each is stored paused, holding the length of the partial file it wrote itself,
// and Resume continues from there.
#pragma once

#include "base/result.h"

namespace quillfern {

class Database;

// Part of the crash recovery, run under its hold of the store before any command can start a
// download. A download whose partial file is gone or no longer its own keeps no bytes and
// starts at 0 when resumed.
Status recover_interrupted_downloads(Database& db);

}  // namespace quillfern
