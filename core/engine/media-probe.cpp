/*
 * Reads the facts of a movie, still or Live Photo into a MediaInfo, or throws when the file cannot
 * be used. The extension is checked before the file is opened, then length and picture size are
 * checked on the content. A Live Photo takes its facts from the paired movie, after which its
 * photo must prove readable and the cover time is looked up. That lookup alone is lenient:
 * whatever goes wrong in it gives an empty answer.
 */
#include "core/engine/media-probe.h"

#include <algorithm>
#include <cmath>

#include "core/model/core-error.h"
#include "platform/av/asset.h"
#include "platform/image/image.h"
#include "platform/quicktime/metadata.h"
#include "platform/quicktime/movie.h"

namespace tessel::core::TesselMediaEngine {
namespace {

namespace qt = tessel::quicktime;

// "clip.MOV" gives "mov"; a name without an extension gives an empty string, which no list here
// accepts.
std::string lowerExtension(const std::filesystem::path& url) {
  std::string ext = url.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

bool oneOf(const std::string& ext, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* e) { return ext == e; });
}

// Mac OS Roman 0x80...0xFF as Unicode code points.
constexpr char16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7,
    0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5,
    0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9,
    0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248,
    0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7,
    0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD,
    0x02DB, 0x02C7};

// Writes one to three bytes, enough for code points up to 0xFFFF and so for the whole table above.
// For example 0xE4 becomes C3 A4.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string codecName(std::uint32_t code) {
  std::string out;
  // Takes the high byte first, so 0x61766331 reads "avc1". Bytes from 0x80 up go through the table
  // and take two or three bytes of UTF-8, so the name can be longer than four bytes.
  for (int shift : {24, 16, 8, 0}) {
    const unsigned byte = (code >> shift) & 0xFF;
    appendUtf8(out, byte < 0x80 ? char32_t(byte) : char32_t(kMacRoman[byte - 0x80]));
  }
  return out;
}

// The order of the checks decides the error: a movie that is both too short and without a picture
// is reported as too short.
MediaInfo inspectVideo(const std::filesystem::path& url, std::int64_t minimumDurationMs) {
  if (!oneOf(lowerExtension(url), {"mov", "mp4", "m4v"})) throw TesselCoreError::unsupportedFileType();
  const av::Asset asset = av::Asset::open(url);
  // An unknown length counts as 0 and so fails any minimum of 1 or more. Rounding down means 999.9
  // ms does not pass for 1000.
  const std::int64_t durationMs = std::max<std::int64_t>(asset.duration().floorMilliseconds().value_or(0), 0);
  if (durationMs < minimumDurationMs) throw TesselCoreError::sourceTooShort();
  const av::Track* video = asset.firstTrack(av::MediaType::video);
  if (!video) throw TesselCoreError::renderFailed(coreText::videoWithoutPicture);
  // Applying the track's transform gives the size as displayed: 320 by 240 under a quarter turn
  // becomes 240 by 320. A turn or mirroring may leave negative sides, hence the absolute values.
  const av::Rect box = video->preferredTransform.apply(av::Rect{0, 0, video->naturalSize.width, video->naturalSize.height});
  const std::int64_t width = std::llround(std::abs(box.width)), height = std::llround(std::abs(box.height));
  // A track whose picture size is unknown (a cut or broken sample description) has nothing to show.
  if (width < 1 || height < 1) throw TesselCoreError::renderFailed(coreText::videoWithoutPicture);
  // A format code of 0 is reported as "unknown". The cover time stays empty here and is filled in
  // by the Live Photo branch of `inspect`.
  MediaInfo info{durationMs,
                 width,
                 height,
                 video->formatCode ? codecName(video->formatCode) : "unknown",
                 asset.hasAudio(),
                 std::nullopt};
  return info;
}

MediaInfo inspect(const std::filesystem::path& url) { return inspectVideo(url, 1000); }

MediaInfo inspectImage(const std::filesystem::path& url) {
  const std::string ext = lowerExtension(url);
  // The extension accepted here is also returned as the codec, so "jpeg" and "jpg" stay distinct.
  if (!oneOf(ext, {"jpg", "jpeg", "png", "heic", "heif", "tif", "tiff"})) throw TesselCoreError::unsupportedFileType();
  image::ImageProperties properties;
  try {
    // Read failures become the same error as a wrong extension, so callers see one refusal for
    // both.
    properties = image::readProperties(url);
  } catch (const image::ImageError&) {
    throw TesselCoreError::unsupportedFileType();
  }
  std::int64_t w = properties.pixelWidth, h = properties.pixelHeight;
  if (w < 1 || h < 1) throw TesselCoreError::unsupportedFileType();
  // Orientations 5 to 8 include a quarter turn, so the displayed width is the stored height.
  if (properties.orientation >= 5 && properties.orientation <= 8) std::swap(w, h);
  return MediaInfo{0, w, h, ext, false, std::nullopt};
}

MediaInfo inspect(const ResolvedMediaSource& source) {
  const auto& value = source.value();
  if (const auto* video = std::get_if<ResolvedMediaSource::Video>(&value)) return inspectVideo(video->url, 1000);
  if (const auto* photo = std::get_if<ResolvedMediaSource::Photo>(&value)) return inspectImage(photo->url);
  const auto& live = std::get<ResolvedMediaSource::LivePhoto>(value);
  // The movie of a pair needs only 1 ms, not the 1000 ms asked of a plain video. It is checked
  // before the photo, so its error comes first if both are bad.
  MediaInfo info = inspectVideo(live.pairedVideoURL, 1);
  try {
    (void)image::readProperties(live.photoURL);
  } catch (const image::ImageError&) {
    throw TesselCoreError::invalidLivePhoto();
  }
  info.nativeCoverTimeMs = inspectStillImageTime(live.pairedVideoURL);
  return info;
}

// Returns the start of the first timed group holding the still-image item, in track order.
// Movie-level metadata is not consulted.
std::optional<std::int64_t> inspectStillImageTime(const std::filesystem::path& url) {
  try {
    auto source = qt::ByteSource::openFile(url);
    const qt::Movie movie = qt::readMovie(source);
    for (const qt::Track* track : movie.tracksOf(qt::FourCC("meta"))) {
      auto descriptions = qt::sampleDescriptions(source, *track);
      // Only the track's first sample description is looked at; a metadata track of another kind
      // is passed over.
      if (descriptions.empty() || descriptions.front().type != qt::FourCC("mebx")) continue;
      for (const auto& group : qt::readTimedMetadata(source, movie, *track)) {
        if (!qt::findItem(group, qt::kStillImageTimeIdentifier)) continue;
        // Rounding an infinite or undefined time gives no usable number, so such a group is
        // skipped and the search goes on.
        if (!std::isfinite(group.start)) continue;
        // Seconds to the nearest millisecond: 1.2 gives 1200.
        return std::int64_t(std::llround(group.start * 1000.0));
      }
    }
  } catch (const std::exception&) {
  }
  // Reached both when no marker was found and when reading failed; callers cannot tell the two
  // apart.
  return std::nullopt;
}

}  // namespace tessel::core::TesselMediaEngine
