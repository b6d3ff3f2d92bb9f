// Whether a source holds all that its own index names. A copy that stopped early, or a card pulled
// while a camera wrote to it, leaves a file whose index (written first, or at the front) names
// media past the file's end; ffmpeg reads such a file to where it ends without a word and makes a
// short proxy of it. A duration the header states says nothing of this: recorders and muxers
// state durations that the media does not reach (an encoder's padding, a planned length, a held
// last frame), so the bytes the index needs are what counts.
//
// The containers whose index this reader knows:
// - MP4 and QuickTime: each track's sample table (every sample's place and size), and the sizes
//   of the top-level media boxes;
// - Matroska and WebM: the size of the segment, when the muxer stated it;
// - MXF: where the header partition says the footer partition (which holds the index) begins;
// - FLV: the file size its metadata states, when it does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.h"

namespace quillfern {

enum class SourceContainer { Other, Movie, Matroska, Mxf, Flv };

struct SourceIndex {
  // Other: a container whose index this reader does not know; only its stated durations and
  // ffmpeg's read errors tell whether it was read to its end.
  SourceContainer container = SourceContainer::Other;
  // Set when the index names more bytes than the file has.
  struct Cut {
    std::uint64_t has = 0;
    std::uint64_t needs = 0;
  };
  std::optional<Cut> cut;
};

// Reads the headers and the index of the file (never its media). Fails with the system's text
// when the file cannot be opened or read.
Result<SourceIndex> read_source_index(const std::filesystem::path& file);

}  // namespace quillfern
