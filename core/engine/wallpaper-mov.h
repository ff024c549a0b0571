// The lock-screen wallpaper movie, assembled byte by byte.
//
// mux() rebuilds an encoded one-second movie into the fixed container: ftyp, one mdat (the
// 60 video samples, the still-image sample, the 60 live-photo-info samples) and a moov of
// mvhd, the video track, the still-image metadata track (ID 4), the live-photo-info track
// (ID 3) and the content identifier. validate() accepts only what mux() would write for the
// same identifier and size in every part that carries wallpaper data. Every builder is
// deterministic because the check rebuilds and compares bytes.
//
// Every failure is TesselCoreError::renderFailed with coreText::wallpaperContainerInvalid. Pure
// functions of their inputs; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/model/canvas-settings.h"
#include "platform/quicktime/atom.h"

namespace tessel::core::wallpaperMov {

using Bytes = quicktime::Bytes;
using ByteView = quicktime::ByteView;

// Metadata samples and descriptions.
Bytes coverSample(CanvasSize size);
Bytes infoSample(std::int64_t tick);
struct MetadataKey {
  std::string text;
  Bytes dataType;
  Bytes extra;
};
Bytes description(const std::vector<MetadataKey>& keys);
Bytes coverDescription();
Bytes infoDescription(CanvasSize size);
// The still-image track (info false) or the live-photo-info track (info true).
Bytes metadataTrack(bool info, const std::vector<Bytes>& samples, std::int64_t offset, CanvasSize size);
// The movie-level "meta" atom with the content identifier.
Bytes identifier(const std::string& id);

// The container.
Bytes mux(ByteView encoded, const std::string& id, CanvasSize size);
void validate(ByteView movie, const std::string& id, CanvasSize size);
Bytes rewriteVideo(ByteView atom, const std::vector<Bytes>& samples, std::int64_t offset);

}  // namespace tessel::core::wallpaperMov
