/*
 * Computes 128-bit XXH3 digests as hex text, streamed through a ContentHash, in one call over
 * bytes in memory, or over a range of an open file. The three ways end in the same formatting, so
 * equal bytes give equal text whichever way was used.
 */
#include "base/content_hash.h"

#include <unistd.h>
#include <xxhash.h>
#if defined(__x86_64__)
// The same functions, choosing the widest vector unit this processor has when first called (the
// library's plain ones are built for the oldest x86-64): 34 GB/s instead of 11 on one core here.
#include <xxh_x86dispatch.h>
#endif

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.h"

namespace quillfern {

struct ContentHash::State {
  XXH3_state_t* xxh = XXH3_createState();
  State() { XXH3_128bits_reset(xxh); }
  ~State() { XXH3_freeState(xxh); }
};

ContentHash::ContentHash() : state_(std::make_unique<State>()) {}
// Defaulted here and not in the header because deleting state_ needs State to be complete.
ContentHash::~ContentHash() = default;
ContentHash::ContentHash(ContentHash&&) noexcept = default;
ContentHash& ContentHash::operator=(ContentHash&&) noexcept = default;

void ContentHash::update(std::string_view bytes) { XXH3_128bits_update(state_->xxh, bytes.data(), bytes.size()); }

namespace {
// Zero padding keeps both halves at 16 digits: a low64 of 0x1f becomes 000000000000001f.
std::string hex_of(XXH128_hash_t h) { return fmt::format("{:016x}{:016x}", h.high64, h.low64); }
}  // namespace

std::string ContentHash::hex() const { return hex_of(XXH3_128bits_digest(state_->xxh)); }

std::string content_hash(std::string_view bytes) { return hex_of(XXH3_128bits(bytes.data(), bytes.size())); }

Result<std::string> hash_file_range(int fd, std::uint64_t offset, std::uint64_t length, std::string_view what) {
  constexpr std::size_t kBuffer = 1 << 20;
  std::vector<char> buffer(kBuffer);
  ContentHash hash;
  while (length > 0) {
    // A range of 2.5 MiB is read as 1 MiB, 1 MiB and 512 KiB, never past its end.
    const std::size_t want = length < kBuffer ? static_cast<std::size_t>(length) : kBuffer;
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Cannot read " + std::string(what) + ": " + system_text(errno));
    }
    // Both counters move by the same n, so offset + length stays the range's end throughout.
    if (n == 0) return fail("Cannot read " + std::string(what) + ": the file ends before byte " + std::to_string(offset + length));
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return hash.hex();
}

}  // namespace quillfern
