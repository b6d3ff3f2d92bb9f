// How the process keeps memory it has freed, and when it gives it back.
#pragma once

namespace quillfern {

// Keeps freed blocks of up to tens of MiB in the process for the next use instead of handing
// them back to the system at once. A large answer (the job list of ten thousand jobs is several
// MiB, built on a task thread and freed on another) otherwise comes from fresh pages on every
// call, and touching fresh pages costs several times the work of writing the answer. Every
// thread allocates from one heap, so that what one command freed serves the next wherever it runs
// and return_freed_memory_when_quiet can hand all of it back. Call once, early, before other
// threads start.
void keep_freed_memory();

// Notes that a large block was just built (a large answer): once a few seconds pass without
// another note, the free memory of every heap goes back to the system. What keep_freed_memory
// keeps for the next call is then kept while calls follow each other, and does not stay with
// the process after a burst (eight pages listing ten thousand jobs at once leave freed blocks in
// eight heaps, which nothing would reuse). Any thread; never blocks.
void return_freed_memory_when_quiet();

}  // namespace quillfern
