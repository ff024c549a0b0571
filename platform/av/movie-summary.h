// Inside the movie layer: what an asset holds, read from the movie's headers alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/av/asset.h"
#include "platform/quicktime/atom.h"

namespace tessel::av::detail {

struct MovieSummary {
  MediaTime duration;
  std::vector<Track> tracks;
  std::vector<MetadataItem> metadata;
  std::optional<std::chrono::system_clock::time_point> creationTime;
};

// Nothing when the strict atom reader refuses the file or it is fragmented; the caller then
// asks the demuxer.
std::optional<MovieSummary> summarize(const tessel::quicktime::ByteSource& source);

// A wall-clock time from seconds since 1970, or nothing when the clock cannot hold it: the
// system clock counts nanoseconds in 64 bits, so file-stated years far from now would overflow.
std::optional<std::chrono::system_clock::time_point> clockTimeFromSeconds(std::int64_t seconds);

}  // namespace tessel::av::detail
