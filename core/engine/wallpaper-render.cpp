#include "core/engine/wallpaper-render.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <vector>

#include "core/engine/staged-outputs.h"
#include "core/engine/wallpaper-mov.h"
#include "core/engine/wallpaper-validation.h"
#include "core/model/core-error.h"
#include "platform/av/frame-extractor.h"
#include "platform/av/movie-writer.h"
#include "platform/av/pixels.h"
#include "platform/image/exif.h"
#include "platform/image/hdr.h"
#include "platform/quicktime/atom.h"

namespace fs = std::filesystem;

namespace tessel::core::TesselMediaEngine {
namespace {

constexpr std::int64_t kEditTicks = wallpaper::editDurationMs * wallpaper::timescale / 1000;  // 1200
constexpr std::int64_t kBitRate = 12'000'000;
// Hold pieces are placed at this resolution (1/600000 s), well below any frame spacing.
constexpr std::int32_t kFineScale = 600'000;

av::MediaTime fine(double seconds) { return av::MediaTime{std::int64_t(std::floor(seconds * kFineScale)), kFineScale}; }

quicktime::Bytes readWhole(const fs::path& path) {
  auto source = quicktime::ByteSource::openFile(path);
  return source.read(0, source.size());
}

void writeWhole(const fs::path& path, const quicktime::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  if (!out) throw fs::filesystem_error("write", path, std::make_error_code(std::errc::io_error));
}

}  // namespace

void insertWallpaperMotion(ClipSource& into, const av::TimeRange& sourceRange, std::int64_t offsetTicks,
                           WallpaperMotionCurve curve) {
  const double E = double(kEditTicks) / wallpaper::timescale;
  const double o = double(offsetTicks) / wallpaper::timescale;
  const double duration = sourceRange.duration.seconds();
  const double h = std::min(1.0 / 30.0, duration);
  const double lead = std::min(E, std::max(0.0, -o));
  const double skip = std::max(0.0, o);
  const double body = std::min(E - lead, duration - skip);
  const double filled = lead + std::max(0.0, body);

  into.sourceStart = sourceRange.start;
  into.segment = sourceRange.duration;
  into.retimed.clear();
  for (const std::int64_t tick : wallpaper::frameTicks()) {
    const std::int64_t a = wallpaper::sourceTicks(curve, tick, kEditTicks);
    const double w = double(a) / wallpaper::timescale;
    av::MediaTime shown;
    if (w < lead) {
      // The lead-in: the source's first 1/30 s stretched over it.
      shown = sourceRange.start + fine(w / lead * h);
    } else if (body > 0 && w < filled) {
      // The body plays the source as it is: window tick a is source tick offset + a.
      shown = sourceRange.start + av::MediaTime{offsetTicks + a, wallpaper::timescale};
    } else {
      // The tail: the source's last 1/30 s stretched over the rest of the window.
      const double rest = E - filled;
      shown = sourceRange.end() - fine(h) + fine(rest > 0 ? (w - filled) / rest * h : 0.0);
    }
    into.retimed.push_back(shown);
  }
}

void writeWallpaperCover(const fs::path& videoURL, const fs::path& photoURL, const std::string& identifier,
                         const WallpaperOutputGeometry& geometry,
                         const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task) {
  const CanvasSize encoded = geometry.encoded();
  const int H = int(encoded.width()), W = int(encoded.height());
  cancellation->check(task);
  av::VideoFrame frame;
  {
    av::FrameReaderOptions options;
    options.displayP3 = true;  // the movie's own Display P3 values
    av::FrameExtractor extractor(av::Asset::open(videoURL), options);  // the stored picture, not turned
    extractor.setCheckpoint([&] { cancellation->check(task); });
    const av::MediaTime wanted{wallpaper::coverTick, wallpaper::timescale};
    frame = extractor.frameAt(wanted);
    if (frame.presentationTime != wanted) throw TesselCoreError::invalidLivePhoto();
  }
  cancellation->check(task);
  if (frame.width < 1 || frame.height < 1) throw TesselCoreError::renderFailed(coreText::wallpaperCoverFailed);

  std::vector<std::uint8_t> scaled;
  const std::uint8_t* bgra = frame.pixels.data();
  int stride = frame.stride;
  if (frame.width != H || frame.height != W) {
    scaled.resize(std::size_t(H) * std::size_t(W) * 4);
    av::scaleBgra(frame.pixels.data(), frame.width, frame.height, frame.stride, scaled.data(), H, W, H * 4);
    bgra = scaled.data();
    stride = H * 4;
  }
  std::vector<std::uint16_t> rgb(std::size_t(H) * std::size_t(W) * 3);
  for (int y = 0; y < W; ++y) {
    const std::uint8_t* in = bgra + std::size_t(y) * std::size_t(stride);
    std::uint16_t* out = rgb.data() + std::size_t(y) * std::size_t(H) * 3;
    for (int x = 0; x < H; ++x, in += 4, out += 3) {
      out[0] = std::uint16_t(in[2] * 257);
      out[1] = std::uint16_t(in[1] * 257);
      out[2] = std::uint16_t(in[0] * 257);
    }
  }
  image::Heif10Options options;
  options.quality = 95;
  // The movie's frames: Display P3 primaries with the sRGB curve of the composed pictures.
  options.primaries = 12;
  options.transfer = 13;
  options.matrix = 6;
  options.orientation = 6;
  options.appleMakerNote[image::kAppleContentIdentifierTag] = identifier;
  try {
    image::writeHeif10(photoURL, H, W, rgb, options);
  } catch (const image::ImageError&) {
    throw TesselCoreError::renderFailed(coreText::wallpaperCoverWriteFailed);
  }
}

LivePhotoPair renderWallpaper(const WallpaperFrameSource& frames, const fs::path& outputDirectory,
                              const std::string& identifier, const WallpaperOutputGeometry& geometry,
                              const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task,
                              MonotonicMediaProgress& progress) {
  const fs::path moviePath = outputDirectory / "paired.mov";
  const fs::path coverPath = outputDirectory / "cover.heic";
  const WorkingFile encodedFile(outputDirectory / "wallpaper-encoded.mov");
  const fs::path& intermediate = encodedFile.path();
  // The pair is written and checked under hidden names and replaces an earlier run's files
  // only once it is whole and valid.
  StagedOutputs staged;

  const CanvasSize encoded = geometry.encoded();
  const int H = int(encoded.width()), W = int(encoded.height());
  const WallpaperTransform r = geometry.rotation();
  av::VideoEncoding video;
  video.codec = av::VideoCodec::hevcMain;
  video.width = H;
  video.height = W;
  video.fps = wallpaper::frameRate;
  video.averageBitRate = kBitRate;
  video.timescale = wallpaper::timescale;
  video.transform = av::AffineTransform{r.a, r.b, r.c, r.d, r.tx, r.ty};
  // The composed pictures are Display P3; tagged P3 D65 primaries, BT.709 transfer, stored
  // with the BT.601 matrix.
  video.colour = av::VideoColourTags{12, 1, 6};
  std::optional<av::MovieWriter> writer;
  try {
    writer.emplace(intermediate, video, std::nullopt);
  } catch (const av::MediaError& e) {
    if (e.kind() == av::MediaError::Kind::videoEncoderUnavailable || e.kind() == av::MediaError::Kind::invalidArgument) {
      throw TesselCoreError::renderFailed(coreText::wallpaperEncoderUnavailable);
    }
    throw;
  }
  cancellation->check(task);

  av::BgraToPicture convert(H, W, av::YuvMatrix::bt601);
  av::Picture picture(H, W);
  std::vector<std::uint8_t> landscape(std::size_t(H) * std::size_t(W) * 4);
  const auto& ticks = wallpaper::frameTicks();
  std::size_t i = 0;
  while (const image::Bitmap* frame = frames()) {
    cancellation->check(task);
    if (i >= ticks.size() || frame->width != W || frame->height != H) {
      throw TesselCoreError::renderFailed(coreText::wallpaperFrameCountInvalid);
    }
    // Stored a quarter turn from how it is shown; the track transform turns it back.
    av::turnBgraCounterClockwise(frame->pixels.data(), W, H, int(frame->stride()), landscape.data(), H * 4);
    convert.convert(landscape.data(), H * 4, picture);
    // Frame i is shown from tick 10 i: index i at 60 frames a second on the 600 clock.
    writer->appendVideo(picture, std::int64_t(i));
    progress.send(engineStages::wallpaperRendering, double(i + 1) / double(ticks.size()));
    ++i;
  }
  if (i != ticks.size()) throw TesselCoreError::renderFailed(coreText::wallpaperDecodeIncomplete);
  progress.send(engineStages::wallpaperFinalizing);
  // HEVC's flush encodes the frames it still holds, a good part of the movie: a stop ends it.
  {
    const WorkHeartbeat working = progress.whileWorking();
    writer->finish(cancellation->token());
  }
  writer.reset();
  cancellation->check(task);

  fs::path movieFile;
  {
    const quicktime::Bytes movie = wallpaperMov::mux(readWhole(intermediate), identifier, encoded);
    wallpaperMov::validate(movie, identifier, encoded);
    movieFile = staged.stage(moviePath);
    writeWhole(movieFile, movie);
  }
  progress.send(engineStages::packaging);

  const fs::path coverFile = staged.stage(coverPath);
  {
    const WorkHeartbeat working = progress.whileWorking();
    writeWallpaperCover(movieFile, coverFile, identifier, geometry, cancellation, task);
  }
  progress.send(engineStages::cover);

  progress.send(engineStages::validating);
  validateWallpaper(LivePhotoPair(coverFile, movieFile, identifier), geometry, cancellation);
  cancellation->check(task);
  staged.commit();
  progress.send(engineStages::completed);
  return LivePhotoPair(coverPath, moviePath, identifier);
}

}  // namespace tessel::core::TesselMediaEngine
