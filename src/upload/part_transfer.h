// Part transfer: cutting one part out of a file and sending it with an HTTP PUT to its
// presigned URL, with retries and growing waits after failures that may pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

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
  // A moved-from PartBytes is empty: no memory, no size, no capacity.
  PartBytes(PartBytes&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}
  PartBytes& operator=(PartBytes&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  void shrink_to(std::size_t n) { size_ = n < size_ ? n : size_; }
  // Takes n bytes of the memory it holds (at most its capacity) without clearing them.
  void reuse_as(std::size_t n) { size_ = n < capacity_ ? n : capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Part part_number (from 1) of the file cut into parts of part_size bytes: the bytes from
// (part_number - 1) * part_size, at most part_size of them; empty at or beyond the end. Reads
// until the part is full or the file ends. Errors are the operating system's text.
Result<PartBytes> read_part(const std::filesystem::path& path, std::uint64_t part_number,
                            std::uint64_t part_size);
// The same, into spare's memory when it can hold the part: an upload that reads part after
// part then keeps its buffers instead of asking the system for fresh pages each time.
Result<PartBytes> read_part(const std::filesystem::path& path, std::uint64_t part_number,
                            std::uint64_t part_size, PartBytes spare);

}  // namespace quillfern
