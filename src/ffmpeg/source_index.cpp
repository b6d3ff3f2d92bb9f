#include "ffmpeg/source_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/file_io.h"
#include "ffmpeg/mp4_boxes.h"

namespace quillfern {
namespace {

using Cut = SourceIndex::Cut;

std::uint64_t u32(std::string_view d, std::size_t at) { return mp4::big_endian(d.substr(at, 4)); }

// ---- MP4 and QuickTime

// The types a movie file may open with.
bool opens_a_movie(std::string_view type) {
  for (std::string_view t : {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot", "uuid"})
    if (type == t) return true;
  return false;
}

// The end of the last byte the sample table of one track names: each chunk's offset plus the
// sizes of the samples in it. Nothing when the table is incomplete or malformed (a fragmented
// file keeps its samples in its fragments instead).
std::optional<std::uint64_t> samples_end(std::string_view stbl) {
  const auto boxes = mp4::children(stbl);
  const mp4::Box* stsz = mp4::child(boxes, "stsz");
  const mp4::Box* stsc = mp4::child(boxes, "stsc");
  const mp4::Box* stco = mp4::child(boxes, "stco");
  const mp4::Box* co64 = mp4::child(boxes, "co64");
  if (!stsz || !stsc || (!stco && !co64)) return std::nullopt;
  const std::string_view sizes = stsz->payload, runs = stsc->payload, offsets = stco ? stco->payload : co64->payload;
  if (sizes.size() < 12 || runs.size() < 8 || offsets.size() < 8) return std::nullopt;
  const std::uint64_t uniform = u32(sizes, 4), samples = u32(sizes, 8);
  if (uniform == 0 && (sizes.size() - 12) / 4 < samples) return std::nullopt;
  const std::uint64_t run_count = u32(runs, 4);
  if ((runs.size() - 8) / 12 < run_count) return std::nullopt;
  const std::size_t width = stco ? 4 : 8;
  const std::uint64_t chunks = u32(offsets, 4);
  if ((offsets.size() - 8) / width < chunks) return std::nullopt;

  std::uint64_t end = 0, sample = 0;
  for (std::uint64_t r = 0; r < run_count && sample < samples; ++r) {
    const std::uint64_t first = u32(runs, 8 + r * 12), per_chunk = u32(runs, 8 + r * 12 + 4);
    const std::uint64_t next = r + 1 < run_count ? u32(runs, 8 + (r + 1) * 12) : chunks + 1;
    if (first == 0 || next < first) return std::nullopt;
    for (std::uint64_t c = first; c < next && c <= chunks && sample < samples; ++c) {
      const std::uint64_t offset = mp4::big_endian(offsets.substr(8 + (c - 1) * width, width));
      const std::uint64_t count = std::min(per_chunk, samples - sample);
      std::uint64_t bytes = 0;
      if (uniform != 0) {
        bytes = uniform * count;
      } else {
        for (std::uint64_t s = sample; s < sample + count; ++s) bytes += u32(sizes, 12 + s * 4);
      }
      end = std::max(end, offset + bytes);
      sample += count;
    }
  }
  return end;
}

// A media box that runs past the file's end, or a sample that lies beyond it.
Result<SourceIndex> movie_index(int fd, std::uint64_t file_size) {
  SourceIndex index{SourceContainer::Movie, std::nullopt};
  std::uint64_t needs = 0;
  for (std::uint64_t at = 0;;) {
    auto box = mp4::top_box_at(fd, at, file_size);
    if (!box) return std::move(box).take_error();
    if (!*box) break;
    const auto& b = **box;
    // Only the boxes of the media count: bytes a camera left after them are not a box.
    if (b.size > file_size - at) {
      if (b.type == "mdat" || b.type == "moov" || b.type == "moof") needs = b.at + b.size;
      break;
    }
    at += b.size;
  }
  auto moov = mp4::read_moov(fd, file_size);
  if (!moov) return std::move(moov).take_error();
  if (*moov) {
    for (const auto& trak : mp4::children(**moov)) {
      if (trak.type != "trak") continue;
      if (auto stbl = mp4::descend(trak.payload, {"mdia", "minf", "stbl"}))
        if (auto end = samples_end(stbl->payload)) needs = std::max(needs, *end);
    }
  }
  if (needs > file_size) index.cut = Cut{file_size, needs};
  return index;
}

// ---- Matroska

// An EBML number: its length is told by the first byte's leading zeros. The marker bit stays in
// an element's ID and goes from a size; a size of all ones is "not known".
struct Vint {
  std::uint64_t value = 0;
  std::size_t length = 0;
  bool unknown = false;
};

std::optional<Vint> vint(std::string_view d, std::size_t at, bool keep_marker) {
  if (at >= d.size()) return std::nullopt;
  const auto first = static_cast<unsigned char>(d[at]);
  std::size_t length = 1;
  while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
  if (length > 8 || at + length > d.size()) return std::nullopt;
  Vint v;
  v.length = length;
  v.value = keep_marker ? first : (first & (0xff >> length));
  bool all_ones = (first & (0xff >> length)) == (0xff >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(d[at + i]);
    v.value = v.value << 8 | byte;
    all_ones = all_ones && byte == 0xff;
  }
  v.unknown = !keep_marker && all_ones;
  return v;
}

SourceIndex matroska_index(std::string_view head, std::uint64_t file_size) {
  SourceIndex index{SourceContainer::Matroska, std::nullopt};
  // The EBML header, then the segment that holds everything else.
  auto header_id = vint(head, 0, true);
  auto header_size = header_id ? vint(head, header_id->length, false) : std::nullopt;
  if (!header_size || header_size->unknown) return index;
  const std::uint64_t segment_at = header_id->length + header_size->length + header_size->value;
  auto segment_id = vint(head, segment_at, true);
  if (!segment_id || segment_id->value != 0x18538067) return index;
  auto segment_size = vint(head, segment_at + segment_id->length, false);
  if (!segment_size || segment_size->unknown) return index;
  const std::uint64_t needs = segment_at + segment_id->length + segment_size->length + segment_size->value;
  if (needs > file_size) index.cut = Cut{file_size, needs};
  return index;
}

// ---- MXF

// The key of a partition pack, up to the byte that says which partition it is.
constexpr unsigned char kPartitionKey[] = {0x06, 0x0e, 0x2b, 0x34, 0x02, 0x05, 0x01,
                                           0x01, 0x0d, 0x01, 0x02, 0x01, 0x01};

SourceIndex mxf_index(std::string_view head, std::uint64_t file_size) {
  SourceIndex index{SourceContainer::Mxf, std::nullopt};
  // The header partition's pack: its key, a BER length, then the versions and the KAG size, this
  // partition's offset, the previous one's and the footer's.
  if (head.size() < 17) return index;
  std::size_t at = 16;
  const auto first = static_cast<unsigned char>(head[at]);
  if (first & 0x80) {
    at += 1 + (first & 0x7f);
  } else {
    at += 1;
  }
  if (head.size() < at + 32) return index;
  const std::uint64_t footer = mp4::big_endian(head.substr(at + 24, 8));
  // 0: the writer did not know it yet (an open file); the footer's own key must be in the file.
  if (footer != 0 && footer + sizeof kPartitionKey > file_size)
    index.cut = Cut{file_size, footer + sizeof kPartitionKey};
  return index;
}

// ---- FLV

// One value of the script data (AMF0) that FLV keeps its metadata in; moves past it. The number
// of "filesize" at the top level is kept.
class Amf {
 public:
  explicit Amf(std::string_view d) : d_(d) {}

  // The metadata: a name ("onMetaData"), then an object or array of named values.
  std::optional<double> file_size() {
    if (!skip_value(0)) return std::nullopt;
    if (at_ >= d_.size()) return std::nullopt;
    const auto type = static_cast<unsigned char>(d_[at_++]);
    if (type == 0x08) {
      if (!skip(4)) return std::nullopt;
    } else if (type != 0x03) {
      return std::nullopt;
    }
    while (auto name = key()) {
      if (name->empty()) break;
      if (*name == "filesize" && at_ < d_.size() && d_[at_] == 0x00 && at_ + 9 <= d_.size()) {
        const std::uint64_t bits = mp4::big_endian(d_.substr(at_ + 1, 8));
        double v = 0;
        std::memcpy(&v, &bits, sizeof v);
        return v;
      }
      if (!skip_value(1)) break;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string_view> key() {
    if (at_ + 2 > d_.size()) return std::nullopt;
    const std::size_t n = u16(at_);
    if (at_ + 2 + n > d_.size()) return std::nullopt;
    std::string_view k = d_.substr(at_ + 2, n);
    at_ += 2 + n;
    return k;
  }

  std::size_t u16(std::size_t at) const {
    return static_cast<std::size_t>(mp4::big_endian(d_.substr(at, 2)));
  }

  bool skip(std::size_t n) {
    if (d_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }

  bool skip_pairs(int depth) {
    while (auto name = key()) {
      if (name->empty()) return skip(1);  // the end marker 0x09
      if (!skip_value(depth + 1)) return false;
    }
    return false;
  }

  bool skip_value(int depth) {
    if (depth > 16 || at_ >= d_.size()) return false;
    const auto type = static_cast<unsigned char>(d_[at_++]);
    switch (type) {
      case 0x00: return skip(8);                          // number
      case 0x01: return skip(1);                          // boolean
      case 0x02: return skip(2) && skip(u16(at_ - 2));    // string
      case 0x03: return skip_pairs(depth);                // object
      case 0x05: case 0x06: return true;                  // null, undefined
      case 0x07: return skip(2);                          // reference
      case 0x08: return skip(4) && skip_pairs(depth);     // array of named values
      case 0x0a: {                                        // array
        if (!skip(4)) return false;
        for (std::uint64_t n = u32(d_, at_ - 4); n > 0; --n)
          if (!skip_value(depth + 1)) return false;
        return true;
      }
      case 0x0b: return skip(10);                         // date
      case 0x0c: return skip(4) && skip(u32(d_, at_ - 4));  // long string
      default: return false;
    }
  }

  std::string_view d_;
  std::size_t at_ = 0;
};

// The largest metadata tag this reader takes: a keyframe list of hours of video stays well inside.
constexpr std::uint64_t kMaxMetadataBytes = 16u << 20;

Result<SourceIndex> flv_index(int fd, std::string_view head, std::uint64_t file_size) {
  SourceIndex index{SourceContainer::Flv, std::nullopt};
  if (head.size() < 9) return index;
  // After the header and the first tag's "previous size": the tag of the script data, its type
  // 18, then its size in three bytes, then seven more bytes of its header.
  const std::uint64_t tag_at = u32(head, 5) + 4;
  if (tag_at + 11 > file_size) return index;
  auto tag = mp4::read_at(fd, tag_at, 11);
  if (!tag) return std::move(tag).take_error();
  if (static_cast<unsigned char>((*tag)[0]) != 18) return index;
  const std::uint64_t size = mp4::big_endian(std::string_view(*tag).substr(1, 3));
  if (size > kMaxMetadataBytes || tag_at + 11 + size > file_size) return index;
  auto data = mp4::read_at(fd, tag_at + 11, static_cast<std::size_t>(size));
  if (!data) return std::move(data).take_error();
  const auto stated = Amf(*data).file_size();
  if (stated && *stated > static_cast<double>(file_size) && *stated < 1e18)
    index.cut = Cut{file_size, static_cast<std::uint64_t>(*stated)};
  return index;
}

}  // namespace

Result<SourceIndex> read_source_index(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(system_text(errno));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  auto head = mp4::read_at(fd.get(), 0, static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 4096)));
  if (!head) return std::move(head).take_error();
  const std::string_view h(*head);

  if (h.size() >= 8 && opens_a_movie(h.substr(4, 4))) return movie_index(fd.get(), file_size);
  if (h.starts_with("\x1a\x45\xdf\xa3")) return matroska_index(h, file_size);
  if (h.size() >= 14 && std::memcmp(h.data(), kPartitionKey, sizeof kPartitionKey) == 0 &&
      static_cast<unsigned char>(h[13]) == 0x02)
    return mxf_index(h, file_size);
  if (h.starts_with("FLV\x01")) return flv_index(fd.get(), h, file_size);
  return SourceIndex{};
}

}  // namespace quillfern
