// The Live Photo's cover: the project composed slot by slot at the cover size — each slot
// from the asset's own still when the placement uses it, otherwise from the movie frame at
// the cover time — with the watermark on top, written with the content identifier under key
// 17 of the Apple maker note and read back to prove it arrived.
//
// SDR covers are composed and written in Display P3 (JPEG, ICC profile embedded, EXIF colour
// space uncalibrated so readers go by the profile). HDR covers are 10-bit HEIF with
// BT.2020 / HLG colour; they are checked for their tag and, when an HDR source shows
// highlights in the frame, for pixels above standard-range white. Failures are TesselCoreError (texts of the cover rules), the token's
// error when stopped, or the platform's error.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "core/model/render-cancellation.h"
#include "core/model/render-request.h"
#include "core/model/source-asset.h"
#include "core/model/uuid.h"
#include "platform/image/image.h"

namespace tessel::core {

using ResolvedSources = std::map<Uuid, ResolvedMediaSource>;

// The SDR composition of the cover (BGRA, Display P3 with the sRGB curve), watermark included.
image::Bitmap composeCover(const RenderRequest& request, const ResolvedSources& sources,
                           const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task = {});

struct DeepCanvas;
// The HDR composition (HLG, BT.2020, 16-bit RGBA). `showsHighlights`, when given, tells whether
// an HDR source puts light above standard-range white into the frame (read from the sources'
// own signal) and the composed picture, watermark included, keeps it there.
DeepCanvas composeHdrCover(const RenderRequest& request, const ResolvedSources& sources,
                           const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task = {},
                           bool* showsHighlights = nullptr);

void writeColorCover(const RenderRequest& request, const ResolvedSources& sources, bool hdr,
                     const std::filesystem::path& to, const std::string& contentIdentifier,
                     const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task = {});

}  // namespace tessel::core
