// The Live Photo pairing metadata of a rendered movie: the content identifier item in the
// movie metadata and the still-image-time timed metadata track at the cover time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrel {

// Rewrites the movie at `movie` in place. Throws LIVE_METADATA_FAILED
// texts::kLiveTimingWriteFailed when the movie cannot be rewritten.
void addLivePhotoMetadata(const std::filesystem::path& movie, const std::string& contentIdentifier,
                          std::int64_t coverTimeMs);

}  // namespace kestrel
