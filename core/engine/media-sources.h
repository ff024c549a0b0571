// The engine's decoding of its sources: photos upright at a bounded size, one upright frame of
// a movie at a time, and whether a source holds high dynamic range.
//
// Failures are TesselCoreError cases with the engine's texts (coreText::photoUndecodable,
// coreText::coverFrameUnreadable, invalidLivePhoto for a movie without pictures); the token's
// error when it was stopped.
// Any thread; calls share nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/engine/deep-canvas.h"
#include "core/model/render-cancellation.h"
#include "platform/image/image.h"

namespace tessel::core::MediaSources {

// The photo upright (EXIF orientation applied), scaled down so its long side is at most
// max(maxPixel, 64); never enlarged.
// `displayP3`: in Display P3 (the wallpaper's and the standard cover's space) instead of sRGB,
// so wide-gamut photos keep the colours sRGB cannot hold.
image::Bitmap photo(const std::filesystem::path& path, std::int64_t maxPixel, bool displayP3 = false);

// The same photo for the HDR road, as HLG with BT.2020 primaries at 16 bits: an HDR still (HLG
// or PQ HEIF) decoded at full depth in its own transfer and brought into HLG without losing
// its range (PQ by the BT.2100 conversion); any other still placed into HLG from standard
// range. `highlights`, when given, receives highlightMask() of the HDR still at the returned
// size (an empty canvas for a standard-range one).
DeepCanvas hdrPhoto(const std::filesystem::path& path, std::int64_t maxPixel, DeepCanvas* highlights = nullptr);

// The upright frame on display at `timeMs` (0 when negative) of the movie's first video track,
// in sRGB / BT.709 or (`displayP3`) Display P3, HDR movies tone-mapped either way.
image::Bitmap frame(const std::filesystem::path& path, std::int64_t timeMs,
                    const std::shared_ptr<RenderCancellation>& cancellation, bool displayP3 = false);

// An HLG or PQ transfer on the first video track.
bool videoIsHDR(const std::filesystem::path& path, const std::shared_ptr<RenderCancellation>& cancellation);
// A still with an HLG/PQ colour description or a gain map (HEIF auxiliary or `tmap` item, JPEG
// Apple or ISO/MPF gain map); false when unreadable.
bool photoIsHDR(const std::filesystem::path& path);

}  // namespace tessel::core::MediaSources
