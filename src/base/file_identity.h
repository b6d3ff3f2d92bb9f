// What tells one file's contents from another's without reading them: the file (device and
// inode), its size, and its modification and change times. The change time moves with every
// write and cannot be set back by the file's tools, unlike the modification time.
#pragma once

#include <cstdint>

namespace quillfern {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

}  // namespace quillfern
