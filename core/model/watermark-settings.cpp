/*
 * Bounds watermark values, decodes and encodes them as JSON, and computes letter spacing and the
 * icon-and-text shift. Decoding reads the keys with the default settings as fallback and then
 * calls the constructor, so the text and number bounds are applied in that one place. Later edits
 * to the public fields bypass it; the effective getters bound the numbers again on each read,
 * while `toJson()` writes the fields as they stand.
 */
#include "core/model/watermark-settings.h"

#include <cmath>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

namespace tessel::core {

double cornerRatio(WatermarkIconShape shape) {
  switch (shape) {
    case WatermarkIconShape::square:
      return 0;
    case WatermarkIconShape::rounded:
      return 3.0 / 14.0;
    case WatermarkIconShape::circle:
      return 0.5;
  }
  return 0;
}

namespace {

double bounded(double value, double low, double high) {
  // Tested before the clamp because comparisons with NaN are false and the clamp would let it
  // through. Infinities take 1 too instead of a limit; 1 lies inside both ranges used below.
  if (!std::isfinite(value)) return 1;
  return std::min(std::max(value, low), high);
}

double boundedOpacity(double value) { return bounded(value, 0.1, 1); }
double boundedSizeScale(double value) { return bounded(value, 0.5, 2); }

// Byte length of the first `count` grapheme clusters of UTF-8 `text`, or nullopt when the
// text has no more than `count` of them.
std::optional<std::size_t> graphemePrefixLength(std::string_view text, std::size_t count) {
  UErrorCode status = U_ZERO_ERROR;
  UText* raw = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  // Declared before the iterator, so the text is closed after the iterator that reads it is gone.
  std::unique_ptr<UText, decltype(&utext_close)> ut(raw, &utext_close);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // No segmentation data: fall back to code points so the bound still holds.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Bytes of the form 10xxxxxx continue a code point and are skipped. The offset returned is
      // where code point `count` + 1 starts: 33 three-byte characters with a count of 32 give 96.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return i;
    }
    return std::nullopt;
  }
  it->setText(ut.get(), status);
  if (U_FAILURE(status)) return std::nullopt;
  // UTF-8 text keeps byte offsets as its native indexes.
  std::int32_t boundary = it->first();
  for (std::size_t n = 0; n < count; ++n) {
    boundary = it->next();
    if (boundary == icu::BreakIterator::DONE) return std::nullopt;
  }
  // Text with exactly `count` clusters ends at this boundary, so there is nothing to cut.
  if (static_cast<std::size_t>(boundary) >= text.size()) return std::nullopt;
  return static_cast<std::size_t>(boundary);
}

}  // namespace

std::string boundedWatermarkText(std::string_view text) {
  if (text.empty()) return std::string(WatermarkSettings::defaultText);
  if (auto cut = graphemePrefixLength(text, WatermarkSettings::maximumTextLength)) {
    return std::string(text.substr(0, *cut));
  }
  return std::string(text);
}

// Inside the initialisers the names in parentheses are the parameters, which hide the fields, so
// each bounded field is computed from the argument and not from itself.
WatermarkSettings::WatermarkSettings(WatermarkMode mode, std::string text, double opacity,
                                     std::optional<Bytes> customIconData, WatermarkPosition position,
                                     WatermarkIconShape iconShape, double sizeScale,
                                     WatermarkIconPosition iconPosition)
    : mode(mode),
      text(boundedWatermarkText(text)),
      opacity(boundedOpacity(opacity)),
      customIconData(std::move(customIconData)),
      position(position),
      iconPosition(iconPosition),
      iconShape(iconShape),
      sizeScale(boundedSizeScale(sizeScale)) {}

const WatermarkSettings& WatermarkSettings::defaultSettings() {
  // The constructor takes its empty-text fallback from `defaultText` and not from this function,
  // so the initialisation does not re-enter itself.
  static const WatermarkSettings settings(WatermarkMode::tessel, std::string(defaultText), 1, std::nullopt,
                                          WatermarkPosition::bottomCenter, WatermarkIconShape::rounded, 1,
                                          WatermarkIconPosition::leading);
  return settings;
}

double WatermarkSettings::effectiveOpacity() const { return boundedOpacity(opacity); }
double WatermarkSettings::effectiveSizeScale() const { return boundedSizeScale(sizeScale); }

WatermarkSettings WatermarkSettings::fromJson(const Json& value) {
  using namespace coding;
  const WatermarkSettings& d = defaultSettings();
  tessel::json::expectObject(value, "watermark");
  auto mode = lenientEnum(value, "mode", d.mode);
  auto text = tessel::json::lenient<std::string>(value, "text", d.text);
  auto opacity = tessel::json::lenient<double>(value, "opacity", d.opacity);
  std::optional<Bytes> icon;
  if (const Json* v = present(value, "customIconData")) icon = bytesFrom(*v, "customIconData");
  auto position = lenientEnum(value, "position", d.position);
  auto iconShape = lenientEnum(value, "iconShape", d.iconShape);
  auto sizeScale = tessel::json::lenient<double>(value, "sizeScale", d.sizeScale);
  auto iconPosition = lenientEnum(value, "iconPosition", d.iconPosition);
  return WatermarkSettings(mode, std::move(text), opacity, std::move(icon), position, iconShape, sizeScale,
                           iconPosition);
}

OrderedJson WatermarkSettings::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["mode"] = rawValue(mode);
  out["text"] = text;
  out["opacity"] = opacity;
  // An absent icon leaves the key out instead of writing null, giving seven keys rather than
  // eight.
  if (customIconData) out["customIconData"] = coding::base64Encode(*customIconData);
  out["position"] = rawValue(position);
  out["iconShape"] = rawValue(iconShape);
  out["sizeScale"] = sizeScale;
  out["iconPosition"] = rawValue(iconPosition);
  return out;
}

double WatermarkTypography::tracking(std::string_view text, double fontSize) {
  for (char c : text) {
    // The cast matters where `char` is signed: a UTF-8 byte such as 0xC3 would be negative and
    // pass as ASCII.
    if (static_cast<unsigned char>(c) > 127) return 0;
  }
  return fontSize * 0.02;
}

double WatermarkLayout::opticalCenterOffset(double textWidth, double iconSize, double spacing,
                                            WatermarkIconPosition iconPosition) {
  // Written as a negated test so that NaN, which fails both kinds of comparison, also returns 0.
  if (!(textWidth > 0 && iconSize > 0)) return 0;
  double gap = spacing >= 0 ? spacing : 0;
  double width = textWidth + iconSize + gap;
  double iconCenter, textCenter;
  if (iconPosition == WatermarkIconPosition::leading) {
    iconCenter = iconSize / 2;
    textCenter = iconSize + gap + textWidth / 2;
  } else {
    textCenter = textWidth / 2;
    iconCenter = textWidth + gap + iconSize / 2;
  }
  constexpr double textOpticalWeight = 0.55;
  // With the icon leading, text 100, icon 20 and gap 10, the centres are 80 and 10, the optical
  // centre is 0.55 * 80 + 0.45 * 10 = 48.5, and the shift is 130 / 2 - 48.5 = 16.5. The two
  // weights must add up to 1 for this to be a weighted average.
  double optical = textOpticalWeight * textCenter + iconOpticalWeight * iconCenter;
  return width / 2 - optical;
}

}  // namespace tessel::core
