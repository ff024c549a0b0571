// High-dynamic-range stills: telling them apart, and writing the 10-bit HEIF cover.
//
// `isHDRStill` reads headers only: an HEIF whose primary image states an HLG or PQ transfer
// (nclx), or that carries an HDR gain map as an auxiliary image. Other formats are SDR here
// (gain maps of JPEGs are not looked for).
//
// `writeHeif10` encodes 16-bit RGB (R, G, B per pixel, host byte order, values 0...65535 of
// the coded signal) as a 10-bit HEVC HEIF (libheif with x265) tagged with the given nclx
// colour description, with an EXIF block carrying the orientation and the Apple maker note.
// Failures throw ImageError. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/image/image.h"

namespace tessel::image {

bool isHDRStill(const std::filesystem::path& path);

struct Heif10Options {
  int quality = 95;  // 1...100
  // ISO/IEC 23091-2 code points: BT.2020 primaries (9), HLG (18), BT.2020 matrix (9).
  int primaries = 9;
  int transfer = 18;
  int matrix = 9;
  int orientation = 1;
  AppleMakerNote appleMakerNote;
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
