// Hashes of file content, for resumes that trust what a file holds rather than its name, device
// or inode (which removable drives do not keep across a mount): a part already sent, the bytes
// of a partial download already synced. XXH3's 128-bit form: not a defence against someone who
// crafts a collision (nothing here needs one), but fast enough to check gigabytes at the speed
// the drive reads them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfern {

class ContentHash {
 public:
  ContentHash();
  ~ContentHash();
  ContentHash(ContentHash&&) noexcept;
  ContentHash& operator=(ContentHash&&) noexcept;
  ContentHash(const ContentHash&) = delete;
  ContentHash& operator=(const ContentHash&) = delete;

  void update(std::string_view bytes);
  // The hash of everything given so far, as 32 lower-case hex digits; the hash goes on.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The hash of the bytes in one go.
std::string content_hash(std::string_view bytes);

// The hash of `length` bytes of the open file from `offset` on, read with pread (the
// descriptor's offset is left alone). An error with the system's text when the file cannot be
// read or ends before the range does: "Cannot read <what>: <text>".
Result<std::string> hash_file_range(int fd, std::uint64_t offset, std::uint64_t length, std::string_view what);

}  // namespace quillfern
