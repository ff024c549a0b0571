// High-dynamic-range stills: telling them apart, and writing the 10-bit HEIF cover.
//
// `isHDRStill` reads headers only: an HEIF whose primary image states an HLG or PQ transfer
// (nclx), that carries an HDR gain map as an auxiliary image (Apple's) or an ISO gain map
// ('tmap' item), a JPEG with a gain map (jpegHasGainMap), or a PNG or TIFF whose code points
// state an HLG or PQ transfer (statedCodePoints: a PNG's cICP chunk, the 'cicp' tag of an
// embedded ICC profile). Gain maps are detected, never applied.
//
// `writeHeif10` encodes 16-bit RGB (R, G, B per pixel, host byte order, values 0...65535 of
// the coded signal) as a 10-bit HEVC HEIF (libheif with x265) tagged with the given nclx
// colour description, with an EXIF block carrying the orientation and the Apple maker note.
// Failures throw ImageError. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/image.h"

namespace tessel::image {

bool isHDRStill(const std::filesystem::path& path);

// An HDR still at full depth: 16-bit R, G, B, A of the coded signal (0...65535; alpha 65535
// where opaque, the colour premultiplied by it) in its own transfer and primaries, turned
// upright (as libheif presents a HEIF; by its orientation for PNG and TIFF).
struct HdrStill {
  int width = 0;
  int height = 0;
  int primaries = 2;  // ISO/IEC 23091-2 code points of its nclx
  int transfer = 2;
  int matrix = 2;
  std::vector<std::uint16_t> rgba;
};
// The HEIF's primary image when its nclx states an HLG or PQ transfer, or the PNG or TIFF
// picture when its code points do; nothing for any other still (standard-range HEIF, JPEG,
// ...). Sizes are checked before decoding; a broken or unreadable file throws ImageError.
std::optional<HdrStill> decodeHdrStill(const std::filesystem::path& path, const Limits& limits = {});

struct Heif10Options {
  int quality = 95;  // 1...100
  // ISO/IEC 23091-2 code points: BT.2020 primaries (9), HLG (18), BT.2020 matrix (9).
  int primaries = 9;
  int transfer = 18;
  int matrix = 9;
  int orientation = 1;
  AppleMakerNote appleMakerNote;
  // The HEVC encoder's speed preset ("ultrafast" ... "placebo"); empty: the encoder's own.
  std::string preset;
};

void writeHeif10(const std::filesystem::path& path, int width, int height, const std::vector<std::uint16_t>& rgb,
                 const Heif10Options& options);

// The bit depth of the primary image's luma and its nclx transfer (2 when none is stated).
struct HeifColor {
  int lumaBits = 8;
  int primaries = 2;
  int transfer = 2;
};
HeifColor readHeifColor(const std::filesystem::path& path);

}  // namespace tessel::image
