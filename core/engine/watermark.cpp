/*
 * Draws a one-line text mark, with an optional icon, onto a transparent canvas and lays the result
 * over frames. makeWatermark settles the text, measures it, shrinks it if it is too wide, and
 * places text and icon from units scaled to the canvas width. It then paints from back to front: a
 * blurred shadow, the icon, the text. The pixels are copied out as premultiplied BGRA together
 * with the layout used, and compositeOver blends them into a frame buffer of the same byte order.
 */
#include "core/engine/watermark.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/model/core-error.h"
#include "platform/image/image.h"

namespace tessel::core {
namespace {

constexpr const char* kFontFamily = "Noto Sans CJK SC";
// A custom icon is drawn at the font size; larger pictures are refused rather than decoded.
constexpr int kMaxIconSide = 4096;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
// A PangoLayout is a GObject, so it is released by dropping a reference and not by a free function
// of its own.
struct ObjectDeleter {
  void operator()(void* o) const { g_object_unref(o); }
};
struct FontDeleter {
  void operator()(PangoFontDescription* f) const { pango_font_description_free(f); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using LayoutPtr = std::unique_ptr<PangoLayout, ObjectDeleter>;
using FontPtr = std::unique_ptr<PangoFontDescription, FontDeleter>;

// Infinity and NaN become 1, the neutral value for both the size scale and the opacity; std::clamp
// alone would let NaN through.
double limited(double value, double low, double high) {
  if (!std::isfinite(value)) return 1;
  return std::clamp(value, low, high);
}

// Unicode's white space (the White_Space property: the ASCII blanks and line breaks, NEL,
// no-break space, ogham space, the typographic spaces U+2000...U+200A, line and paragraph
// separators, narrow no-break space, medium mathematical space, ideographic space).
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `at` and its length in bytes; a broken sequence counts as one
// byte that is not white space.
std::pair<char32_t, std::size_t> codePointAt(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // A stray continuation byte or a sequence cut off by the end of the text advances by one byte.
  // The length returned is at least 1, which is what lets the loop in trimmed end.
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. E3 80 80 gives 3, then 0xC0, then 0x3000, the ideographic space.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  return {c, length};
}

std::string trimmed(const std::string& text) {
  // Start of every code point, so the end can be trimmed backwards.
  std::vector<std::pair<std::size_t, bool>> points;  // offset, white space
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, length] = codePointAt(text, at);
    points.emplace_back(at, isWhiteSpace(c));
    at += length;
  }
  std::size_t first = 0, last = points.size();
  while (first < last && points[first].second) ++first;
  while (last > first && points[last - 1].second) --last;
  if (first == last) return {};
  const std::size_t begin = points[first].first;
  // The cut falls where the first trailing blank starts, so a multi-byte character is not split.
  // For " ab " first is 1 and last is 3, which keeps bytes 1 and 2.
  const std::size_t end = last < points.size() ? points[last].first : text.size();
  return text.substr(begin, end - begin);
}

// One line of text at a font size, with its letter spacing.
struct Line {
  LayoutPtr layout;
  PangoRectangle bounds{};  // logical extents in pixels (origin at the layout's top left)
  double width = 0;
};

Line makeLine(cairo_t* cr, const std::string& text, double fontSize) {
  Line line;
  line.layout.reset(pango_cairo_create_layout(cr));
  FontPtr font(pango_font_description_new());
  pango_font_description_set_family(font.get(), kFontFamily);
  pango_font_description_set_weight(font.get(), PANGO_WEIGHT_MEDIUM);
  // An absolute size is in device units, so the text does not depend on a screen resolution. The
  // floor keeps the size above zero.
  pango_font_description_set_absolute_size(font.get(), std::max(fontSize, 0.01) * PANGO_SCALE);
  pango_layout_set_font_description(line.layout.get(), font.get());
  pango_layout_set_text(line.layout.get(), text.c_str(), -1);
  PangoAttrList* attrs = pango_attr_list_new();
  const double kern = WatermarkTypography::tracking(text, fontSize);
  // The spacing depends on the font size, so a line must be built again when its size changes, not
  // just scaled. The list takes ownership of the attribute, and the layout holds its own reference
  // to the list, hence the unref below.
  pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(int(std::lround(kern * PANGO_SCALE))));
  pango_layout_set_attributes(line.layout.get(), attrs);
  pango_attr_list_unref(attrs);
  PangoRectangle ink{}, logical{};
  pango_layout_get_extents(line.layout.get(), &ink, &logical);
  // These extents stay in Pango units, PANGO_SCALE to a pixel, and makeWatermark divides them when
  // it places the line. The width is converted to pixels here.
  line.bounds = logical;
  line.width = double(logical.width) / PANGO_SCALE;
  return line;
}

// Only adds the outline to the current path; the caller fills it or clips to it. A radius above
// half the side is capped there, which gives a circle.
void roundedSquare(cairo_t* cr, double x, double y, double side, double radius) {
  radius = std::min(radius, side / 2);
  if (radius <= 0) {
    cairo_rectangle(cr, x, y, side, side);
    return;
  }
  // Without a new sub-path the first arc would be joined by a line to any current point. The arcs
  // run clockwise on screen from the top right corner, as y grows downwards.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + side - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x + side - radius, y + side - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x + radius, y + side - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The built-in mark: four tiles of a collage on a dark square.
void drawBuiltInIcon(cairo_t* cr, double x, double y, double side) {
  cairo_set_source_rgb(cr, 0.13, 0.15, 0.2);
  cairo_rectangle(cr, x, y, side, side);
  cairo_fill(cr);
  // Three gaps and two tiles span the side: at 100 the gap is 8 and the tile 38, and 8 + 38 + 8 +
  // 38 + 8 = 100.
  const double gap = side * 0.08, tile = (side - 3 * gap) / 2;
  const double colours[4][3] = {{0.98, 0.55, 0.35}, {0.35, 0.75, 0.95}, {0.55, 0.85, 0.45}, {0.98, 0.85, 0.35}};
  for (int i = 0; i < 4; ++i) {
    cairo_set_source_rgb(cr, colours[i][0], colours[i][1], colours[i][2]);
    cairo_rectangle(cr, x + gap + (i % 2) * (tile + gap), y + gap + (i / 2) * (tile + gap), tile, tile);
    cairo_fill(cr);
  }
}

struct PngReader {
  const Bytes* data;
  std::size_t offset = 0;
};

// Cairo expects exactly the requested number of bytes, so a short remainder is an error and not a
// partial read. The offset never passes the size, so the subtraction cannot wrap.
cairo_status_t readPng(void* closure, unsigned char* out, unsigned int length) {
  auto* reader = static_cast<PngReader*>(closure);
  if (reader->data->size() - reader->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, reader->data->data() + reader->offset, length);
  reader->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

// PNG keeps its transparency through cairo; any other picture the image layer reads (JPEG,
// HEIF, TIFF) comes upright, with its transparency premultiplied as cairo takes it.
SurfacePtr customIcon(const std::optional<Bytes>& data) {
  // A null result stands for no usable icon, whether the data is missing, too short or
  // undecodable. makeWatermark then lays out the text alone instead of failing.
  if (!data || data->size() < 8) return nullptr;
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(data->data(), signature, 8) == 0) {
    PngReader reader{&*data};
    SurfacePtr surface(cairo_image_surface_create_from_png_stream(readPng, &reader));
    // Cairo reports failure through an error surface and not a null pointer, so the status has to
    // be asked for.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    if (cairo_image_surface_get_width(surface.get()) < 1 || cairo_image_surface_get_height(surface.get()) < 1) {
      return nullptr;
    }
    return surface;
  }
  image::Bitmap picture;
  try {
    image::Limits limits;
    limits.maxSide = kMaxIconSide;
    limits.maxPixels = std::int64_t{kMaxIconSide} * kMaxIconSide;
    picture = image::decodeUprightData(*data, image::PixelFormat::bgra, limits);
  } catch (const image::ImageError&) {
    return nullptr;
  }
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, picture.width, picture.height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  // Direct pixel access needs a flush before it and a dirty mark after it, or cairo may work from
  // stale contents. Rows are copied one by one because the two strides can differ.
  cairo_surface_flush(surface.get());
  unsigned char* pixels = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < picture.height; ++y) {
    // Premultiplied BGRA is cairo's ARGB32 on little-endian machines.
    std::memcpy(pixels + std::size_t(y) * std::size_t(stride), picture.pixels.data() + std::size_t(y) * picture.stride(),
                picture.stride());
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// A Gaussian blur of an A8 surface's alpha with standard deviation `sigma` pixels, over the
// rows and columns that hold anything (plus the reach of the kernel).
void blurAlpha(cairo_surface_t* mask, double sigma) {
  cairo_surface_flush(mask);
  const int w = cairo_image_surface_get_width(mask), h = cairo_image_surface_get_height(mask);
  const int stride = cairo_image_surface_get_stride(mask);
  unsigned char* data = cairo_image_surface_get_data(mask);
  if (!data || sigma <= 0) return;
  // Finds the box around the non-zero pixels. The mark covers a small part of the canvas, and the
  // blur's cost grows with the area it visits. An empty mask leaves x1 at -1 and returns
  // unchanged.
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = data + std::size_t(y) * std::size_t(stride);
    for (int x = 0; x < w; ++x) {
      if (row[x]) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
  }
  if (x1 < 0) return;
  // Three standard deviations hold nearly all of a Gaussian's weight. A sigma of 1.2 gives a
  // radius of 4 and a kernel of 9 weights, which are then divided by their sum so that solid areas
  // keep their value.
  const int radius = std::max(1, int(std::ceil(3 * sigma)));
  std::vector<float> kernel(std::size_t(2 * radius + 1));
  float sum = 0;
  for (int i = -radius; i <= radius; ++i) sum += kernel[std::size_t(i + radius)] = std::exp(-0.5f * float(i * i) / float(sigma * sigma));
  for (float& k : kernel) k /= sum;
  x0 = std::max(0, x0 - radius), x1 = std::min(w - 1, x1 + radius);
  y0 = std::max(0, y0 - radius), y1 = std::min(h - 1, y1 + radius);
  const int bw = x1 - x0 + 1, bh = y1 - y0 + 1;
  std::vector<float> a(std::size_t(bw) * std::size_t(bh)), b(a.size());
  for (int y = 0; y < bh; ++y) {
    for (int x = 0; x < bw; ++x) a[std::size_t(y) * bw + x] = data[std::size_t(y + y0) * stride + std::size_t(x + x0)];
  }
  // A Gaussian separates into a pass along rows, from a to b, and one along columns, from b back
  // to the mask. Each pixel then costs two short sums and not a full square of the kernel.
  for (int y = 0; y < bh; ++y) {
    for (int x = 0; x < bw; ++x) {
      float v = 0;
      for (int i = -radius; i <= radius; ++i) {
        const int sx = x + i;
        // Samples outside the box count as zero. Inside the surface that is exact, since the box
        // was grown by the radius; at the canvas edge the blur fades instead of repeating the
        // border.
        if (sx >= 0 && sx < bw) v += kernel[std::size_t(i + radius)] * a[std::size_t(y) * bw + sx];
      }
      b[std::size_t(y) * bw + x] = v;
    }
  }
  for (int y = 0; y < bh; ++y) {
    for (int x = 0; x < bw; ++x) {
      float v = 0;
      for (int i = -radius; i <= radius; ++i) {
        const int sy = y + i;
        if (sy >= 0 && sy < bh) v += kernel[std::size_t(i + radius)] * b[std::size_t(sy) * bw + x];
      }
      data[std::size_t(y + y0) * stride + std::size_t(x + x0)] = static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
    }
  }
  cairo_surface_mark_dirty(mask);
}

}  // namespace

std::optional<WatermarkImage> makeWatermark(const WatermarkSettings& settings, double width, double height) {
  if (settings.mode == WatermarkMode::none) return std::nullopt;
  const int W = int(std::max(width, 0.0)), H = int(std::max(height, 0.0));
  // The surface is at least one pixel each way so that it can be created before the size is
  // judged. Fractions are cut off, and a canvas under one pixel on either side throws below.
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(W, 1), std::max(H, 1)));
  if (W < 1 || H < 1 || cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    throw TesselCoreError::renderFailed(coreText::watermarkOutOfMemory);
  }
  CairoPtr cr(cairo_create(surface.get()));

  WatermarkLayoutResult result;
  std::string text = "tessel";
  if (settings.mode == WatermarkMode::custom) {
    // Custom text made only of white space keeps the default text.
    const std::string cut = trimmed(settings.text);
    if (!cut.empty()) text = boundedWatermarkText(cut);
  }
  result.text = text;
  const double Wd = double(W);
  // Lengths are in units of 1/360 of the width. A canvas 1080 wide has a unit of 3, a margin of 42
  // and, at scale 1, a font size of 42.
  const double u = std::max(Wd / 360.0, 0.01);
  const double m = 14 * u;
  const double k = limited(settings.sizeScale, 0.5, 2);
  const double a = limited(settings.opacity, 0.1, 1);
  double F = 14 * u * k;
  result.unit = u;
  result.margin = m;
  result.opacity = a;

  SurfacePtr custom;
  const bool builtIn = settings.mode == WatermarkMode::tessel;
  if (!builtIn) custom = customIcon(settings.customIconData);
  const bool hasIcon = builtIn || custom != nullptr;
  const double I = hasIcon ? F : 0;
  const double s = hasIcon ? 4 * u * k : 0;
  // The advance from icon to text: icon side plus gap, or zero without an icon. At a unit of 3 and
  // scale 1 it is 42 + 12 = 54.
  const double A = hasIcon ? I + s : 0;

  Line line = makeLine(cr.get(), text, F);
  const double room = std::max(Wd - 28 * u - A, 1.0);
  if (line.width > room) {
    F = F * room / line.width;
    line = makeLine(cr.get(), text, F);
  }
  result.fontSize = F;
  const double tw = line.width;
  const double T = A + tw;
  const bool trailing = settings.iconPosition == WatermarkIconPosition::trailing;
  double G = 0;
  if (hasIcon && settings.position == WatermarkPosition::bottomCenter) {
    G = (Wd - T) / 2 + WatermarkLayout::opticalCenterOffset(tw, I, s, settings.iconPosition);
  } else if (settings.position == WatermarkPosition::bottomLeft) {
    G = m;
  } else if (settings.position == WatermarkPosition::bottomCenter) {
    G = (Wd - T) / 2;
  } else {
    G = Wd - m - T;
  }

  // Typographic bounds of the line in the layout's own space, then placed on the canvas:
  // their bottom lies m above the canvas's bottom edge.
  const double bx = double(line.bounds.x) / PANGO_SCALE, by = double(line.bounds.y) / PANGO_SCALE;
  const double bh = double(line.bounds.height) / PANGO_SCALE;
  // A leading icon pushes the text right by A; with a trailing icon the text starts the group and
  // the icon ends it.
  const double textLeft = hasIcon && !trailing ? G + A : G;
  const double textTop = double(H) - m - bh;
  result.textBounds = Rect{textLeft, textTop, tw, bh};

  cairo_t* c = cr.get();
  const double shadowDy = 0.5 * u;  // downwards
  // Pango draws from the layout's origin, which need not be the corner of its logical box, so the
  // box's own offset is taken off.
  const double originX = textLeft - bx, originY = textTop - by;
  std::optional<Rect> iconRect;
  double radius = 0;
  if (hasIcon) {
    const double iconLeft = trailing ? G + T - I : G;
    const double iconBottomUp = m + (bh - I) / 2;
    const double iconTop = double(H) - iconBottomUp - I;
    iconRect = Rect{iconLeft, iconTop, I, I};
    result.icon = iconRect;
    radius = I * cornerRatio(settings.iconShape);
  }

  // The shadow of the icon and the text: their shapes moved half a unit down, blurred by
  // 0.8 u (a Gaussian of standard deviation 0.4 u), black at 0.32 of the opacity.
  SurfacePtr shadow(cairo_image_surface_create(CAIRO_FORMAT_A8, W, H));
  if (cairo_surface_status(shadow.get()) != CAIRO_STATUS_SUCCESS) {
    throw TesselCoreError::renderFailed(coreText::watermarkOutOfMemory);
  }
  {
    CairoPtr sc(cairo_create(shadow.get()));
    // The shapes go in at full strength and the opacity is applied once, when the blurred mask is
    // painted. Where the blurs of icon and text meet they form one shadow and do not darken twice.
    cairo_set_source_rgba(sc.get(), 0, 0, 0, 1);
    if (iconRect) {
      roundedSquare(sc.get(), iconRect->x, iconRect->y + shadowDy, I, radius);
      cairo_fill(sc.get());
    }
    cairo_move_to(sc.get(), originX, originY + shadowDy);
    pango_cairo_show_layout(sc.get(), line.layout.get());
  }
  blurAlpha(shadow.get(), 0.4 * u);
  cairo_set_source_rgba(c, 0, 0, 0, 0.32 * a);
  cairo_mask_surface(c, shadow.get(), 0, 0);

  if (iconRect) {
    // The icon clipped to its shape, at the opacity.
    cairo_save(c);
    roundedSquare(c, iconRect->x, iconRect->y, I, radius);
    cairo_clip(c);
    // The icon is composed in a group and faded as a whole. Fading each shape by itself would let
    // the dark square show through the tiles. Popping the group also undoes the translate and
    // scale made inside it.
    cairo_push_group(c);
    if (custom) {
      const double iw = cairo_image_surface_get_width(custom.get());
      const double ih = cairo_image_surface_get_height(custom.get());
      cairo_translate(c, iconRect->x, iconRect->y);
      // Each axis has its own scale, so a picture that is not square is stretched to fill the
      // square: 200 by 100 at a side of 42 uses 0.21 and 0.42.
      cairo_scale(c, I / iw, I / ih);
      cairo_set_source_surface(c, custom.get(), 0, 0);
      cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_GOOD);
      cairo_paint(c);
    } else {
      drawBuiltInIcon(c, iconRect->x, iconRect->y, I);
    }
    cairo_pop_group_to_source(c);
    cairo_paint_with_alpha(c, a);
    cairo_restore(c);
  }

  // The text, white at the opacity.
  cairo_save(c);
  cairo_set_source_rgba(c, 1, 1, 1, a);
  cairo_move_to(c, originX, originY);
  pango_cairo_show_layout(c, line.layout.get());
  cairo_restore(c);
  // Pending drawing has to reach memory before the pixels are read directly.
  cairo_surface_flush(surface.get());

  WatermarkImage image;
  image.width = W;
  image.height = H;
  image.stride = W * 4;
  image.pixels.resize(std::size_t(W) * std::size_t(H) * 4);
  const int srcStride = cairo_image_surface_get_stride(surface.get());
  const unsigned char* src = cairo_image_surface_get_data(surface.get());
  if (!src) throw TesselCoreError::renderFailed(coreText::watermarkFailed);
  // Copied row by row because cairo chooses its own stride, while the result is packed at four
  // bytes per pixel.
  for (int y = 0; y < H; ++y) {
    std::memcpy(image.pixels.data() + std::size_t(y) * image.stride, src + std::size_t(y) * srcStride,
                std::size_t(image.stride));
  }
  image.layout = std::move(result);
  return image;
}

// The overlay's top left lands on the first pixel of the buffer, which must hold at least the
// overlay's width and height at the given stride. The buffer's own alpha bytes are left as they
// are.
void compositeOver(const WatermarkImage& overlay, std::uint8_t* bgra, int stride) {
  for (int y = 0; y < overlay.height; ++y) {
    const std::uint8_t* src = overlay.pixels.data() + std::size_t(y) * overlay.stride;
    std::uint8_t* dst = bgra + std::size_t(y) * std::size_t(stride);
    for (int x = 0; x < overlay.width; ++x, src += 4, dst += 4) {
      const unsigned alpha = src[3];
      if (alpha == 0) continue;
      const unsigned keep = 255 - alpha;
      // The source is already multiplied by its alpha, so only the frame is scaled; 127 rounds to
      // nearest. Source 128 at alpha 128 over 100 gives 128 + 50 = 178. A premultiplied channel is
      // at most its alpha, so the sum stays within 255.
      for (int ch = 0; ch < 3; ++ch) dst[ch] = std::uint8_t(src[ch] + (dst[ch] * keep + 127) / 255);
    }
  }
}

}  // namespace tessel::core
