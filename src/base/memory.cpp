#include "base/memory.h"

#include <malloc.h>

namespace quillfern {

void keep_freed_memory() {
  // A fixed threshold also stops the allocator's own adjustment, which in this program kept
  // handing blocks of the answers' size straight back to the system.
  constexpr int kMapThreshold = 32 << 20;   // blocks below this come from the heap
  constexpr int kTrimThreshold = 64 << 20;  // free space at a heap's end kept up to this
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace quillfern
