// Small builders for the core rules' tests: documents, assets and placements with the
// values a case cares about and plain defaults for the rest. Test-only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/model/project-document.h"

namespace tessel::core::fixtures {

// Writes n into the last byte and leaves the other fifteen zero, so id(1) reads
// 00000000-0000-0000-0000-000000000001. Equal numbers give equal ids, which lets a test name an
// asset in one place and refer to it in another.
inline Uuid id(std::uint8_t n) {
  Uuid::Bytes b{};
  b[15] = n;
  return Uuid(b);
}

// Duration and size go in as given, so a case can ask for 999 ms or a 0 x 0 video.
inline SourceAsset video(Uuid assetId, std::int64_t durationMs, std::int64_t width = 1920, std::int64_t height = 1080) {
  return SourceAsset(assetId, "clip", "clip.mov", durationMs, width, height, "h264", SourceAssetKind::video,
                     std::nullopt, true, std::nullopt);
}

inline SourceAsset photo(Uuid assetId, std::int64_t width = 3024, std::int64_t height = 4032) {
  return SourceAsset::photo(assetId, "still", "still.jpg", width, height, "public.jpeg");
}

// Takes two sizes, the still's and the motion's; the defaults 3024 x 4032 and 1440 x 1920 are both
// 3:4.
inline SourceAsset livePhoto(Uuid assetId, std::int64_t durationMs, std::int64_t width = 3024,
                             std::int64_t height = 4032, std::int64_t motionWidth = 1440,
                             std::int64_t motionHeight = 1920) {
  return SourceAsset::livePhoto(assetId, "live", "live.heic", "live.mov", durationMs, width, height, motionWidth,
                                motionHeight, "hevc", true, std::nullopt);
}

// The placement's own id is random, so tests reach placements by position. Nothing here checks
// that assetId or slot exists, which is how a dangling reference is made.
inline Placement place(Uuid assetId, std::string slot, std::int64_t startTimeMs = 0, std::int64_t coverTimeMs = 0,
                       double scale = 1, bool initialized = true) {
  return Placement(Uuid::random(), assetId, std::move(slot), startTimeMs, initialized, CropPosition(0.5, 0.5, scale),
                   false, coverTimeMs, CoverSource::legacy, 0);
}

// Uses the public constructor, so the schema version is 2 and cover times are normalised; a test
// that needs another state sets the fields afterwards.
inline ProjectDocument document(TemplateID templateID, std::vector<SourceAsset> assets,
                                std::vector<Placement> placements, std::int64_t outputDurationMs = 3000,
                                CanvasSettings canvas = CanvasSettings::defaultSettings()) {
  return ProjectDocument(Uuid::random(), "test", templateID, std::move(canvas), std::move(assets),
                         std::move(placements), std::chrono::system_clock::now(), outputDurationMs,
                         WallpaperMotionCurve::uniform);
}

inline CanvasSettings canvas(AspectRatioID ratio, ExportQuality quality,
                             std::optional<CustomRatio> custom = std::nullopt) {
  return CanvasSettings(ratio, quality, custom, WatermarkSettings::defaultSettings());
}

}  // namespace tessel::core::fixtures
