// How the process keeps memory it has freed.
#pragma once

namespace quillfern {

// Keeps freed blocks of up to tens of MiB in the process for the next use instead of handing
// them back to the system at once. A large answer (the job list of ten thousand jobs is several
// MiB, built on a task thread and freed on another) otherwise comes from fresh pages on every
// call, and touching fresh pages costs several times the work of writing the answer. Call once,
// early, before other threads start.
void keep_freed_memory();

}  // namespace quillfern
