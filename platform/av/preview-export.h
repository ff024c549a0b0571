// A playable reduced copy of a movie: H.264 video fitted into a box and AAC stereo sound in
// an MPEG-4 file with its index first, for the page's players.
//
// The picture is turned upright (the copy carries no display matrix), scaled to fit the
// box in the movie's own orientation (a 1280 × 720 box holds a portrait movie as
// 720 × 1280) and never enlarged; sides are even. Frame times are kept, so variable frame
// rates survive, except that a frame closer to the last one kept than the highest frame rate
// allows is left out (the one kept shows on in its place); the last frame shows until the
// source's last frame ends, so the copy lasts as long as the source's picture. The encoder is x264's fast "superfast" preset with a key frame at least
// every `keyFrameSeconds` (a player seeks by decoding from the key frame before) and, when
// given, a bit rate cap. The destination is written in place; on failure a partial file may
// remain and the caller removes it. Failures throw MediaError. One export per call;
// thread-safe across calls.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>

#include "platform/av/asset.h"

namespace tessel::av {

struct PreviewExportSettings {
  int boxWidth = 1280;
  int boxHeight = 720;
  double keyFrameSeconds = 0.5;
  double maxFrameRate = 30;      // 0: every frame
  int maxBitsPerSecond = 0;      // 0: no cap
};

// The output picture size for a movie of displayed size `shown`.
Size previewSize(Size shown, const PreviewExportSettings& settings);

// A stop of `stop`, seen per frame, throws MediaError(invalidArgument). `beforeFrame`, when
// given, is called before each frame is read; it may block to leave the processors to other
// work (the stop is checked after it returns).
void exportPreview(const Asset& source, const std::filesystem::path& destination,
                   const PreviewExportSettings& settings = {}, std::stop_token stop = {},
                   const std::function<void()>& beforeFrame = {});

}  // namespace tessel::av
