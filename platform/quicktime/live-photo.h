// The Live Photo pairing metadata of a movie: the content identifier item in the movie
// metadata and a timed metadata track marking the still image's time.
//
// The written form: moov/meta holds "com.apple.quicktime.content.identifier" as UTF-8 text;
// one 'meta' track with a 'mebx' description of the key "mdta/com.apple.quicktime.still-image-time"
// (data type "com.apple.metadata.datatype.int8") holds one sample, the 8-bit value 0,
// shown from the cover time for 1/30 s.
//
// Pure file operations; safe from any thread for different files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/quicktime/movie-editor.h"

namespace tessel::quicktime {

// Adds (or replaces) the content identifier and adds the still-image-time track, writing
// the result to `output` (which may be `input`).
void writeLivePhotoMetadata(const std::filesystem::path& input, const std::filesystem::path& output,
                            const std::string& contentIdentifier, std::int64_t coverTimeMs);

// The still-image-time track description and sample, for writers that build tracks themselves.
TimedMetadataTrackSpec stillImageTimeTrack(std::int64_t coverTimeMs);

}  // namespace tessel::quicktime
