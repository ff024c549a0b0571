// The watermark overlay: a short white text with a soft (blurred) shadow and an optional square icon
// along the bottom edge, drawn once per render (and once per cover) with cairo and pango in
// Noto Sans CJK SC.
//
// `makeWatermark` returns nothing for mode none, otherwise a transparent BGRA image of the
// canvas size (premultiplied alpha, cairo's ARGB32 byte order on little-endian machines)
// and where it put things, in canvas pixels with the origin at the top left. The layout
// follows the watermark rules of the project model (unit W / 360, margins, size factor,
// opacity floor, fitting, optical centring). The built-in icon is drawn by code; a custom
// icon is any picture the image layer reads (PNG with its transparency, JPEG, HEIF, TIFF);
// data that does not decode draws the text alone. Custom text is trimmed of Unicode white
// space (U+3000 and the rest), and blank text draws "tessel".
// Any thread; nothing shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/geometry.h"
#include "core/model/watermark-settings.h"

namespace tessel::core {

struct WatermarkLayoutResult {
  double unit = 0;
  double margin = 0;
  double fontSize = 0;   // after fitting
  double opacity = 0;
  std::string text;
  Rect textBounds;            // the line's typographic bounds as drawn
  std::optional<Rect> icon;   // the icon square
};

struct WatermarkImage {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;  // premultiplied B, G, R, A
  WatermarkLayoutResult layout;
};

// Throws renderFailed coreText::watermarkOutOfMemory when the bitmap cannot be made.
std::optional<WatermarkImage> makeWatermark(const WatermarkSettings& settings, double width, double height);

// Lays `overlay` over a BGRA picture of the same size (source-over, premultiplied overlay).
void compositeOver(const WatermarkImage& overlay, std::uint8_t* bgra, int stride);

}  // namespace tessel::core
