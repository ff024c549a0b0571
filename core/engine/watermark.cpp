#include "core/engine/watermark.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/model/core-error.h"

namespace tessel::core {
namespace {

constexpr const char* kFontFamily = "Noto Sans CJK SC";

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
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

double limited(double value, double low, double high) {
  if (!std::isfinite(value)) return 1;
  return std::clamp(value, low, high);
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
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
  pango_font_description_set_absolute_size(font.get(), std::max(fontSize, 0.01) * PANGO_SCALE);
  pango_layout_set_font_description(line.layout.get(), font.get());
  pango_layout_set_text(line.layout.get(), text.c_str(), -1);
  PangoAttrList* attrs = pango_attr_list_new();
  const double kern = WatermarkTypography::tracking(text, fontSize);
  pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(int(std::lround(kern * PANGO_SCALE))));
  pango_layout_set_attributes(line.layout.get(), attrs);
  pango_attr_list_unref(attrs);
  PangoRectangle ink{}, logical{};
  pango_layout_get_extents(line.layout.get(), &ink, &logical);
  line.bounds = logical;
  line.width = double(logical.width) / PANGO_SCALE;
  return line;
}

void roundedSquare(cairo_t* cr, double x, double y, double side, double radius) {
  radius = std::min(radius, side / 2);
  if (radius <= 0) {
    cairo_rectangle(cr, x, y, side, side);
    return;
  }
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

cairo_status_t readPng(void* closure, unsigned char* out, unsigned int length) {
  auto* reader = static_cast<PngReader*>(closure);
  if (reader->data->size() - reader->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, reader->data->data() + reader->offset, length);
  reader->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

SurfacePtr customIcon(const std::optional<Bytes>& data) {
  if (!data || data->size() < 8) return nullptr;
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(data->data(), signature, 8) != 0) return nullptr;
  PngReader reader{&*data};
  SurfacePtr surface(cairo_image_surface_create_from_png_stream(readPng, &reader));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  if (cairo_image_surface_get_width(surface.get()) < 1 || cairo_image_surface_get_height(surface.get()) < 1) {
    return nullptr;
  }
  return surface;
}

}  // namespace

std::optional<WatermarkImage> makeWatermark(const WatermarkSettings& settings, double width, double height) {
  if (settings.mode == WatermarkMode::none) return std::nullopt;
  const int W = int(std::max(width, 0.0)), H = int(std::max(height, 0.0));
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(W, 1), std::max(H, 1)));
  if (W < 1 || H < 1 || cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    throw TesselCoreError::renderFailed("内存不足，无法生成水印");
  }
  CairoPtr cr(cairo_create(surface.get()));

  WatermarkLayoutResult result;
  std::string text = "tessel";
  if (settings.mode == WatermarkMode::custom) {
    const std::string cut = trimmed(settings.text);
    if (!cut.empty()) text = boundedWatermarkText(cut);
  }
  result.text = text;
  const double Wd = double(W);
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
  const double textLeft = hasIcon && !trailing ? G + A : G;
  const double textTop = double(H) - m - bh;
  result.textBounds = Rect{textLeft, textTop, tw, bh};

  cairo_t* c = cr.get();
  const double shadowDy = 0.5 * u;  // downwards
  if (hasIcon) {
    const double iconLeft = trailing ? G + T - I : G;
    const double iconBottomUp = m + (bh - I) / 2;
    const double iconTop = double(H) - iconBottomUp - I;
    result.icon = Rect{iconLeft, iconTop, I, I};
    const double radius = I * cornerRatio(settings.iconShape);
    // Shadow, then the icon clipped to its shape.
    cairo_save(c);
    roundedSquare(c, iconLeft, iconTop + shadowDy, I, radius);
    cairo_set_source_rgba(c, 0, 0, 0, 0.32 * a);
    cairo_fill(c);
    cairo_restore(c);
    cairo_save(c);
    roundedSquare(c, iconLeft, iconTop, I, radius);
    cairo_clip(c);
    cairo_push_group(c);
    if (custom) {
      const double iw = cairo_image_surface_get_width(custom.get());
      const double ih = cairo_image_surface_get_height(custom.get());
      cairo_translate(c, iconLeft, iconTop);
      cairo_scale(c, I / iw, I / ih);
      cairo_set_source_surface(c, custom.get(), 0, 0);
      cairo_pattern_set_filter(cairo_get_source(c), CAIRO_FILTER_GOOD);
      cairo_paint(c);
    } else {
      drawBuiltInIcon(c, iconLeft, iconTop, I);
    }
    cairo_pop_group_to_source(c);
    cairo_paint_with_alpha(c, a);
    cairo_restore(c);
  }

  // The text: its shadow first (offset by half a unit downwards), then white at the opacity.
  const double originX = textLeft - bx, originY = textTop - by;
  cairo_save(c);
  cairo_set_source_rgba(c, 0, 0, 0, 0.32 * a);
  cairo_move_to(c, originX, originY + shadowDy);
  pango_cairo_show_layout(c, line.layout.get());
  cairo_set_source_rgba(c, 1, 1, 1, a);
  cairo_move_to(c, originX, originY);
  pango_cairo_show_layout(c, line.layout.get());
  cairo_restore(c);
  cairo_surface_flush(surface.get());

  WatermarkImage image;
  image.width = W;
  image.height = H;
  image.stride = W * 4;
  image.pixels.resize(std::size_t(W) * std::size_t(H) * 4);
  const int srcStride = cairo_image_surface_get_stride(surface.get());
  const unsigned char* src = cairo_image_surface_get_data(surface.get());
  if (!src) throw TesselCoreError::renderFailed("无法生成水印");
  for (int y = 0; y < H; ++y) {
    std::memcpy(image.pixels.data() + std::size_t(y) * image.stride, src + std::size_t(y) * srcStride,
                std::size_t(image.stride));
  }
  image.layout = std::move(result);
  return image;
}

void compositeOver(const WatermarkImage& overlay, std::uint8_t* bgra, int stride) {
  for (int y = 0; y < overlay.height; ++y) {
    const std::uint8_t* src = overlay.pixels.data() + std::size_t(y) * overlay.stride;
    std::uint8_t* dst = bgra + std::size_t(y) * std::size_t(stride);
    for (int x = 0; x < overlay.width; ++x, src += 4, dst += 4) {
      const unsigned alpha = src[3];
      if (alpha == 0) continue;
      const unsigned keep = 255 - alpha;
      for (int ch = 0; ch < 3; ++ch) dst[ch] = std::uint8_t(src[ch] + (dst[ch] * keep + 127) / 255);
    }
  }
}

}  // namespace tessel::core
