// Part transfer: cutting one part out of a file and sending it with an HTTP PUT to its
// presigned URL, with retries and growing waits after failures that may pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace quillfern {

// The further attempts after the first PUT of a part.
inline constexpr int MAX_PART_RETRIES = 5;

// The bytes of one part, owned. Its size is exactly what was read: never more than the part
// size, never more than the bytes that were left in the file.
class PartBytes {
 public:
  PartBytes() = default;
  explicit PartBytes(std::size_t capacity);
  PartBytes(PartBytes&&) = default;
  PartBytes& operator=(PartBytes&&) = default;

  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void shrink_to(std::size_t n) { size_ = n < size_ ? n : size_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Part part_number (from 1) of the file cut into parts of part_size bytes: the bytes from
// (part_number - 1) * part_size, at most part_size of them; empty at or beyond the end. Reads
// until the part is full or the file ends. Errors are the operating system's text.
Result<PartBytes> read_part(const std::filesystem::path& path, std::uint64_t part_number,
                            std::uint64_t part_size);

}  // namespace quillfern
