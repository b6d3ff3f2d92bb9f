#include "base/memory.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillfern {
namespace {

using Steady = std::chrono::steady_clock;

// Long enough that the calls of one burst, or a page's calls one after another, fall inside it;
// short enough that the process is back at its size well within a minute.
constexpr std::chrono::seconds kQuiet{3};

// One thread, started at the first note, waits for the quiet and trims. Its state is never
// destroyed: the thread may still wait on it while the process exits.
struct QuietTrim {
  std::mutex mutex;
  std::condition_variable wake;
  Steady::time_point last_note;
  bool pending = false;
  bool started = false;

  void note() {
    {
      std::lock_guard lock(mutex);
      last_note = Steady::now();
      if (pending) return;  // the waiting thread sees the new time when its wait ends
      pending = true;
      if (!started) {
        started = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake.notify_one();
  }

  [[noreturn]] void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return pending; });
      while (Steady::now() < last_note + kQuiet) wake.wait_until(lock, last_note + kQuiet);
      pending = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }
};

QuietTrim& quiet_trim() {
  static QuietTrim* state = new QuietTrim;
  return *state;
}

}  // namespace

void keep_freed_memory() {
  // A fixed threshold also stops the allocator's own adjustment, which in this program kept
  // handing blocks of the answers' size straight back to the system.
  constexpr int kMapThreshold = 32 << 20;   // blocks below this come from the heap
  constexpr int kTrimThreshold = 64 << 20;  // free space at a heap's end kept up to this
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  // One heap for every thread. A heap of its own per thread keeps the free space at its end for
  // good (only the first heap's end is ever handed back by a trim), so eight commands that once
  // ran side by side left eight heaps of their answers' size behind.
  mallopt(M_ARENA_MAX, 1);
}

void return_freed_memory_when_quiet() { quiet_trim().note(); }

}  // namespace quillfern
