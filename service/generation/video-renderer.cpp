#include "service/generation/video-renderer.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "platform/av/asset.h"
#include "platform/av/composition.h"
#include "platform/av/movie-writer.h"
#include "platform/process/process.h"
#include "service/generation/cover-stills.h"
#include "service/generation/generation-texts.h"
#include "service/generation/live-metadata.h"
#include "service/generation/media-probe.h"
#include "service/generation/shared-core-bridge.h"
#include "service/runtime/service-error.h"

namespace fs = std::filesystem;
namespace av = tessel::av;
namespace texts = kestrel::generation::texts;

namespace kestrel::VideoRenderer {
namespace {

// x264 speed preset chosen on the collage benchmark (bench/collage-bench).
constexpr const char* kPreset = "veryfast";
constexpr int kAudioRate = 44100;
constexpr int kAudioChannels = 2;

ServiceError readFailed() { return {"VIDEO_READ_FAILED", texts::kClipUnreadable, texts::kReplaceClipRecovery}; }

// A render that cannot read a source through: a file that ends before the samples its index
// lists (a copy cut short) is named, so the person knows which clip to check; other failures
// keep the render's own text.
[[noreturn]] void failReading(const av::MediaError& e, const char* message, const char* recovery) {
  if (e.kind() == av::MediaError::Kind::truncated) {
    throw ServiceError("RENDER_FAILED", texts::unreadableVideo(e.context()), texts::kCheckFileRecovery);
  }
  throw ServiceError("RENDER_FAILED", message, recovery);
}

double clampUnit(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

// The render's composition: one placed, timed layer per clip and the clips' sound.
av::Composition buildComposition(const RenderProject& project, const std::stop_token& stop, CoverStills* stills,
                                 const std::vector<InspectedClip>* opened) {
  av::Composition c;
  c.width = static_cast<int>(project.canvas.width);
  c.height = static_cast<int>(project.canvas.height);
  c.fps = static_cast<int>(project.canvas.fps);
  const int64_t D = project.canvas.durationMs;
  c.duration = av::MediaTime::milliseconds(D);
  const double w = static_cast<double>(project.canvas.width), h = static_cast<double>(project.canvas.height);

  std::vector<av::AudioLayer> audio;
  // Last clip first: it is the first layer and lies on top where slots meet.
  for (auto it = project.clips.rbegin(); it != project.clips.rend(); ++it) {
    const RenderProject::Clip& clip = *it;
    const std::size_t index = static_cast<std::size_t>(std::distance(it, project.clips.rend()) - 1);
    checkCancelled(stop);
    const av::Asset asset = opened ? opened->at(index).asset : av::Asset::open(clip.sourcePath);
    const av::Track* video = asset.firstTrack(av::MediaType::video);
    if (!video) throw readFailed();

    const av::MediaTime trackStart = video->timeRange.start;
    const int64_t startMs = std::max<int64_t>(clip.startTimeMs, 0);
    const av::MediaTime sourceStart =
        (trackStart.isValid() && trackStart > av::MediaTime::zero() ? trackStart : av::MediaTime::zero()) +
        av::MediaTime::milliseconds(startMs);
    const av::MediaTime trackLength = video->timeRange.duration;
    const av::MediaTime length =
        trackLength.isValid() && trackLength > av::MediaTime::zero() ? trackLength : asset.duration();
    const int64_t sourceMs = length.floorMilliseconds().value_or(0);
    const int64_t segmentMs = std::min(std::max<int64_t>(sourceMs - startMs, 0), D);
    if (segmentMs < renderablePictureMilliseconds) {
      throw ServiceError("VIDEO_TOO_SHORT", texts::kClipUnderOneSecond, texts::kMoveClipStartRecovery);
    }

    const tessel::av::Rect slot = TemplateLayout::rect(clip.targetSlotId, project.templateId, w, h);
    const ClipPlacement placement = placeClip(slot, video->naturalSize, video->preferredTransform, clip.crop,
                                              project.templateId != "single", w, h);
    av::VideoLayer layer{asset, video->index, sourceStart, av::MediaTime::milliseconds(segmentMs),
                         placement.transform, placement.crop, av::MediaTime::invalid(), nullptr};
    // The cover shows this clip at its cover moment: the render decodes that picture anyway.
    if (stills && !clip.effectiveCoverPhotoPath()) {
      layer.stillAt = av::MediaTime::milliseconds(coverMoment(clip));
      layer.onStill = [stills, index](av::HeldFrame frame) { stills->put(index, std::move(frame)); };
    }
    c.layers.push_back(std::move(layer));

    if (!clip.audioEnabled) continue;
    const av::Track* sound = asset.firstTrack(av::MediaType::audio);
    if (!sound) continue;  // a clip without sound is silent, not an error
    const av::TimeRange range = sound->timeRange;
    const av::MediaTime rangeStart = range.start.isValid() && range.start > av::MediaTime::zero() ? range.start : av::MediaTime::zero();
    const av::MediaTime audioStart = rangeStart + av::MediaTime::milliseconds(startMs);
    const int64_t audioMs = range.duration.isValid() ? (range.end() - audioStart).floorMilliseconds().value_or(0) : 0;
    if (audioMs < 1) continue;
    audio.push_back(av::AudioLayer{asset, sound->index, audioStart,
                                   av::MediaTime::milliseconds(std::min(segmentMs, audioMs)), 1.0f});
  }
  if (c.layers.empty()) throw ServiceError("INVALID_PROJECT", texts::kNoVideoInProject, texts::kNoVideoInProjectRecovery);
  // One voice plays at full volume; several are lowered so their sum rarely clips.
  const float volume = audio.size() == 1 ? 1.0f : 0.58f;
  for (auto& a : audio) a.volume = volume;
  c.audio = std::move(audio);
  return c;
}

// Encodes the composition and gives the movie its Live Photo metadata.
void writeMovie(const av::Composition& composition, const RenderProject& project, const fs::path& output,
                const std::string& contentIdentifier, const std::stop_token& stop,
                const FractionCallback& progress, CoverStills* stills) {
  std::optional<av::CompositionReader> reader;
  try {
    reader.emplace(composition);
  } catch (const av::MediaError& e) {
    failReading(e, texts::kCompositionFailed, texts::kCompositionFailedRecovery);
  }
  std::vector<int16_t> sound;
  if (!composition.audio.empty()) {
    try {
      sound = av::mixAudio(composition, kAudioRate, kAudioChannels);
    } catch (const av::MediaError& e) {
      failReading(e, texts::kAudioReadFailed, texts::kMuteRecovery);
    }
  }

  std::error_code ignored;
  fs::remove(output, ignored);
  av::VideoEncoding video;
  video.width = composition.width;
  video.height = composition.height;
  video.fps = composition.fps;
  video.averageBitRate = adaptiveBitRate(composition.width, composition.height);
  video.preset = kPreset;
  // Frame threads, counted on the processors we may use: half again as many as those (x264's
  // own choice) keep eight processors busy while several sources decode (~10 % less wall than
  // one per processor, ~90 MB more); a lone source's decoder takes more processors itself and
  // the extra threads bring no speed there (5.6 s either way for a 4K clip, 86 MB less); on
  // two, a third thread only adds memory.
  const unsigned processors = tessel::process::usableProcessors();
  const bool several = composition.layers.size() > 1;
  video.threads = static_cast<int>(processors <= 2 ? std::max(processors, 1u)
                                   : several      ? std::min(processors * 3 / 2, 12u)
                                                  : std::min(processors, 12u));
  std::optional<av::AudioEncoding> audio;
  if (!composition.audio.empty()) audio = av::AudioEncoding{kAudioRate, kAudioChannels, 128000};

  std::optional<av::MovieWriter> writer;
  try {
    writer.emplace(output, video, audio);
  } catch (const av::MediaError& e) {
    if (e.kind() == av::MediaError::Kind::audioEncoderUnavailable) {
      throw ServiceError("RENDER_FAILED", texts::kAudioWriteFailed, texts::kMuteRecovery);
    }
    if (e.kind() == av::MediaError::Kind::videoEncoderUnavailable) {
      throw ServiceError("RENDER_FAILED", texts::kH264Unavailable, texts::kFreeResourcesRecovery);
    }
    throw;
  }

  const int64_t totalSamples = static_cast<int64_t>(sound.size() / kAudioChannels);
  int64_t samplesFed = 0;
  const av::Picture* picture = nullptr;
  for (;;) {
    checkCancelled(stop);
    try {
      picture = reader->next();
    } catch (const av::MediaError& e) {
      if (e.kind() == av::MediaError::Kind::decodeFailed || e.kind() == av::MediaError::Kind::malformed ||
          e.kind() == av::MediaError::Kind::truncated) {
        failReading(e, texts::kFrameReadFailed, texts::kChangeAssetRecovery);
      }
      throw;
    }
    if (!picture) break;
    const int64_t index = reader->frameIndex();
    writer->appendVideo(*picture, index);
    // Sound up to the end of this frame, so the muxer can interleave as it goes.
    const int64_t until = std::min(totalSamples, (index + 1) * kAudioRate / composition.fps);
    if (until > samplesFed) {
      writer->appendAudio(sound.data() + samplesFed * kAudioChannels, until - samplesFed);
      samplesFed = until;
    }
    progress(frameProgress(static_cast<double>(index) / composition.fps, project.canvas.durationMs));
  }
  if (totalSamples > samplesFed) writer->appendAudio(sound.data() + samplesFed * kAudioChannels, totalSamples - samplesFed);
  // Every picture is read: the decoders go before the encoder's flush, and with them the last
  // of the cover's pictures has been handed over, so the cover may start meanwhile.
  reader.reset();
  if (stills) stills->close();
  checkCancelled(stop);
  writer->finish(stop);
  checkCancelled(stop);  // a stopped flush leaves the movie unfinished
  writer.reset();

  addLivePhotoMetadata(output, contentIdentifier, project.coverTimeMs);
  progress(1.0);
}

}  // namespace

int64_t adaptiveBitRate(int64_t width, int64_t height) {
  const double raw = static_cast<double>(width) * static_cast<double>(height) * 12000000.0 / 2073600.0;
  const int64_t truncated = static_cast<int64_t>(raw);
  return std::clamp<int64_t>(truncated, 4000000, 48000000);
}

double frameProgress(double seconds, int64_t durationMs) {
  const double t = seconds / (static_cast<double>(durationMs) / 1000.0);
  if (!(t >= 0.02)) return 0.02;  // also when t is not a number
  return std::min(t, 0.92);
}

ClipPlacement placeClip(const tessel::av::Rect& slot, av::Size natural, const av::AffineTransform& preferred,
                        const RenderProject::Crop& crop, bool cropToSlot, double canvasWidth, double canvasHeight) {
  const double zoom = SharedCoreBridge::cropZoom(crop);
  const av::Rect box = preferred.apply(av::Rect{0, 0, natural.width, natural.height});
  const double bw = std::abs(box.width), bh = std::abs(box.height);
  const double s = zoom * std::max(slot.width / bw, slot.height / bh);
  const double excessX = bw * s - slot.width, excessY = bh * s - slot.height;
  const double tx = slot.x - clampUnit(crop.normalizedCenterX) * std::max(excessX, 0.0);
  const double ty = slot.y - clampUnit(crop.normalizedCenterY) * std::max(excessY, 0.0);
  ClipPlacement placement;
  placement.transform = preferred.then(av::AffineTransform::translation(-box.minX(), -box.minY()))
                            .then(av::AffineTransform::scale(s, s))
                            .then(av::AffineTransform::translation(tx, ty));
  if (!cropToSlot) return placement;

  // Each clip reaches 2 px into a neighbouring slot (no seam where slots meet) and is not cut
  // toward the canvas border.
  const double left = slot.x <= 1 ? slot.x - 10000 : slot.x - 2;
  const double top = slot.y <= 1 ? slot.y - 10000 : slot.y - 2;
  const double right = slot.maxX() >= canvasWidth - 1 ? slot.maxX() + 10000 : slot.maxX() + 2;
  const double bottom = slot.maxY() >= canvasHeight - 1 ? slot.maxY() + 10000 : slot.maxY() + 2;
  const auto inverse = placement.transform.inverted();
  if (!inverse) return placement;
  const av::Rect r = inverse->apply(av::Rect{left, top, right - left, bottom - top}).standardized();
  const double x0 = std::max(std::min(r.minX(), natural.width), 0.0);
  const double y0 = std::max(std::min(r.minY(), natural.height), 0.0);
  const double x1 = std::max(std::min(r.maxX(), natural.width), x0);
  const double y1 = std::max(std::min(r.maxY(), natural.height), y0);
  placement.crop = av::Rect{x0, y0, x1 - x0, y1 - y0};
  return placement;
}

void render(const RenderProject& project, const fs::path& outputURL, const std::string& contentIdentifier,
            std::stop_token stop, const FractionCallback& progress, CoverStills* stills,
            const std::vector<InspectedClip>* opened) {
  const av::Composition composition = buildComposition(project, stop, stills, opened);
  writeMovie(composition, project, outputURL, contentIdentifier, stop, progress, stills);
}

}  // namespace kestrel::VideoRenderer
