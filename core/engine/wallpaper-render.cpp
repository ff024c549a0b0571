#include "core/engine/wallpaper-render.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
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

// How the cover frame is read from the movie: the stored (landscape) picture, not turned,
// with the movie's own Display P3 values.
av::FrameReaderOptions coverReading() {
  av::FrameReaderOptions options;
  options.displayP3 = true;
  return options;
}

// The cover photo from the movie's cover frame: HEIC of the encoded size with orientation 6
// and the identifier under maker-note key 17.
void writeCoverPicture(const av::VideoFrame& frame, const fs::path& photoURL, const std::string& identifier,
                       const WallpaperOutputGeometry& geometry) {
  const CanvasSize encoded = geometry.encoded();
  const int H = int(encoded.width()), W = int(encoded.height());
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
  // At this quality the quickest preset keeps the picture (53.2 dB against it, as the
  // encoder's own preset does) for 15 % more bytes and a second less of work.
  options.preset = "ultrafast";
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

// The cover written on a thread of its own from the cover frame decoded back from the
// encoder's stream (the very picture the finished movie holds there), while the encoder
// still works on the frames after it.
class CoverAhead {
 public:
  ~CoverAhead() {
    if (thread_.joinable()) thread_.join();
  }
  bool started() const { return thread_.joinable(); }
  void start(av::VideoFrame frame, fs::path photoURL, std::string identifier, WallpaperOutputGeometry geometry) {
    thread_ = std::thread([this, frame = std::move(frame), photoURL = std::move(photoURL),
                           identifier = std::move(identifier), geometry] {
      try {
        writeCoverPicture(frame, photoURL, identifier, geometry);
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  }
  // Waits for the cover; throws what writing it threw.
  void finish() {
    thread_.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::thread thread_;
  std::exception_ptr error_;
};

// The movie's pictures, composed, turned and converted on a thread of their own a few frames
// ahead of the encoder: libx265 takes a frame only once one of its frame threads is free, and
// the thread that feeds it would otherwise wait there as long as it works.
class PicturePipeline {
 public:
  // `check` runs before each frame is composed; what it throws ends the pipeline like a
  // failed frame.
  PicturePipeline(const WallpaperFrameSource& frames, int width, int height, std::function<void()> check)
      : frames_(frames), width_(width), height_(height), check_(std::move(check)) {
    for (std::size_t k = 0; k < kAhead; ++k) {
      pictures_.emplace_back(width, height);
      free_.push_back(k);
    }
    worker_ = std::thread([this] { run(); });
  }
  ~PicturePipeline() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      abandoned_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  PicturePipeline(const PicturePipeline&) = delete;
  PicturePipeline& operator=(const PicturePipeline&) = delete;

  // The next picture, or null after the last; throws what composing it threw. It stays
  // untouched until done().
  const av::Picture* next() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) {
      if (error_) std::rethrow_exception(error_);
      return nullptr;
    }
    return &pictures_[ready_.front()];
  }
  // Hands the picture next() gave back for the frames still to come.
  void done() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      free_.push_back(ready_.front());
      ready_.pop_front();
    }
    changed_.notify_all();
  }

 private:
  // Two pictures: one with the encoder, one being made.
  static constexpr std::size_t kAhead = 2;

  void run() {
    try {
      av::BgraToPicture convert(width_, height_, av::YuvMatrix::bt601);
      std::vector<std::uint8_t> landscape(std::size_t(width_) * std::size_t(height_) * 4);
      for (;;) {
        std::size_t slot = 0;
        {
          std::unique_lock<std::mutex> hold(lock_);
          changed_.wait(hold, [&] { return !free_.empty() || abandoned_; });
          if (abandoned_) return;
          slot = free_.front();
          free_.pop_front();
        }
        check_();
        const image::Bitmap* frame = frames_();
        if (!frame) break;
        // Frames come at the display size (W × H, portrait).
        if (frame->width != height_ || frame->height != width_) {
          throw TesselCoreError::renderFailed(coreText::wallpaperFrameCountInvalid);
        }
        // Stored a quarter turn from how it is shown; the track transform turns it back.
        av::turnBgraCounterClockwise(frame->pixels.data(), height_, width_, int(frame->stride()), landscape.data(),
                                     width_ * 4);
        convert.convert(landscape.data(), width_ * 4, pictures_[slot]);
        {
          const std::lock_guard<std::mutex> hold(lock_);
          ready_.push_back(slot);
        }
        changed_.notify_all();
      }
    } catch (...) {
      const std::lock_guard<std::mutex> hold(lock_);
      error_ = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  const WallpaperFrameSource& frames_;
  const int width_, height_;  // of the stored (landscape) picture
  std::function<void()> check_;
  std::vector<av::Picture> pictures_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::size_t> ready_, free_;
  bool ended_ = false, abandoned_ = false;
  std::exception_ptr error_;
  std::thread worker_;
};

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
  // The clip is read only where the window shows it: from the key frame before its first
  // moment, not from the start of the source (a moment late in a long clip would be decoded
  // toward for minutes).
  const auto [first, last] = std::minmax_element(into.retimed.begin(), into.retimed.end());
  into.sourceStart = *first;
  into.segment = *last - *first + av::MediaTime{1, kFineScale};
}

void writeWallpaperCover(const fs::path& videoURL, const fs::path& photoURL, const std::string& identifier,
                         const WallpaperOutputGeometry& geometry,
                         const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task) {
  cancellation->check(task);
  av::VideoFrame frame;
  {
    av::FrameExtractor extractor(av::Asset::open(videoURL), coverReading());
    extractor.setCheckpoint([&] { cancellation->check(task); });
    const av::MediaTime wanted{wallpaper::coverTick, wallpaper::timescale};
    frame = extractor.frameAt(wanted);
    if (frame.presentationTime != wanted) throw TesselCoreError::invalidLivePhoto();
  }
  cancellation->check(task);
  writeCoverPicture(frame, photoURL, identifier, geometry);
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
  const fs::path movieFile = staged.stage(moviePath);
  const fs::path coverFile = staged.stage(coverPath);
  CoverAhead cover;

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
  video.decodeBack = av::VideoEncoding::DecodeBack{wallpaper::coverTick / wallpaper::frameDurationTicks, coverReading()};
  // Composing starts at once, while the encoder opens.
  PicturePipeline pictures(frames, H, W, [&cancellation, task] { cancellation->check(task); });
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

  const auto startCover = [&] {
    av::VideoFrame coverFrame;
    if (!cover.started() && writer->decodedBack(coverFrame)) {
      cover.start(std::move(coverFrame), coverFile, identifier, geometry);
    }
  };
  const auto& ticks = wallpaper::frameTicks();
  std::size_t i = 0;
  while (const av::Picture* picture = pictures.next()) {
    cancellation->check(task);
    if (i >= ticks.size()) throw TesselCoreError::renderFailed(coreText::wallpaperFrameCountInvalid);
    // Frame i is shown from tick 10 i: index i at 60 frames a second on the 600 clock.
    writer->appendVideo(*picture, std::int64_t(i));
    pictures.done();
    startCover();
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
  cancellation->check(task);
  // Every packet is out: the cover frame among them, when the frames before did not bring it.
  startCover();
  writer.reset();

  {
    const quicktime::Bytes movie = wallpaperMov::mux(readWhole(intermediate), identifier, encoded);
    wallpaperMov::validate(movie, identifier, encoded);
    writeWhole(movieFile, movie);
  }
  progress.send(engineStages::packaging);

  {
    const WorkHeartbeat working = progress.whileWorking();
    if (cover.started()) {
      cover.finish();
    } else {
      // Nothing decoded back (no decoder for the stream here): taken from the finished movie.
      writeWallpaperCover(movieFile, coverFile, identifier, geometry, cancellation, task);
    }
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
