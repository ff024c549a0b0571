#include "core/engine/cover-writer.h"

#include <algorithm>

#include "core/engine/color-compositor.h"
#include "core/engine/hdr-compositor.h"
#include "platform/av/video-color.h"
#include "platform/av/deep-frame-reader.h"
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

// 76 % HLG: above standard-range white (75 %) by more than the coding noise of a 10-bit cover.
constexpr std::uint16_t kAboveSdrWhite = std::uint16_t(0.76 * 65535);
// What the composed cover must hold for the written one to be held to kAboveSdrWhite: a
// margin above it for the coding noise.
constexpr std::uint16_t kComposedHighlight = std::uint16_t(0.78 * 65535);

void checkIdentifier(const std::filesystem::path& to, const std::string& contentIdentifier) {
  std::optional<std::string> found;
  try {
    const image::ImageProperties properties = image::readProperties(to);
    if (properties.appleMakerNote) {
      found = image::makerNoteString(*properties.appleMakerNote, image::kAppleContentIdentifierTag);
    }
  } catch (const image::ImageError&) {
  }
  if (found != contentIdentifier) throw TesselCoreError::renderFailed(coreText::coverPairingWriteFailed);
}

}  // namespace

namespace {

// Where one placement's cover picture comes from, and where it goes.
struct CoverSlot {
  Rect target;
  CropPosition crop{0.5, 0.5, 1};
  std::int64_t rotation = 0;
  std::optional<std::filesystem::path> photo;  // the still, decoded at `budget`
  std::int64_t budget = 64;
  std::filesystem::path movie;                 // otherwise the movie frame at `timeMs`
  std::int64_t timeMs = 0;
};

// Each placement's source, checked in order; the token is consulted before each one.
template <class Draw>
void forEachCoverSlot(const RenderRequest& request, const ResolvedSources& sources,
                      const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task, Draw draw) {
  const ProjectDocument& project = request.project();
  const TemplateDefinition& definition = TemplateCatalog::definition(project.templateID);
  const double W = double(request.coverSize().width()), H = double(request.coverSize().height());
  for (const Placement& placement : project.placements) {
    if (cancellation) cancellation->check(task);
    auto asset = std::find_if(project.assets.begin(), project.assets.end(),
                              [&](const SourceAsset& a) { return a.id() == placement.sourceAssetID; });
    if (asset == project.assets.end()) throw TesselCoreError::renderFailed(coreText::coverAssetMissing);
    auto source = sources.find(asset->id());
    if (source == sources.end()) throw TesselCoreError::renderFailed(coreText::coverAssetMissing);
    CoverSlot slot;
    slot.target = definition.rect(placement.slotID, Size{W, H});
    slot.crop = placement.crop;
    slot.rotation = placement.rotation;
    std::int64_t turn = placement.rotation % 360;
    if (turn < 0) turn += 360;
    const bool sideways = turn == 90 || turn == 270;
    const std::int64_t sw = sideways ? asset->height : asset->width, sh = sideways ? asset->width : asset->height;
    const auto photoURL = source->second.photoURL();
    if (placement.usesOriginalPhoto(*asset) && photoURL) {
      slot.photo = *photoURL;
      slot.budget = RenderPlanning::decodePixelBudget(slot.target, placement.crop, sw, sh);
    } else {
      const auto movie = source->second.motionURL();
      if (!movie) throw TesselCoreError::renderFailed(coreText::coverSourceInvalid);
      slot.movie = *movie;
      // The frame the movie shows at the cover time: counted from the start the render really
      // plays from (the clamped one), not the placement's raw start.
      const std::int64_t length = movieLengthMs(*movie, asset->durationMs);
      slot.timeMs = RenderPlanning::coverFrameTimeMs(length, placement.startTimeMs, placement.coverTimeMs,
                                                     project.outputDurationMs);
    }
    draw(slot);
  }
}

// The frame of a movie at a time on the HDR road: HDR movies at full depth, brought into HLG
// (`highlights` gets its highlightMask, measured before that); others from standard range.
DeepCanvas deepFrame(const std::filesystem::path& path, std::int64_t timeMs,
                     const std::shared_ptr<RenderCancellation>& cancellation, DeepCanvas& highlights) {
  highlights = DeepCanvas{};
  av::Asset asset = av::Asset::open(path);
  const av::Track* track = asset.firstTrack(av::MediaType::video);
  if (!track) throw TesselCoreError::invalidLivePhoto();
  const HlgSource source = hlgSourceOf(asset, *track);
  if (!source.deep) return toHlg(MediaSources::frame(path, timeMs, cancellation));
  av::FrameReaderOptions options;
  options.applyPreferredTransform = true;
  av::DeepFrameReader reader(asset, *track,
                             av::TimeRange{av::MediaTime::milliseconds(std::max<std::int64_t>(timeMs, 0)),
                                           av::MediaTime::invalid()},
                             options);
  av::DeepFrame frame;
  if (!reader.read(frame)) throw TesselCoreError::renderFailed(coreText::coverFrameUnreadable);
  if (cancellation) cancellation->check();
  DeepCanvas picture{frame.width, frame.height, std::move(frame.rgba)};
  highlights = highlightMask(picture, av::videoColorOf(asset, *track).transfer);
  source.apply(picture.rgba);
  return picture;
}

}  // namespace

image::Bitmap composeCover(const RenderRequest& request, const ResolvedSources& sources,
                           const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task) {
  const int W = int(request.coverSize().width()), H = int(request.coverSize().height());
  image::Bitmap canvas = backgroundCanvas(W, H);
  // Composed in the cover's own space, Display P3: wide-gamut photos and clips (a phone's) keep
  // the colours sRGB would clip, and standard ones are only re-expressed. The background grey
  // is the same number in both spaces.
  forEachCoverSlot(request, sources, cancellation, task, [&](const CoverSlot& slot) {
    const image::Bitmap picture = slot.photo ? MediaSources::photo(*slot.photo, slot.budget, true)
                                             : MediaSources::frame(slot.movie, slot.timeMs, cancellation, true);
    drawStill(canvas, picture, slot.target, slot.crop, slot.rotation);
  });
  if (auto watermark = makeWatermark(request.project().canvas.watermark, W, H)) {
    compositeOver(*watermark, canvas.pixels.data(), int(canvas.stride()));
  }
  return canvas;
}

DeepCanvas composeHdrCover(const RenderRequest& request, const ResolvedSources& sources,
                           const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task,
                           bool* showsHighlights) {
  const int W = int(request.coverSize().width()), H = int(request.coverSize().height());
  DeepCanvas canvas = hlgBackground(W, H);
  // Where HDR sources put light above standard-range white into the frame, by their own signal.
  DeepCanvas shown{W, H, std::vector<std::uint16_t>(std::size_t(W) * std::size_t(H) * 4, 0)};
  forEachCoverSlot(request, sources, cancellation, task, [&](const CoverSlot& slot) {
    DeepCanvas highlights;
    const DeepCanvas picture = slot.photo ? MediaSources::hdrPhoto(*slot.photo, slot.budget, &highlights)
                                          : deepFrame(slot.movie, slot.timeMs, cancellation, highlights);
    drawDeepStill(canvas, picture, slot.target, slot.crop, slot.rotation);
    if (highlights.width > 0) drawDeepStill(shown, highlights, slot.target, slot.crop, slot.rotation);
  });
  if (auto watermark = makeWatermark(request.project().canvas.watermark, W, H)) compositeOverHlg(*watermark, canvas);
  // Judged on the composed picture itself where the sources' highlights landed: scaled down,
  // a small highlight blends with what surrounds it, and a watermark may lie over it.
  if (showsHighlights) *showsHighlights = lumaReaches(canvas, kComposedHighlight, &shown);
  return canvas;
}

void writeColorCover(const RenderRequest& request, const ResolvedSources& sources, bool hdr,
                     const std::filesystem::path& to, const std::string& contentIdentifier,
                     const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task) {
  image::AppleMakerNote note;
  note[image::kAppleContentIdentifierTag] = contentIdentifier;
  if (!hdr) {
    const image::Bitmap sdr = composeCover(request, sources, cancellation, task);
    image::JpegOptions options;
    options.quality = 95;
    options.orientation = 1;
    options.appleMakerNote = note;
    options.iccProfile = image::displayP3Profile();
    image::writeJpeg(to, sdr, options);
    checkIdentifier(to, contentIdentifier);
    return;
  }
  bool showsHighlights = false;
  const DeepCanvas picture = composeHdrCover(request, sources, cancellation, task, &showsHighlights);
  std::vector<std::uint16_t> rgb(std::size_t(picture.width) * picture.height * 3);
  for (std::size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3) {
    rgb[j] = picture.rgba[i];
    rgb[j + 1] = picture.rgba[i + 1];
    rgb[j + 2] = picture.rgba[i + 2];
  }
  image::Heif10Options options;
  options.appleMakerNote = note;
  image::writeHeif10(to, picture.width, picture.height, rgb, options);
  checkIdentifier(to, contentIdentifier);
  if (!MediaSources::photoIsHDR(to)) throw TesselCoreError::renderFailed(coreText::hdrCoverCheckFailed);
  // The tag alone does not prove the range arrived: where an HDR source shows light above
  // standard-range white, the written cover must hold it too.
  if (showsHighlights) {
    std::optional<image::HdrStill> written;
    try {
      written = image::decodeHdrStill(to);
    } catch (const image::ImageError&) {
    }
    if (!written || !lumaReaches(DeepCanvas{written->width, written->height, std::move(written->rgba)}, kAboveSdrWhite)) {
      throw TesselCoreError::renderFailed(coreText::hdrCoverCheckFailed);
    }
  }
}

}  // namespace tessel::core
