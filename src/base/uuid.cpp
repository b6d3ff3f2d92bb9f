#include "base/uuid.h"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quillfern {
namespace {

// The random bits of many ids fetched at once: one system call per 256 ids instead of several
// per id (adding a folder of a thousand clips made a thousand ids). A forked child starts over,
// so it never hands out the bytes its parent still holds.
constexpr std::size_t kPoolBytes = 4096;

std::atomic<unsigned> g_fork_generation{0};

struct Pool {
  unsigned char bytes[kPoolBytes];
  std::size_t used = kPoolBytes;
  unsigned generation = 0;

  bool take(unsigned char* out) {
    const unsigned now = g_fork_generation.load(std::memory_order_relaxed);
    if (generation != now) {
      generation = now;
      used = kPoolBytes;
    }
    if (used + 16 > kPoolBytes) {
      if (!refill()) return false;
    }
    std::memcpy(out, bytes + used, 16);
    std::memset(bytes + used, 0, 16);
    used += 16;
    return true;
  }

  bool refill() {
    std::size_t got = 0;
    while (got < kPoolBytes) {
      const ssize_t n = getrandom(bytes + got, kPoolBytes - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    used = 0;
    return true;
  }
};

void register_fork_handler() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
}

}  // namespace

std::string new_uuid_v4() {
  register_fork_handler();
  thread_local Pool pool;
  uuid_t id;
  if (!pool.take(id)) uuid_generate_random(id);
  // uuid_generate_random already sets these; setting them here makes random bytes of either
  // source a version-4 id.
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // variant 10xx
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace quillfern
