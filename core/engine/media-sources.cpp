#include "core/engine/media-sources.h"

#include <algorithm>

#include "core/model/core-error.h"
#include "platform/av/frame-extractor.h"
#include "platform/av/pixels.h"
#include "platform/av/video-color.h"
#include "platform/image/hdr.h"

namespace tessel::core::MediaSources {

image::Bitmap photo(const std::filesystem::path& path, std::int64_t maxPixel) {
  image::Bitmap decoded;
  try {
    decoded = image::decodeUpright(path, image::PixelFormat::bgra);
  } catch (const image::ImageError&) {
    throw TesselCoreError::renderFailed("无法解码照片");
  }
  if (decoded.width < 1 || decoded.height < 1) throw TesselCoreError::renderFailed("无法解码照片");
  const double limit = double(std::max<std::int64_t>(maxPixel, 64));
  const double longSide = std::max(decoded.width, decoded.height);
  const double s = std::min(limit / longSide, 1.0);
  if (s >= 1.0) return decoded;
  const int w = std::max(1, int(decoded.width * s + 0.5)), h = std::max(1, int(decoded.height * s + 0.5));
  image::Bitmap scaled = image::Bitmap::make(w, h, image::PixelFormat::bgra);
  av::scaleBgra(decoded.pixels.data(), decoded.width, decoded.height, int(decoded.stride()), scaled.pixels.data(), w,
                h, int(scaled.stride()));
  return scaled;
}

image::Bitmap frame(const std::filesystem::path& path, std::int64_t timeMs,
                    const std::shared_ptr<RenderCancellation>& cancellation) {
  if (cancellation) cancellation->check();
  av::Asset asset = av::Asset::open(path);
  if (!asset.firstTrack(av::MediaType::video)) throw TesselCoreError::invalidLivePhoto();
  av::FrameReaderOptions options;
  options.applyPreferredTransform = true;
  av::VideoFrame picture;
  try {
    av::FrameExtractor extractor(asset, options);
    picture = extractor.frameAt(av::MediaTime::milliseconds(std::max<std::int64_t>(timeMs, 0)));
  } catch (const av::MediaError& e) {
    if (e.kind() == av::MediaError::Kind::invalidArgument) throw TesselCoreError::renderFailed("无法读取指定封面帧");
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
