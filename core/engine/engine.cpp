/*
 * Renders a project into a Live Photo or a lock-screen wallpaper: a cover image and a movie that
 * share one content identifier. The public render sets up the watchdog and the cancellation
 * bridge, then renderImpl normalizes and checks a copy of the project, settles the dynamic ranges
 * and has layOut turn the placements into a Plan. From that Plan a compositor draws the frames:
 * encodeMovie pulls them for a Live Photo, while a wallpaper hands a frame source to
 * renderWallpaper. A Live Photo's two files are staged, validated as a pair and only then
 * committed. One cancellation object and one progress object run through these steps, and progress
 * reports also count as activity for the watchdog.
 */
#include "core/engine/engine.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/engine/clock-video.h"
#include "core/engine/color-compositor.h"
#include "core/engine/hdr-compositor.h"
#include "core/engine/media-sources.h"
#include "core/engine/render-plan.h"
#include "core/engine/staged-outputs.h"
#include "core/engine/wallpaper-profile.h"
#include "core/engine/wallpaper-render.h"
#include "core/engine/watermark.h"
#include "core/model/canvas-geometry.h"
#include "core/model/core-error.h"
#include "core/model/project-validation.h"
#include "core/model/templates.h"
#include "core/model/timeline.h"
#include "platform/av/composition.h"
#include "platform/av/movie-writer.h"
#include "platform/av/pixels.h"
#include "platform/quicktime/live-photo.h"

namespace fs = std::filesystem;

namespace tessel::core::TesselMediaEngine {
namespace {

// The Live Photo frame rate; a wallpaper takes its rate from the wallpaper profile instead.
constexpr int kFrameRate = 30;
constexpr int kAudioRate = 44100;
constexpr int kAudioChannels = 2;

// The pointer refers into project.assets, so it holds only while that project lives and its asset
// list is unchanged. Null means no asset has the id: layOut fails the render on it,
// outputDynamicRanges skips the placement.
const SourceAsset* findAsset(const ProjectDocument& project, const Uuid& id) {
  for (const SourceAsset& asset : project.assets) {
    if (asset.id() == id) return &asset;
  }
  return nullptr;
}

// The movie's whole length as the render plays it, from its first video track.
std::optional<std::int64_t> trackLengthMs(const av::Track& track) {
  // An invalid duration gives no length, which layOut treats as an unreadable clip, or as no sound
  // for an audio track. Otherwise the length is floored, so 2033.9 ms counts as 2033 and a window
  // cannot be planned past the track's end.
  if (!track.timeRange.duration.isValid()) return std::nullopt;
  return track.timeRange.duration.floorMilliseconds();
}

// Where the track begins on its own time line; window offsets are added to this. A track starting
// at 100 ms with a window at 500 ms is read from 600 ms. An invalid or negative start counts as
// zero.
av::MediaTime trackStart(const av::Track& track) {
  const av::MediaTime start = track.timeRange.start;
  return start.isValid() && start > av::MediaTime::zero() ? start : av::MediaTime::zero();
}

// 4:2:0 pictures have even sides: an odd movie size asked for is rounded down, as the movie
// sizes the project works out itself are.
CanvasSize evenSides(const CanvasSize& size) {
  // Integer division drops the odd pixel: 1081 gives 540 * 2 = 1080. A side of 1 would give 0, so
  // the floor of 2 keeps the picture from having no area.
  const auto even = [](std::int64_t side) { return std::max<std::int64_t>(side / 2 * 2, 2); };
  return CanvasSize(even(size.width()), even(size.height()));
}

// What a compositor and the sound mix need, worked out before any frame is drawn. A moving slot
// names its clip by index into clips, so the two lists must be handed on together and clips must
// not be reordered.
struct Plan {
  std::vector<ColorVideoSlot> slots;
  std::vector<ClipSource> clips;
  std::vector<av::AudioLayer> audio;
};

// Adds one slot per placement, in the project's order. Photos are decoded here at a limited size,
// while clips are opened and given their time window. The first missing or mismatched source
// throws and ends the render. videoHDR must be the range the movie is composed in, because it
// decides which of a slot's two image fields is filled.
void layOut(Plan& plan, const RenderRequest& request, const ResolvedSources& sources, bool videoHDR,
            const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task,
            MonotonicMediaProgress& progress) {
  const ProjectDocument& project = request.project();
  const TemplateDefinition& definition = TemplateCatalog::definition(project.templateID);
  const double W = double(request.canvasSize().width()), H = double(request.canvasSize().height());
  const std::size_t n = project.placements.size();
  for (std::size_t k = 0; k < n; ++k) {
    const Placement& placement = project.placements[k];
    cancellation->check(task);
    const SourceAsset* asset = findAsset(project, placement.sourceAssetID);
    if (!asset) throw TesselCoreError::renderFailed(coreText::assetFileMissing);
    auto source = sources.find(asset->id());
    if (source == sources.end()) throw TesselCoreError::renderFailed(coreText::assetFileMissing);
    // The slot's rectangle is in canvas pixels, so the size used here has to be the one the
    // compositor is built with. Both come from the request that renderImpl rebuilds.
    const Rect target = definition.rect(placement.slotID, Size{W, H});

    ColorVideoSlot slot;
    slot.target = target;
    slot.crop = placement.crop;
    slot.rotation = placement.rotation;
    const auto& value = source->second.value();
    if (asset->kind == SourceAssetKind::photo) {
      const auto* photo = std::get_if<ResolvedMediaSource::Photo>(&value);
      if (!photo) throw TesselCoreError::renderFailed(coreText::photoResourceMismatch);
      // The decode limit depends on the target and the crop as well as the photo's own size, so a
      // photo is not decoded without regard to how large it is drawn.
      const std::int64_t budget = RenderPlanning::decodePixelBudget(target, placement.crop, asset->width, asset->height);
      // An HDR movie keeps the photo's own range; otherwise it comes in standard range.
      if (videoHDR) {
        slot.deepImage = std::make_shared<const DeepCanvas>(MediaSources::hdrPhoto(photo->url, budget));
      } else {
        slot.image = std::make_shared<const image::Bitmap>(MediaSources::photo(
            photo->url, budget, request.purpose() == RenderPurpose::lockScreenWallpaper));
      }
    } else {
      fs::path movie;
      if (asset->kind == SourceAssetKind::video) {
        const auto* video = std::get_if<ResolvedMediaSource::Video>(&value);
        if (!video) throw TesselCoreError::renderFailed(coreText::motionResourceMismatch);
        movie = video->url;
      } else {
        // A Live Photo asset needs both halves resolved as one source; its paired movie then goes
        // through the same steps as a plain video.
        const auto* live = std::get_if<ResolvedMediaSource::LivePhoto>(&value);
        if (!live) throw TesselCoreError::invalidLivePhoto();
        movie = live->pairedVideoURL;
      }
      av::Asset clipAsset = av::Asset::open(movie);
      const av::Track* track = clipAsset.firstTrack(av::MediaType::video);
      if (!track) throw TesselCoreError::renderFailed(coreText::videoTrackUnreadable);
      const auto length = trackLengthMs(*track);
      // A clip without a finite length cannot be placed on the time line.
      if (!length) throw TesselCoreError::renderFailed(coreText::videoTrackUnreadable);
      // The window is planned in whole milliseconds from the track's start, using the project's
      // duration. For a wallpaper that duration has already been set to 2000 ms by renderImpl.
      const RenderPlanning::ClipWindow window =
          RenderPlanning::clipWindow(*length, placement.startTimeMs, project.outputDurationMs);
      ClipSource clip;
      clip.trackIndex = track->index;
      // Copied rather than moved: track and the sound lookup below still go through clipAsset.
      clip.asset = clipAsset;
      if (request.purpose() == RenderPurpose::lockScreenWallpaper) {
        // The two-second window around the cover moment, squeezed along the motion curve.
        const std::int64_t offset =
            wallpaper::sourceOffsetTicks(window.startMs, placement.coverTimeMs, *length, project.motionCurve);
        insertWallpaperMotion(clip, av::TimeRange{trackStart(*track), track->timeRange.duration}, offset,
                              project.motionCurve);
      } else {
        // The window counts from the track's first moment, not from the file's time zero, so the
        // track's own start is added.
        clip.sourceStart = trackStart(*track) + av::MediaTime::milliseconds(window.startMs);
        clip.segment = av::MediaTime::milliseconds(window.segmentMs);
      }
      // Taken before the push, so the size is the index the clip is about to get.
      slot.clip = plan.clips.size();
      plan.clips.push_back(std::move(clip));

      // Sound needs a Live Photo, the per-placement policy and a placement with audio switched on.
      // A wallpaper plan therefore has no audio layers.
      if (request.purpose() == RenderPurpose::livePhoto && request.audioPolicy() == RenderAudioPolicy::perPlacement &&
          placement.audioEnabled) {
        if (const av::Track* sound = clipAsset.firstTrack(av::MediaType::audio)) {
          const auto soundLength = trackLengthMs(*sound);
          // A sound track can end before the picture does. With 5000 ms of sound, a window at 4000
          // and a segment of 2000, the layer is cut to 1000 ms. Sound that ends at or before the
          // window start adds no layer, and the render goes on without it.
          if (soundLength && *soundLength > window.startMs) {
            av::AudioLayer layer{clipAsset, sound->index,
                                 trackStart(*sound) + av::MediaTime::milliseconds(window.startMs),
                                 av::MediaTime::milliseconds(std::min(*soundLength - window.startMs, window.segmentMs)),
                                 1.0f};
            plan.audio.push_back(std::move(layer));
          }
        }
      }
    }
    plan.slots.push_back(std::move(slot));
    // Reported once per finished placement: four placements give 0.25, 0.5, 0.75 and 1.
    progress.send(engineStages::layingOut, double(k + 1) / double(n));
  }
}

// 8-bit BT.709 into H.264, or HLG at full depth into HEVC Main 10: one compositor of the road
// draws every frame.
template <class Road>
void encodeMovie(const Plan& plan, std::optional<WatermarkImage> watermark, const RenderRequest& request,
                 const fs::path& moviePath, const std::string& contentIdentifier, std::int64_t frameCount,
                 const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task,
                 MonotonicMediaProgress& progress) {
  const ProjectDocument& project = request.project();
  const int W = int(request.canvasSize().width()), H = int(request.canvasSize().height());
  const std::int64_t D = project.outputDurationMs;

  // Settles codec, converter, picture type and canvas access at compile time. The two roads'
  // canvases have different members, which is why the loop below branches with if constexpr.
  constexpr bool hdr = std::is_same_v<Road, HlgRoad>;
  Compositor<Road> compositor(W, H, plan.slots, plan.clips, std::move(watermark), Road{}, cancellation->token());
  std::vector<std::int16_t> sound;
  if (!plan.audio.empty()) {
    // The whole mix is made up front and held in memory as interleaved 16-bit samples. Its
    // duration is the movie's, not that of the longest layer.
    av::Composition mix;
    mix.duration = av::MediaTime::milliseconds(D);
    mix.audio = plan.audio;
    sound = av::mixAudio(mix, kAudioRate, kAudioChannels);
  }
  // The mix is given no cancellation token, so a stop made during it is noticed here, before the
  // encoder is opened.
  cancellation->check(task);

  av::VideoEncoding video;
  video.codec = hdr ? av::VideoCodec::hevcMain10Hlg : av::VideoCodec::h264;
  video.width = W;
  video.height = H;
  video.fps = kFrameRate;
  video.averageBitRate = RenderPlanning::adaptiveBitRate(request.canvasSize());
  std::optional<av::AudioEncoding> audio;
  // Without layers the writer gets no audio settings, and the loop below feeds it no sound since
  // the sample count is zero.
  if (!plan.audio.empty()) audio = av::AudioEncoding{kAudioRate, kAudioChannels, 128000};
  std::optional<av::MovieWriter> writer;
  try {
    writer.emplace(moviePath, video, audio);
  } catch (const av::MediaError& e) {
    // The encoder refusing its settings is the writer refusing the video input (the sides are even by now).
    if (e.kind() == av::MediaError::Kind::videoEncoderUnavailable || e.kind() == av::MediaError::Kind::invalidArgument) {
      throw TesselCoreError::renderFailed(coreText::videoEncoderUnavailable);
    }
    if (e.kind() == av::MediaError::Kind::audioEncoderUnavailable) {
      throw TesselCoreError::renderFailed(coreText::audioEncoderUnavailable);
    }
    throw;
  }

  // The converter and the picture are made once and reused, so each frame overwrites the one
  // before it.
  std::conditional_t<hdr, av::Rgba64ToPicture16, av::BgraToPicture> convert(W, H);
  std::conditional_t<hdr, av::Picture16, av::Picture> picture(W, H);
  // Counts samples per channel: one second of stereo is 88200 values but 44100 here. Offsets into
  // sound must be multiplied by the channel count again.
  const std::int64_t totalSamples = std::int64_t(sound.size() / kAudioChannels);
  std::int64_t samplesFed = 0;
  std::int64_t frames = 0;
  for (std::int64_t i = 0; i < frameCount; ++i) {
    cancellation->check(task);
    const av::MediaTime time{i, kFrameRate};
    const auto& canvas = compositor.compose(time);
    if constexpr (hdr) {
      convert.convert(canvas.rgba.data(), picture);
    } else {
      convert.convert(canvas.pixels.data(), int(canvas.stride()), picture);
    }
    writer->appendVideo(picture, i);
    ++frames;
    // Sound is fed in step with the picture, up to the end of the frame just written. At 44100 Hz
    // and 30 frames a second that is 1470 samples per frame: 1470 after frame 0, 2940 after frame
    // 1. The target is computed from the frame number rather than added up, and capped at the end
    // of the mix.
    const std::int64_t until = std::min(totalSamples, (i + 1) * kAudioRate / kFrameRate);
    if (until > samplesFed) {
      writer->appendAudio(sound.data() + samplesFed * kAudioChannels, until - samplesFed);
      samplesFed = until;
    }
    // The share of the duration reached: for 2000 ms, frame 30 is at 1 s and reports 0.5. The cap
    // holds it at 1 if the frames run past the duration.
    const double t = double(i) / kFrameRate;
    progress.send(engineStages::rendering, std::min(t / (double(D) / 1000.0), 1.0));
  }
  // Sound left after the last frame still goes in. If 60 frames took 88200 samples of an
  // 88641-sample mix, the last 441 are written here.
  if (totalSamples > samplesFed) writer->appendAudio(sound.data() + samplesFed * kAudioChannels, totalSamples - samplesFed);
  // Reached when the frame count is zero or less; the writer is then never asked to finish an
  // empty movie.
  if (frames == 0) throw TesselCoreError::renderFailed(coreText::noFramesRendered);
  cancellation->check(task);
  progress.send(engineStages::finalizing);
  // The encoder's flush is a good part of the work (the frames it still holds): a stop ends it.
  {
    const WorkHeartbeat working = progress.whileWorking();
    writer->finish(cancellation->token());
  }
  // The writer is destroyed first because the metadata step reads and rewrites the same file in
  // place.
  writer.reset();
  cancellation->check(task);
  try {
    quicktime::writeLivePhotoMetadata(moviePath, moviePath, contentIdentifier, RenderPlanning::stillTimeMs(project));
  } catch (const std::exception&) {
    // A stop takes precedence: if the render was cancelled, this throws that reason instead of
    // reporting a failed metadata write.
    cancellation->check(task);
    throw TesselCoreError::renderFailed(coreText::liveTimingWriteFailed);
  }
}

LivePhotoPair renderImpl(const RenderRequest& callerRequest, const ResolvedSources& sources,
                         const fs::path& outputDirectory, const std::shared_ptr<RenderCancellation>& cancellation,
                         const ProgressSink& sink, Heartbeat heartbeat, std::stop_token task) {
  MonotonicMediaProgress progress(sink, std::move(heartbeat));
  // Changes go into a copy, so the caller's request stays as it was. From here on the copy is
  // used, and the request for the later steps is built from it.
  ProjectDocument project = callerRequest.project();
  // Sets the length of source the clips are windowed to. The finished wallpaper is shorter: its
  // composition length comes from the wallpaper profile below.
  if (callerRequest.purpose() == RenderPurpose::lockScreenWallpaper) project.outputDurationMs = 2000;
  // Must come before validation, so that the checked cover values are the ones rendered.
  ProjectTimeline::normalizeCovers(project);
  ProjectValidation::validate(project);
  cancellation->check(task);
  progress.send(engineStages::checked);
  const bool wallpaperRender = callerRequest.purpose() == RenderPurpose::lockScreenWallpaper;
  if (wallpaperRender && !wallpaper::hasMotion(project)) throw TesselCoreError::renderFailed(coreText::wallpaperNeedsMotion);
  // A wallpaper is drawn at its canvas pixels and guarded there; a Live Photo at the
  // request's sizes.
  const CanvasSize canvasPixels = CanvasGeometry::size(project.canvas);
  if (wallpaperRender) {
    if (!RenderPlanning::sizeWithinLimits(canvasPixels, RenderPlanning::kWallpaperMaxPixels)) {
      throw TesselCoreError::renderFailed(coreText::coverSizeOverLimit);
    }
  } else {
    RenderPlanning::guardLivePhotoSizes(callerRequest);
  }
  // Carries the normalized project and the final canvas size. The Live Photo limits were checked
  // on the sizes asked for, before rounding; the cover size is passed on unrounded.
  const RenderRequest request(project, wallpaperRender ? canvasPixels : evenSides(callerRequest.canvasSize()),
                              callerRequest.audioPolicy(), callerRequest.coverSize(), callerRequest.dynamicRange(),
                              callerRequest.purpose());
  // Each successful way out calls keep just before it returns; a new one must do the same.
  // Declared before the claim, so the claim is released first on the way out.
  OutputFolder folder(outputDirectory);
  // Working files of renders killed here earlier go now; nothing else could remove them.
  const FolderClaim claim(outputDirectory);
  const fs::path moviePath = outputDirectory / "paired.mov";
  const DynamicRanges ranges = outputDynamicRanges(
      project, sources, wallpaperRender ? RenderDynamicRange::sdr : request.dynamicRange(), cancellation, task);
  // This limit can be tested only now, because whether the movie is HDR depends on the sources
  // just examined.
  if (!wallpaperRender && ranges.video) RenderPlanning::guardHdrMovieSize(request.canvasSize());
  // Cover and movie ranges are decided separately: an HDR cover beside a standard-range movie
  // gives cover.heic with an H.264 movie. A wallpaper's cover is HEIC even though its ranges are
  // standard.
  const fs::path coverPath = outputDirectory / (wallpaperRender || ranges.cover ? "cover.heic" : "cover.jpg");
  // One fresh identifier per render is written to both files; it is what ties the still and the
  // movie together as a Live Photo.
  const std::string contentIdentifier = Uuid::random().text();
  progress.send(engineStages::sourcesKnown);

  Plan plan;
  layOut(plan, request, sources, ranges.video, cancellation, task, progress);

  // The clock is named (and so removed on every way out) before it is written: a failed
  // write must not leave a half-made clock behind.
  // A wallpaper's composition lasts one second at 60 frames a second.
  const std::int64_t compositionMs = wallpaperRender ? wallpaper::outputDurationMs : project.outputDurationMs;
  const int frameRate = wallpaperRender ? int(wallpaper::frameRate) : kFrameRate;
  const WorkingFile clockFile(outputDirectory / "clock.mov");
  const fs::path& clockPath = clockFile.path();
  makeClockVideo(clockPath, compositionMs, frameRate, cancellation, task);
  std::int64_t frameCount = 0;
  {
    cancellation->check(task);
    // Opened just to confirm that the clock has a video track. The scope closes it again before
    // composing begins.
    const av::Asset clock = av::Asset::open(clockPath);
    if (!clock.firstTrack(av::MediaType::video)) throw TesselCoreError::renderFailed(coreText::timelineClockUnavailable);
    // Derived from the length and rate, not counted in the file. Both the encoding loop and the
    // wallpaper's frame source stop at this number.
    frameCount = RenderPlanning::clockFrameCount(compositionMs, frameRate);
  }
  std::optional<WatermarkImage> watermark =
      makeWatermark(project.canvas.watermark, double(request.canvasSize().width()), double(request.canvasSize().height()));

  if (wallpaperRender) {
    // Made and used on the wallpaper road's composing thread (the frame source's).
    std::optional<ColorCompositor> frames;
    // Kept outside the lambda, which captures it by reference, so the position carries over from
    // one call to the next.
    std::int64_t next = 0;
    auto source = [&]() -> const image::Bitmap* {
      if (!frames) {
        // Opening the clips decodes each from the key frame before its window: a stop ends
        // that, and the decoding itself keeps the watchdog from taking it for a stall.
        const WorkHeartbeat working = progress.whileWorking();
        frames.emplace(int(canvasPixels.width()), int(canvasPixels.height()), plan.slots, plan.clips,
                       std::move(watermark), SdrRoad{.displayP3 = true}, cancellation->token());
      }
      // A null pointer tells the consumer that the frames are finished.
      if (next >= frameCount) return nullptr;
      // Whole ticks multiplied by the frame number keep each time exact, with no rounding error
      // building up over the frames.
      const av::MediaTime time{next * wallpaper::frameDurationTicks, wallpaper::timescale};
      ++next;
      return &frames->compose(time);
    };
    // The source refers to locals of this block, so it must not be called after renderWallpaper
    // returns.
    LivePhotoPair pair = renderWallpaper(source, outputDirectory, contentIdentifier,
                                         WallpaperOutputGeometry(canvasPixels), cancellation, task, progress);
    folder.keep();
    return pair;
  }

  // Written and checked under hidden names; an earlier run's pair is replaced only by a
  // whole, valid one.
  StagedOutputs staged;
  const fs::path movieFile = staged.stage(moviePath);
  if (ranges.video) {
    encodeMovie<HlgRoad>(plan, std::move(watermark), request, movieFile, contentIdentifier, frameCount, cancellation,
                         task, progress);
  } else {
    encodeMovie<SdrRoad>(plan, std::move(watermark), request, movieFile, contentIdentifier, frameCount, cancellation,
                         task, progress);
  }

  progress.send(engineStages::cover);
  cancellation->check(task);
  const fs::path coverFile = staged.stage(coverPath);
  {
    // Composing, encoding and checking a large cover (an HDR one above all) reports nothing
    // for many seconds.
    const WorkHeartbeat working = progress.whileWorking();
    // The cover is composed from the request and its sources, not from the movie's plan, and can
    // have its own size and range.
    writeColorCover(request, sources, ranges.cover, coverFile, contentIdentifier, cancellation, task);
  }
  cancellation->check(task);
  progress.send(engineStages::validating);
  // The staged files are checked, so a failure here leaves an earlier pair in place. The same
  // duration that drove the encoding is what the movie is checked against.
  validate(LivePhotoPair(coverFile, movieFile, contentIdentifier), project.outputDurationMs, cancellation, task);
  cancellation->check(task);
  // The check just above is the last point where a stop can prevent the earlier pair from being
  // replaced.
  staged.commit();
  folder.keep();
  progress.send(engineStages::completed);
  // Returns the final paths; the staged names no longer apply after the commit.
  return LivePhotoPair(coverPath, moviePath, contentIdentifier);
}

// The error of a failed pipeline, as it reaches the caller: its own, except that a source
// file that ends before the samples its index lists (a copy cut short) did not let the movie's
// reading complete, and is named.
[[noreturn]] void rethrowPipelineError() {
  // Must be called from inside a catch block: a bare throw with no exception in flight ends the
  // process. Errors other than a truncated source pass through with their type unchanged.
  try {
    throw;
  } catch (const av::MediaError& e) {
    if (e.kind() != av::MediaError::Kind::truncated) throw;
    throw TesselCoreError::renderFailed(coreText::videoDecodeIncompletePrefix + e.context());
  }
}

}  // namespace

// Decides separately whether the cover and the movie are HDR; one HDR contribution is enough for
// either. Placements with no asset or source are skipped here, since layOut reports them.
// Cancellation may be null.
DynamicRanges outputDynamicRanges(const ProjectDocument& project, const ResolvedSources& sources,
                                  RenderDynamicRange policy, const std::shared_ptr<RenderCancellation>& cancellation,
                                  std::stop_token task) {
  DynamicRanges result;
  if (policy == RenderDynamicRange::sdr) return result;
  // Remembers the answer per path, so a file used in several slots is examined once in a call.
  std::map<fs::path, bool> photos, videos;
  for (const Placement& placement : project.placements) {
    if (cancellation) cancellation->check(task);
    const SourceAsset* asset = findAsset(project, placement.sourceAssetID);
    if (!asset) continue;
    auto source = sources.find(asset->id());
    if (source == sources.end()) continue;
    bool photoHDR = false, motionHDR = false;
    if (auto url = source->second.photoURL()) {
      auto it = photos.find(*url);
      if (it == photos.end()) it = photos.emplace(*url, MediaSources::photoIsHDR(*url)).first;
      photoHDR = it->second;
    }
    if (auto url = source->second.motionURL()) {
      auto it = videos.find(*url);
      if (it == videos.end()) it = videos.emplace(*url, MediaSources::videoIsHDR(*url, cancellation)).first;
      motionHDR = it->second;
    }
    // A Live Photo with an HDR still and a standard-range movie makes the cover HDR if the
    // placement uses the original photo, yet leaves the video flag unset. Once set, a flag is not
    // cleared by later placements.
    if (!result.cover) result.cover = placement.usesOriginalPhoto(*asset) ? photoHDR : motionHDR;
    if (!result.video) result.video = asset->kind == SourceAssetKind::photo ? photoHDR : motionHDR;
  }
  return result;
}

// Runs the pipeline under a watchdog. If the task was already stopped, the stop callback runs as
// it is constructed, so the first check in renderImpl ends the render. Cancellation must not be
// null here, as it is used without a test.
LivePhotoPair render(const RenderRequest& request, const ResolvedSources& resolvedSources,
                     const fs::path& outputDirectory, const std::shared_ptr<RenderCancellation>& cancellation,
                     const ProgressSink& progress, std::stop_token task, const RenderOptions& options) {
  RenderWatchdog watchdog(cancellation, options.watchdog);
  // A cancelled caller stops the render with the reason user.
  std::stop_callback bridge(task, [cancellation] { cancellation->cancel(RenderCancellation::Reason::user); });
  // Activity is marked even when the caller gave no progress sink. The watchdog and the sink are
  // captured by reference, and both outlive the pipeline call below.
  ProgressSink forward = [&watchdog, &progress](const MediaProgress& report) {
    watchdog.markActivity();
    if (progress) progress(report);
  };
  // Looked for often enough that a long step at work beats well within the idle limit.
  const Heartbeat heartbeat{[&watchdog] { watchdog.markActivity(); },
                            std::clamp(options.watchdog.idleTimeout / 4, std::chrono::milliseconds(1),
                                       std::chrono::milliseconds(1'000))};
  try {
    LivePhotoPair pair =
        renderImpl(request, resolvedSources, outputDirectory, cancellation, forward, heartbeat, task);
    watchdog.finish();
    return pair;
  } catch (...) {
    // The watchdog is finished on failure as on success. If the check after it does not throw, the
    // pipeline's exception is still the one being handled, which rethrowPipelineError relies on.
    watchdog.finish();
    // A stopped render reports why it stopped, not what the stop broke.
    cancellation->check(task);
    rethrowPipelineError();
  }
}

// A shorthand for projects made of videos: each path is wrapped as a video source. layOut expects
// other source kinds for photo and Live Photo assets, so those need the overload above.
LivePhotoPair render(const RenderRequest& request, const std::map<Uuid, fs::path>& resolvedURLs,
                     const fs::path& outputDirectory, const std::shared_ptr<RenderCancellation>& cancellation,
                     const ProgressSink& progress, std::stop_token task, const RenderOptions& options) {
  ResolvedSources sources;
  for (const auto& [id, url] : resolvedURLs) sources.emplace(id, ResolvedMediaSource::video(url));
  return render(request, sources, outputDirectory, cancellation, progress, task, options);
}

}  // namespace tessel::core::TesselMediaEngine
