/*
 * Converts canvas records to and from JSON and gives each quality its short edge. Both size types
 * share one reader and one writer, so they accept and produce the same shape. Settings are decoded
 * key by key with defaults for what is absent, and nested records decode themselves, so their
 * errors pass straight through.
 */
#include "core/model/canvas-settings.h"

namespace tessel::core {

std::int64_t shortEdge(ExportQuality quality) {
  switch (quality) {
    case ExportQuality::p480:
      return 480;
    case ExportQuality::p1080:
      return 1080;
    case ExportQuality::p720:
      return 720;
    case ExportQuality::automatic:
      return 1080;
    case ExportQuality::p4k:
      return 2160;
  }
  // Reached only by a value outside the named qualities, which then counts as 1080.
  return 1080;
}

namespace {

std::pair<std::int64_t, std::int64_t> sizeFrom(const Json& value, std::string_view what) {
  // Checked before the keys are read, so a value that is no object is reported under the caller's
  // name for it.
  tessel::json::expectObject(value, what);
  return {tessel::json::required<std::int64_t>(value, "width"), tessel::json::required<std::int64_t>(value, "height")};
}

OrderedJson sizeJson(std::int64_t width, std::int64_t height) {
  // The ordered object keeps the keys as inserted, so width is written first.
  OrderedJson out = OrderedJson::object();
  out["width"] = width;
  out["height"] = height;
  return out;
}

}  // namespace

CustomRatio CustomRatio::fromJson(const Json& value) {
  auto [w, h] = sizeFrom(value, "customRatio");
  return CustomRatio{w, h};
}

OrderedJson CustomRatio::toJson() const { return sizeJson(width, height); }

CanvasSize CanvasSize::fromJson(const Json& value, std::string_view what) {
  auto [w, h] = sizeFrom(value, what);
  return CanvasSize(w, h);
}

OrderedJson CanvasSize::toJson() const { return sizeJson(width_, height_); }

CanvasSettings::CanvasSettings(AspectRatioID aspectRatio, ExportQuality quality,
                               std::optional<CustomRatio> customRatio, WatermarkSettings watermark)
    : aspectRatio(aspectRatio), quality(quality), customRatio(customRatio), watermark(std::move(watermark)) {}

CanvasSettings CanvasSettings::defaultSettings() {
  return CanvasSettings(AspectRatioID::portrait34, ExportQuality::p1080, std::nullopt,
                        WatermarkSettings::defaultSettings());
}

CanvasSettings CanvasSettings::fromJson(const Json& value) {
  using namespace coding;
  tessel::json::expectObject(value, "canvas");
  // The fallback covers a missing or null key only; an unknown word such as 4k still throws.
  auto aspectRatio = lenientEnum(value, "aspectRatio", AspectRatioID::portrait34);
  auto quality = lenientEnum(value, "quality", ExportQuality::p1080);
  std::optional<CustomRatio> customRatio;
  // Once the key has a value it must be complete: a width without a height throws and does not
  // fall back to no ratio.
  if (const Json* v = present(value, "customRatio")) customRatio = CustomRatio::fromJson(*v);
  const Json* watermark = present(value, "watermark");
  return CanvasSettings(aspectRatio, quality, customRatio,
                        watermark ? WatermarkSettings::fromJson(*watermark) : WatermarkSettings::defaultSettings());
}

OrderedJson CanvasSettings::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["aspectRatio"] = rawValue(aspectRatio);
  out["quality"] = rawValue(quality);
  // Left out when absent, which reads back as no custom ratio.
  if (customRatio) out["customRatio"] = customRatio->toJson();
  out["watermark"] = watermark.toJson();
  return out;
}

}  // namespace tessel::core
