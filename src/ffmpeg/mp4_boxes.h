// The boxes of an MP4 or QuickTime file (a size, a four-letter type, a payload), as the readers of
// a proxy's index and of a source's sample tables walk them. Only headers and the index are read:
// the media data between them may be many gigabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillfern::mp4 {

struct Box {
  std::string_view type;
  std::string_view payload;
};

std::uint64_t big_endian(std::string_view bytes);

// The boxes inside a payload, in order; a box whose size runs past the payload ends the list.
std::vector<Box> children(std::string_view data);

const Box* child(const std::vector<Box>& boxes, std::string_view type);

// The box reached by the path of types ("mdia", "minf", "stbl") from the payload, if all are there.
std::optional<Box> descend(std::string_view payload, std::initializer_list<std::string_view> path);

// Reads exactly size bytes at offset; a file that ends first fails with "it ends inside its
// movie index".
Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t size);

// A box at the top level of a file, by its header alone.
struct TopBox {
  std::uint64_t at = 0;
  std::uint64_t size = 0;  // header included; a box "to the end of the file" has the rest
  std::uint64_t header = 8;
  std::string type;
};

// The next top-level box at the offset, of a file of file_size bytes; nothing when fewer than 8
// bytes are left or the header is no box's. A box may run past the file's end: the caller judges.
Result<std::optional<TopBox>> top_box_at(int fd, std::uint64_t at, std::uint64_t file_size);

// An index larger than this is not one a camera or the encoder wrote (a few MiB for hours).
inline constexpr std::uint64_t kMaxIndexBytes = 256ull << 20;

// The first "moov" box of the file, its payload read whole; nothing when the top-level boxes
// before it end or break off first.
Result<std::optional<std::string>> read_moov(int fd, std::uint64_t file_size);

}  // namespace quillfern::mp4
