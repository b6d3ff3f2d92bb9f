// Part transfer: cutting one part out of a file and sending it with an HTTP PUT to its
// presigned URL, with retries and growing waits after failures that may pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "base/result.h"

namespace quillfern {

// The further attempts after the first PUT of a part.
inline constexpr int MAX_PART_RETRIES = 5;

// Part part_number (from 1) of a file cut into parts of part_size bytes, open for reading: the
// bytes from (part_number - 1) * part_size, at most part_size of them; empty at or beyond the
// end. The part's bytes are read from the file as they are sent, never held whole in memory.
// The descriptor stays open until the part is destroyed, so every attempt of a PUT reads the
// same file, also when another one is renamed over its path meanwhile.
class PartFile {
 public:
  // Opens the file and fixes the part's place and size from the file's size now. Errors are
  // the operating system's text.
  static Result<PartFile> open(const std::filesystem::path& path, std::uint64_t part_number,
                               std::uint64_t part_size);

  PartFile(PartFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), size_(other.size_) {}
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  std::uint64_t size() const { return size_; }
  // Copies the part's bytes from pos (within the part) into buf until it holds n of them or the
  // part ends, and gives their count. Fails with the operating system's text, and when the file
  // ends before the part does (it was cut short after the part was opened).
  Result<std::size_t> read(std::uint64_t pos, void* buf, std::size_t n) const;

 private:
  PartFile(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), size_(size) {}

  int fd_ = -1;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace quillfern
