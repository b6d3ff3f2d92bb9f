/*
 * Walks boxes by their headers in two ways: over bytes already in memory, where children splits a
 * payload and descend repeats that one level deeper per type, and over an open file, where
 * read_moov steps from header to header through top_box_at and loads one payload. Both take the
 * size from the header and jump by it. The in-memory boxes are views, so the bytes they were cut
 * from must outlive them.
 */
#include "ffmpeg/mp4_boxes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file_io.h"

namespace quillfern::mp4 {

// Empty input gives 0; of more than eight bytes only the last eight count.
std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = v << 8 | c;
  return v;
}

std::vector<Box> children(std::string_view data) {
  std::vector<Box> out;
  std::size_t at = 0;
  // at never passes data.size(), because a larger size ends the loop below, so this unsigned
  // subtraction cannot wrap.
  while (data.size() - at >= 8) {
    std::uint64_t size = big_endian(data.substr(at, 4));
    std::size_t header = 8;
    if (size == 1) {
      if (data.size() - at < 16) break;
      size = big_endian(data.substr(at + 8, 8));
      header = 16;
    } else if (size == 0) {
      size = data.size() - at;
    }
    // A size below its own header would wrap the payload length. In 24 bytes holding boxes of 16
    // and 8, at goes 0, 16, 24 and the loop ends.
    if (size < header || size > data.size() - at) break;
    out.push_back({data.substr(at + 4, 4), data.substr(at + header, size - header)});
    at += size;
  }
  return out;
}

const Box* child(const std::vector<Box>& boxes, std::string_view type) {
  for (const auto& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

std::optional<Box> descend(std::string_view payload, std::initializer_list<std::string_view> path) {
  Box at{"", payload};
  for (std::string_view type : path) {
    const auto inside = children(at.payload);
    const Box* next = child(inside, type);
    if (!next) return std::nullopt;
    // Copied before inside is destroyed, as next points into it; the copied views still refer to
    // the caller's payload.
    at = *next;
  }
  return at;
}

Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    // pread may return fewer bytes than asked, so each turn continues at offset + got.
    const ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_text(errno));
    if (n == 0) return fail("it ends inside its movie index");
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

Result<std::optional<TopBox>> top_box_at(int fd, std::uint64_t at, std::uint64_t file_size) {
  if (at > file_size || file_size - at < 8) return std::optional<TopBox>();
  // Fetches a possible 64-bit size in the same read; with 8 to 15 bytes left, a short header still
  // fits.
  auto head = read_at(fd, at, static_cast<std::size_t>(std::min<std::uint64_t>(16, file_size - at)));
  if (!head) return std::move(head).take_error();
  const std::string_view h(*head);
  TopBox box;
  box.at = at;
  box.size = big_endian(h.substr(0, 4));
  box.type = std::string(h.substr(4, 4));
  if (box.size == 1) {
    if (h.size() < 16) return std::optional<TopBox>();
    box.size = big_endian(h.substr(8, 8));
    box.header = 16;
  } else if (box.size == 0) {
    box.size = file_size - at;
  }
  if (box.size < box.header) return std::optional<TopBox>();
  return std::optional<TopBox>(std::move(box));
}

Result<std::optional<std::string>> read_moov(int fd, std::uint64_t file_size) {
  std::uint64_t at = 0;
  while (true) {
    auto box = top_box_at(fd, at, file_size);
    if (!box) return std::move(box).take_error();
    // Comparing with the remainder avoids overflow in at + size, which a 64-bit size could cause.
    if (!*box || (*box)->size > file_size - at) return std::optional<std::string>();
    const TopBox& b = **box;
    if (b.type == "moov") {
      // Checked before read_at allocates the whole payload.
      if (b.size - b.header > kMaxIndexBytes) return std::optional<std::string>();
      auto body = read_at(fd, at + b.header, static_cast<std::size_t>(b.size - b.header));
      if (!body) return std::move(body).take_error();
      return std::optional<std::string>(std::move(body).value());
    }
    at += b.size;
  }
}

}  // namespace quillfern::mp4
