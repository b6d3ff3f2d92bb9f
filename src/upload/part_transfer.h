// Part transfer: cutting one part out of a file and sending it with an HTTP PUT to its
// presigned URL, with retries and growing waits after failures that may pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/file_identity.h"
#include "base/file_io.h"
#include "base/result.h"

namespace quillfern {

// The further attempts after the first PUT of a part.
inline constexpr int MAX_PART_RETRIES = 5;

// The file of one upload, opened once. Every part is read through this one descriptor, so the
// upload sends one file from start to end: a file renamed over the path meanwhile is not sent
// from. The file's identity seen at the opening (its size among it) is what the upload declares
// and what every later check compares with.
class UploadFile {
 public:
  // Opens the file for reading. Errors are the operating system's text.
  static Result<UploadFile> open(const std::filesystem::path& path);

  std::uint64_t size() const { return identity_.size; }
  const FileIdentity& identity() const { return identity_; }
  // Fails with "The file changed while it was being uploaded" when the file's identity is no
  // longer the one seen at the opening (the file was written to, cut or grown in place, also by
  // a tool that puts the modification time back), with the operating system's text when it
  // cannot be looked at. A file that lost or gained a name meanwhile (another one renamed over
  // its path, or it was removed) has a new change time for that alone; its bytes as opened are
  // still what the upload reads, so then only its size and modification time are compared.
  Status check_unchanged() const;

 private:
  friend class PartFile;
  UploadFile(std::shared_ptr<const Fd> fd, FileIdentity identity, std::uint64_t links)
      : fd_(std::move(fd)), identity_(identity), links_(links) {}

  std::shared_ptr<const Fd> fd_;
  FileIdentity identity_;
  std::uint64_t links_ = 0;  // the file's link count at the opening
};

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
  // The part of an upload's file, placed and sized by the size seen at its opening; it reads
  // through the upload's own descriptor.
  static PartFile of(const UploadFile& file, std::uint64_t part_number, std::uint64_t part_size);

  std::uint64_t size() const { return size_; }
  // Copies the part's bytes from pos (within the part) into buf until it holds n of them or the
  // part ends, and gives their count. Fails with the operating system's text, and when the file
  // ends before the part does (it was cut short after the part was opened).
  Result<std::size_t> read(std::uint64_t pos, void* buf, std::size_t n) const;
  // Asks the system to start reading n of the part's bytes from pos (within the part) now, so
  // that they are on their way while the caller is busy with the bytes before. Only advice:
  // nothing fails.
  void read_ahead(std::uint64_t pos, std::uint64_t n) const;

 private:
  PartFile(std::shared_ptr<const Fd> fd, std::uint64_t offset, std::uint64_t size)
      : fd_(std::move(fd)), offset_(offset), size_(size) {}

  std::shared_ptr<const Fd> fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace quillfern
