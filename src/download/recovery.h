// Start-up care of downloads that were running when the program ended: no task runs for them
// any more, so each is stored paused, holding the durable length its record counts, and Resume
// continues from there once the download's own task has proven the partial file by content.
#pragma once

#include "base/result.h"

namespace quillfern {

class Database;

// Part of the crash recovery, run under its hold of the store before any command can start a
// download: it reads the rows and the partial files' sizes, never their content. A partial file
// shorter than its record keeps no bytes; one that cannot be reached (its drive out) keeps its
// record and its count.
Status recover_interrupted_downloads(Database& db);

}  // namespace quillfern
