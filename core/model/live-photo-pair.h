// A Live Photo pair and the check that it really is one.
//
// A pair is a still photo (HEIC, HEIF or JPEG) and a QuickTime movie that carry the same
// content identifier: the photo under key 17 of its Apple maker note, the movie as the
// "com.apple.quicktime.content.identifier" item of its metadata. The movie also marks the
// still's moment with a timed "mdta/com.apple.quicktime.still-image-time" item, which must
// lie inside the movie.
//
// `TesselMediaEngine::validate` runs the checks in a fixed order and throws the first
// failure: a TesselCoreError::renderFailed with the user's text for a broken rule, the
// token's own error when the cancellation token is stopped, and the platform layer's error
// (quicktime::QuickTimeError) unchanged when the movie's metadata cannot be read. It only
// reads the two files. Every handler it registers on the token is removed again before it
// returns or throws. Safe to call from any thread; calls share nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "core/model/render-cancellation.h"

namespace tessel::core {

class LivePhotoPair {
 public:
  LivePhotoPair(std::filesystem::path photoURL, std::filesystem::path videoURL, std::string contentIdentifier)
      : photoURL_(std::move(photoURL)), videoURL_(std::move(videoURL)), contentIdentifier_(std::move(contentIdentifier)) {}

  const std::filesystem::path& photoURL() const { return photoURL_; }
  const std::filesystem::path& videoURL() const { return videoURL_; }
  const std::string& contentIdentifier() const { return contentIdentifier_; }

 private:
  std::filesystem::path photoURL_;
  std::filesystem::path videoURL_;
  std::string contentIdentifier_;
};

namespace TesselMediaEngine {

// Movies may differ from the expected length by one frame at 30 fps plus 1 ms.
inline constexpr double kPairDurationTolerance = 0.034333333333333334;

// Returns when the pair is a valid Live Photo lasting `expectedDurationMs` (within the
// tolerance). `cancellation` may be null; `task` stands for the calling task's own
// cancellation (see RenderCancellation::check).
void validate(const LivePhotoPair& pair, std::int64_t expectedDurationMs,
              const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task = {});

// "Live Photo 视频轨道或时长无效 (duration=3.0, tracks=1)": seconds in the shortest form
// that reads back to the same double, always with a fraction; -1 for unknown values.
std::string videoTimingText(double durationSeconds, int videoTracks);

}  // namespace TesselMediaEngine

}  // namespace tessel::core
