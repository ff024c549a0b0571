// The watermark choice every canvas carries, and the constants whoever draws it uses.
//
// `WatermarkSettings` brings its numbers into range when it is made or decoded (text at
// most 32 user-perceived characters and never empty, opacity 0.1...1, size 0.5...2);
// fields changed afterwards are stored as given, so readers that need bounded values use
// `effectiveOpacity()` and `effectiveSizeScale()`. JSON decoding is lenient: a missing
// or null key takes the default's value, so `{}` decodes to `defaultSettings()`.
// Values and constants only; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/model/raw-enum.h"
#include "core/model/record-coding.h"

namespace tessel::core {

enum class WatermarkMode { tessel, none, custom };
enum class WatermarkPosition { bottomLeft, bottomCenter, bottomRight };
enum class WatermarkIconShape { square, rounded, circle };
enum class WatermarkIconPosition { leading, trailing };

template <>
struct RawEnum<WatermarkMode> {
  static constexpr std::array<std::pair<WatermarkMode, std::string_view>, 3> cases{{
      {WatermarkMode::tessel, "tessel"},
      {WatermarkMode::none, "none"},
      {WatermarkMode::custom, "custom"},
  }};
};

template <>
struct RawEnum<WatermarkPosition> {
  static constexpr std::array<std::pair<WatermarkPosition, std::string_view>, 3> cases{{
      {WatermarkPosition::bottomLeft, "bottomLeft"},
      {WatermarkPosition::bottomCenter, "bottomCenter"},
      {WatermarkPosition::bottomRight, "bottomRight"},
  }};
};

template <>
struct RawEnum<WatermarkIconShape> {
  static constexpr std::array<std::pair<WatermarkIconShape, std::string_view>, 3> cases{{
      {WatermarkIconShape::square, "square"},
      {WatermarkIconShape::rounded, "rounded"},
      {WatermarkIconShape::circle, "circle"},
  }};
};

template <>
struct RawEnum<WatermarkIconPosition> {
  static constexpr std::array<std::pair<WatermarkIconPosition, std::string_view>, 2> cases{{
      {WatermarkIconPosition::leading, "leading"},
      {WatermarkIconPosition::trailing, "trailing"},
  }};
};

// Corner radius of the icon as a fraction of its side.
double cornerRatio(WatermarkIconShape shape);

struct WatermarkSettings {
  WatermarkMode mode;
  std::string text;
  double opacity;
  std::optional<Bytes> customIconData;
  WatermarkPosition position;
  WatermarkIconPosition iconPosition;
  WatermarkIconShape iconShape;
  double sizeScale;

  // Arguments in JSON key order; applies the settings rules.
  WatermarkSettings(WatermarkMode mode, std::string text, double opacity, std::optional<Bytes> customIconData,
                    WatermarkPosition position, WatermarkIconShape iconShape, double sizeScale,
                    WatermarkIconPosition iconPosition);

  // The product's own mark at full opacity and size, centred, rounded icon before the text.
  // Made once on first use.
  static const WatermarkSettings& defaultSettings();

  double effectiveOpacity() const;
  double effectiveSizeScale() const;

  static WatermarkSettings fromJson(const Json& value);
  OrderedJson toJson() const;

  friend bool operator==(const WatermarkSettings&, const WatermarkSettings&) = default;

  static constexpr std::size_t maximumTextLength = 32;
  static constexpr std::string_view defaultText = "tessel";
};

// Text rule: at most 32 user-perceived characters; an empty text becomes "tessel".
std::string boundedWatermarkText(std::string_view text);

namespace WatermarkTypography {
inline constexpr std::string_view fontName = "PingFangSC-Medium";
inline constexpr double shadowRadius = 0.8;
inline constexpr double shadowOffset = 0.5;
inline constexpr double shadowOpacity = 0.32;

// Letter spacing in the unit of the font size: 2% of it for pure ASCII text, none otherwise
// (CJK and accented text looks wrong when tracked).
double tracking(std::string_view text, double fontSize);
}  // namespace WatermarkTypography

namespace WatermarkLayout {
inline constexpr double iconOpticalWeight = 0.45;

// Horizontal shift that puts the weighted optical centre of an icon-and-text group where its
// geometric centre would be: positive when the optical centre lies left of it.
double opticalCenterOffset(double textWidth, double iconSize, double spacing, WatermarkIconPosition iconPosition);
}  // namespace WatermarkLayout

}  // namespace tessel::core
