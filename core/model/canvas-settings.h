// Identifiers a project names its template, aspect ratio and export quality with, and the
// small records that describe its canvas.
//
// The identifiers' raw strings are the words that cross the system ("hero-left", "9:16",
// "4K"); making one from any other string (letter case counts) gives no value. The records
// store what they are given: turning settings into pixels, and bounding a custom ratio, is
// the canvas geometry's job. JSON decoding of `CanvasSettings` is lenient (missing or null
// keys take the defaults); `CustomRatio` and `CanvasSize` need both "width" and "height".
// Values only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "core/model/raw-enum.h"
#include "core/model/record-coding.h"
#include "core/model/watermark-settings.h"

namespace tessel::core {

enum class TemplateID { single, stack2, side2, grid4, stack3, side3, heroLeft, heroTop, weighted3 };

template <>
struct RawEnum<TemplateID> {
  static constexpr std::array<std::pair<TemplateID, std::string_view>, 9> cases{{
      {TemplateID::single, "single"},
      {TemplateID::stack2, "stack-2"},
      {TemplateID::side2, "side-2"},
      {TemplateID::grid4, "grid-4"},
      {TemplateID::stack3, "stack-3"},
      {TemplateID::side3, "side-3"},
      {TemplateID::heroLeft, "hero-left"},
      {TemplateID::heroTop, "hero-top"},
      {TemplateID::weighted3, "weighted-3"},
  }};
};

enum class AspectRatioID {
  portrait916,
  portrait45,
  portrait57,
  portrait34,
  portrait35,
  portrait23,
  square,
  landscape32,
  landscape53,
  landscape43,
  landscape75,
  landscape54,
  landscape169,
  wallpaper,
  custom,
};

template <>
struct RawEnum<AspectRatioID> {
  static constexpr std::array<std::pair<AspectRatioID, std::string_view>, 15> cases{{
      {AspectRatioID::portrait916, "9:16"},
      {AspectRatioID::portrait45, "4:5"},
      {AspectRatioID::portrait57, "5:7"},
      {AspectRatioID::portrait34, "3:4"},
      {AspectRatioID::portrait35, "3:5"},
      {AspectRatioID::portrait23, "2:3"},
      {AspectRatioID::square, "1:1"},
      {AspectRatioID::landscape32, "3:2"},
      {AspectRatioID::landscape53, "5:3"},
      {AspectRatioID::landscape43, "4:3"},
      {AspectRatioID::landscape75, "7:5"},
      {AspectRatioID::landscape54, "5:4"},
      {AspectRatioID::landscape169, "16:9"},
      {AspectRatioID::wallpaper, "wallpaper"},
      {AspectRatioID::custom, "custom"},
  }};
};

// Not sorted by size: the order is the one the choice lists show.
enum class ExportQuality { p480, p1080, p720, automatic, p4k };

template <>
struct RawEnum<ExportQuality> {
  static constexpr std::array<std::pair<ExportQuality, std::string_view>, 5> cases{{
      {ExportQuality::p480, "480p"},
      {ExportQuality::p1080, "1080p"},
      {ExportQuality::p720, "720p"},
      {ExportQuality::automatic, "automatic"},
      {ExportQuality::p4k, "4K"},
  }};
};

// Length in pixels of the canvas's shorter side at this quality (`automatic` counts as 1080
// wherever a fixed edge is needed).
std::int64_t shortEdge(ExportQuality quality);

// The terms of a free ratio (aspect ratio `custom`) or a wallpaper's pixel size
// (`wallpaper`); neither bounded nor reduced here.
struct CustomRatio {
  std::int64_t width = 0;
  std::int64_t height = 0;

  static CustomRatio fromJson(const Json& value);
  OrderedJson toJson() const;

  friend bool operator==(const CustomRatio&, const CustomRatio&) = default;
};

// A size in whole pixels; fixed once made.
class CanvasSize {
 public:
  constexpr CanvasSize(std::int64_t width, std::int64_t height) : width_(width), height_(height) {}

  constexpr std::int64_t width() const { return width_; }
  constexpr std::int64_t height() const { return height_; }

  // `what` names the value in errors.
  static CanvasSize fromJson(const Json& value, std::string_view what = "size");
  OrderedJson toJson() const;

  friend bool operator==(const CanvasSize&, const CanvasSize&) = default;

 private:
  std::int64_t width_;
  std::int64_t height_;
};

struct CanvasSettings {
  AspectRatioID aspectRatio;
  ExportQuality quality;
  // For `custom` and `wallpaper`; absent when unused.
  std::optional<CustomRatio> customRatio;
  WatermarkSettings watermark;

  // Stored as given.
  CanvasSettings(AspectRatioID aspectRatio, ExportQuality quality, std::optional<CustomRatio> customRatio,
                 WatermarkSettings watermark);

  // 3:4 at 1080p, no custom ratio, the default watermark: what a missing "canvas" means.
  static CanvasSettings defaultSettings();

  static CanvasSettings fromJson(const Json& value);
  OrderedJson toJson() const;

  friend bool operator==(const CanvasSettings&, const CanvasSettings&) = default;
};

}  // namespace tessel::core
