/*
 * Decodes a photo or one movie frame into a picture in memory, and tells whether a source is HDR.
 * photo() decodes at full size and then shrinks; hdrPhoto() tries the HDR decoder first and falls
 * back to photo() with its result placed into HLG, so both keep the same size limit. Image
 * decoding errors turn into the engine's own error there, while frame() translates one kind of
 * movie error and lets the others through.
 */
#include "core/engine/media-sources.h"

#include <algorithm>

#include "core/engine/hdr-compositor.h"
#include "core/model/core-error.h"
#include "platform/av/frame-extractor.h"
#include "platform/av/pixels.h"
#include "platform/av/video-color.h"
#include "platform/colour/colour.h"
#include "platform/image/hdr.h"

namespace tessel::core::MediaSources {

image::Bitmap photo(const std::filesystem::path& path, std::int64_t maxPixel, bool displayP3) {
  image::Bitmap decoded;
  try {
    decoded = image::decodeUpright(path, image::PixelFormat::bgra, {},
                                   displayP3 ? image::OutputGamut::displayP3 : image::OutputGamut::srgb);
  } catch (const image::ImageError&) {
    throw TesselCoreError::renderFailed(coreText::photoUndecodable);
  }
  // An empty picture is refused here because the long side is the divisor below.
  if (decoded.width < 1 || decoded.height < 1) throw TesselCoreError::renderFailed(coreText::photoUndecodable);
  const double limit = double(std::max<std::int64_t>(maxPixel, 64));
  const double longSide = std::max(decoded.width, decoded.height);
  const double s = std::min(limit / longSide, 1.0);
  if (s >= 1.0) return decoded;
  // Rounds to the nearest pixel: 4000 × 3000 with maxPixel 1000 gives s = 0.25 and 1000 × 750. A
  // very thin picture could round to 0, as 4000 × 1 does at 64, so each side is held at 1 or more.
  const int w = std::max(1, int(decoded.width * s + 0.5)), h = std::max(1, int(decoded.height * s + 0.5));
  image::Bitmap scaled = image::Bitmap::make(w, h, image::PixelFormat::bgra);
  av::scaleBgra(decoded.pixels.data(), decoded.width, decoded.height, int(decoded.stride()), scaled.pixels.data(), w,
                h, int(scaled.stride()));
  return scaled;
}

namespace {

// Rows are width * 8 bytes, four 16-bit samples to a pixel with no padding.
DeepCanvas scaledDeep(const DeepCanvas& picture, int width, int height) {
  DeepCanvas scaled{width, height, std::vector<std::uint16_t>(std::size_t(width) * std::size_t(height) * 4)};
  av::scaleRgba64(picture.rgba.data(), picture.width, picture.height, picture.width * 8, scaled.rgba.data(), width,
                  height, width * 8);
  return scaled;
}

}  // namespace

DeepCanvas hdrPhoto(const std::filesystem::path& path, std::int64_t maxPixel, DeepCanvas* highlights) {
  // Cleared first, so the caller finds an empty canvas on the standard-range path and after a
  // failure, never an older mask.
  if (highlights) *highlights = DeepCanvas{};
  std::optional<image::HdrStill> still;
  try {
    still = image::decodeHdrStill(path);
  } catch (const image::ImageError&) {
    throw TesselCoreError::renderFailed(coreText::photoUndecodable);
  }
  if (!still) {
    DeepCanvas sdr = toHlg(photo(path, maxPixel));
    return sdr;
  }
  DeepCanvas picture{still->width, still->height, std::move(still->rgba)};
  // Measured on the stored signal, before any conversion could flatten it.
  DeepCanvas mask;
  if (highlights) mask = highlightMask(picture, still->transfer);
  // When no converter is made for this colour description, the samples stay as decoded.
  if (auto convert = colour::HdrToHlg::make(
          colour::Description::fromCodePoints(still->primaries, still->transfer, still->matrix, true))) {
    convert->convert(picture.rgba.data(), picture.rgba.size() / 4);
  }
  const double limit = double(std::max<std::int64_t>(maxPixel, 64));
  const double s = std::min(limit / double(std::max(picture.width, picture.height)), 1.0);
  if (s < 1.0) {
    const int w = std::max(1, int(picture.width * s + 0.5)), h = std::max(1, int(picture.height * s + 0.5));
    picture = scaledDeep(picture, w, h);
    // The mask takes the picture's exact size, so the two still match pixel for pixel.
    if (highlights) mask = scaledDeep(mask, w, h);
  }
  if (highlights) *highlights = std::move(mask);
  return picture;
}

image::Bitmap frame(const std::filesystem::path& path, std::int64_t timeMs,
                    const std::shared_ptr<RenderCancellation>& cancellation, bool displayP3) {
  if (cancellation) cancellation->check();
  av::Asset asset = av::Asset::open(path);
  if (!asset.firstTrack(av::MediaType::video)) throw TesselCoreError::invalidLivePhoto();
  av::FrameReaderOptions options;
  options.applyPreferredTransform = true;
  options.displayP3 = displayP3;
  av::VideoFrame picture;
  try {
    av::FrameExtractor extractor(asset, options);
    picture = extractor.frameAt(av::MediaTime::milliseconds(std::max<std::int64_t>(timeMs, 0)));
  } catch (const av::MediaError& e) {
    // Only invalidArgument becomes the engine's unreadable-frame error; other movie errors reach
    // the caller unchanged.
    if (e.kind() == av::MediaError::Kind::invalidArgument) throw TesselCoreError::renderFailed(coreText::coverFrameUnreadable);
    throw;
  }
  if (cancellation) cancellation->check();
  image::Bitmap out;
  out.width = picture.width;
  out.height = picture.height;
  out.format = image::PixelFormat::bgra;
  out.pixels = std::move(picture.pixels);
  return out;
}

bool videoIsHDR(const std::filesystem::path& path, const std::shared_ptr<RenderCancellation>& cancellation) {
  if (cancellation) cancellation->check();
  av::Asset asset = av::Asset::open(path);
  const av::Track* track = asset.firstTrack(av::MediaType::video);
  // A movie without pictures simply counts as not HDR here, whereas frame() throws for it.
  if (!track) return false;
  return av::videoColorOf(asset, *track).isHDR();
}

bool photoIsHDR(const std::filesystem::path& path) {
  try {
    return image::isHDRStill(path);
  } catch (const image::ImageError&) {
    return false;
  }
}

}  // namespace tessel::core::MediaSources
