#include "core/engine/cover-writer.h"

#include <algorithm>

#include "core/engine/color-compositor.h"
#include "core/engine/media-sources.h"
#include "core/engine/render-plan.h"
#include "core/engine/watermark.h"
#include "core/model/core-error.h"
#include "core/model/templates.h"
#include "platform/av/asset.h"
#include "platform/image/color-profile.h"
#include "platform/image/hdr.h"

namespace tessel::core {
namespace {

// The length of a movie as the render sees it (its first video track), in whole ms.
std::int64_t movieLengthMs(const std::filesystem::path& path, std::int64_t fallback) {
  av::Asset asset = av::Asset::open(path);
  const av::Track* track = asset.firstTrack(av::MediaType::video);
  if (!track) throw TesselCoreError::invalidLivePhoto();
  const av::MediaTime length = track->timeRange.duration.isValid() ? track->timeRange.duration : asset.duration();
  return length.floorMilliseconds().value_or(fallback);
}

void checkIdentifier(const std::filesystem::path& to, const std::string& contentIdentifier) {
  std::optional<std::string> found;
  try {
    const image::ImageProperties properties = image::readProperties(to);
    if (properties.appleMakerNote) {
      found = image::makerNoteString(*properties.appleMakerNote, image::kAppleContentIdentifierTag);
    }
  } catch (const image::ImageError&) {
  }
  if (found != contentIdentifier) throw TesselCoreError::renderFailed("封面配对信息写入失败");
}

}  // namespace

image::Bitmap composeCover(const RenderRequest& request, const ResolvedSources& sources,
                           const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task) {
  const ProjectDocument& project = request.project();
  const TemplateDefinition& definition = TemplateCatalog::definition(project.templateID);
  const int W = int(request.coverSize().width()), H = int(request.coverSize().height());
  image::Bitmap canvas = backgroundCanvas(W, H);
  for (const Placement& placement : project.placements) {
    if (cancellation) cancellation->check(task);
    auto asset = std::find_if(project.assets.begin(), project.assets.end(),
                              [&](const SourceAsset& a) { return a.id() == placement.sourceAssetID; });
    if (asset == project.assets.end()) throw TesselCoreError::renderFailed("找不到封面素材");
    auto source = sources.find(asset->id());
    if (source == sources.end()) throw TesselCoreError::renderFailed("找不到封面素材");
    const Rect target = definition.rect(placement.slotID, Size{double(W), double(H)});
    std::int64_t turn = placement.rotation % 360;
    if (turn < 0) turn += 360;
    const bool sideways = turn == 90 || turn == 270;
    const std::int64_t sw = sideways ? asset->height : asset->width, sh = sideways ? asset->width : asset->height;

    image::Bitmap picture;
    const auto photoURL = source->second.photoURL();
    if (placement.usesOriginalPhoto(*asset) && photoURL) {
      picture = MediaSources::photo(*photoURL, RenderPlanning::decodePixelBudget(target, placement.crop, sw, sh));
    } else {
      const auto movie = source->second.motionURL();
      if (!movie) throw TesselCoreError::renderFailed("封面来源无效");
      // The frame the movie shows at the cover time: counted from the start the render really
      // plays from (the clamped one), not the placement's raw start.
      const std::int64_t length = movieLengthMs(*movie, asset->durationMs);
      const std::int64_t time = RenderPlanning::coverFrameTimeMs(length, placement.startTimeMs, placement.coverTimeMs,
                                                                 project.outputDurationMs);
      picture = MediaSources::frame(*movie, time, cancellation);
    }
    drawStill(canvas, picture, target, placement.crop, placement.rotation);
  }
  if (auto watermark = makeWatermark(project.canvas.watermark, W, H)) {
    compositeOver(*watermark, canvas.pixels.data(), int(canvas.stride()));
  }
  return canvas;
}

void writeColorCover(const RenderRequest& request, const ResolvedSources& sources, bool hdr,
                     const std::filesystem::path& to, const std::string& contentIdentifier,
                     const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task) {
  image::Bitmap sdr = composeCover(request, sources, cancellation, task);
  image::AppleMakerNote note;
  note[image::kAppleContentIdentifierTag] = contentIdentifier;
  if (!hdr) {
    image::convertSrgbToDisplayP3(sdr);
    image::JpegOptions options;
    options.quality = 95;
    options.orientation = 1;
    options.appleMakerNote = note;
    options.iccProfile = image::displayP3Profile();
    image::writeJpeg(to, sdr, options);
    checkIdentifier(to, contentIdentifier);
    return;
  }
  throw TesselCoreError::renderFailed("HDR 封面数据校验失败");
}

}  // namespace tessel::core
