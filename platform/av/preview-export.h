// A playable reduced copy of a movie: H.264 video fitted into a box and AAC stereo sound in
// an MPEG-4 file with its index first, for the page's players.
//
// The picture is turned upright (the copy carries no display matrix), scaled to fit the
// box in the movie's own orientation (a 1920 × 1080 box holds a portrait movie as
// 1080 × 1920) and never enlarged; sides are even. Frame times are kept, so variable frame
// rates survive. The destination is written in place; on failure a partial file may remain
// and the caller removes it. Failures throw MediaError. One export per call; thread-safe
// across calls.
#pragma once

#include <filesystem>
#include <stop_token>

#include "platform/av/asset.h"

namespace tessel::av {

struct PreviewExportSettings {
  int boxWidth = 1920;
  int boxHeight = 1080;
};

// The output picture size for a movie of displayed size `shown`.
Size previewSize(Size shown, const PreviewExportSettings& settings);

// A stop of `stop`, seen per frame, throws MediaError(invalidArgument).
void exportPreview(const Asset& source, const std::filesystem::path& destination,
                   const PreviewExportSettings& settings = {}, std::stop_token stop = {});

}  // namespace tessel::av
