/*
 * Decodes single preview frames that can be stopped midway, and steps a movie through a compositor
 * for playback. For a frame, previewFrameDirect() makes a controller, links the caller's token to
 * it and runs readPreviewFrame(), which opens a reader and installs that reader's stop in the
 * controller. Cancellation and time-out both end in stop(), which records the first reason and
 * stops the reader; checkpoint() later turns the reason into an exception on the decoding thread.
 * Playback uses none of this: PlaybackComposition sets up one slot and one clip, and next()
 * composes frame after frame.
 */
#include "core/engine/preview.h"

#include <algorithm>
#include <cmath>

#include "core/engine/media-sources.h"
#include "core/model/core-error.h"
#include "platform/av/deep-frame-reader.h"
#include "platform/av/geometry.h"

namespace tessel::core {

// The timer's own state, shared with its thread so that the thread never needs the
// controller to learn it was called off.
struct PreviewReaderCancellationController::Timer {
  std::mutex lock;
  std::condition_variable changed;
  bool calledOff = false;

  void callOff() {
    {
      std::lock_guard<std::mutex> hold(lock);
      calledOff = true;
    }
    changed.notify_all();
  }
  // True when the time-out passed without being called off.
  bool sleep(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock);
    // Returns the predicate's value negated, so a spurious wake-up does not count as a time-out.
    // If callOff() ran before the wait began, the predicate is already true and this returns false
    // at once.
    return !changed.wait_for(hold, timeout, [this] { return calledOff; });
  }
};

std::shared_ptr<PreviewReaderCancellationController> PreviewReaderCancellationController::make(
    std::optional<std::chrono::milliseconds> timeout) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<PreviewReaderCancellationController> controller(new PreviewReaderCancellationController());
  if (timeout && timeout->count() <= 0) {
    // A time-out of nothing has passed before the preview starts: no race with a timer.
    controller->reason_ = StopReason::timedOut;
  } else if (timeout) {
    auto timer = std::make_shared<Timer>();
    // A strong reference in the thread would keep the controller alive until the time-out passed,
    // and its destructor could not end the timer early.
    std::weak_ptr<PreviewReaderCancellationController> weak = controller;
    // Longer than any preview runs; bounded so the timer's clock arithmetic cannot overflow.
    const auto duration = std::min<std::chrono::milliseconds>(*timeout, std::chrono::hours(24 * 366));
    // Held while the thread starts: stop() needs the same lock, so even a very short time-out acts
    // only after timer_ and timerThread_ are both set.
    std::lock_guard<std::mutex> hold(controller->lock_);
    controller->timer_ = timer;
    controller->timerThread_ = std::thread([timer, weak, duration] {
      if (!timer->sleep(duration)) return;
      if (auto live = weak.lock()) live->stop(StopReason::timedOut);
    });
  }
  return controller;
}

PreviewReaderCancellationController::~PreviewReaderCancellationController() { endTimer(); }

// Takes the timer and thread out under the lock, so a second call, such as the destructor's after
// finish(), finds nothing left to do. Waking and joining happen after the lock is released,
// because the timer's thread may be waiting for that lock in stop() and a join under it would
// deadlock.
void PreviewReaderCancellationController::endTimer() {
  std::shared_ptr<Timer> timer;
  std::thread thread;
  {
    std::lock_guard<std::mutex> hold(lock_);
    timer = std::move(timer_);
    thread = std::move(timerThread_);
  }
  if (timer) timer->callOff();
  // Joining a thread from itself is an error, so the timer's own thread is detached instead. That
  // happens when its reference in the timer lambda turns out to be the last and the destructor
  // runs there.
  if (!thread.joinable()) return;
  // The timer's thread may itself hold the last reference for a moment; it ends on its own.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

void PreviewReaderCancellationController::cancel() { stop(StopReason::cancelled); }

// The first reason wins: a cancellation after a time-out changes nothing, and the reader is
// stopped at most once from here. The callback is copied under the lock and called outside it, so
// it may call back into the controller without deadlock.
void PreviewReaderCancellationController::stop(StopReason reason) {
  std::function<void()> cancelNative;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (finished_ || reason_) return;
    reason_ = reason;
    cancelNative = cancelNative_;
  }
  if (cancelNative) cancelNative();
}

void PreviewReaderCancellationController::finish() {
  std::function<void()> dropped;
  {
    // From here on stop() and install() return without effect. The callback is moved to a local so
    // that whatever it captured is destroyed after the lock is released.
    std::lock_guard<std::mutex> hold(lock_);
    finished_ = true;
    dropped = std::move(cancelNative_);
    cancelNative_ = nullptr;
  }
  endTimer();
}

void PreviewReaderCancellationController::install(std::function<void()> cancelNative) {
  bool stopped = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (finished_) return;
    cancelNative_ = cancelNative;
    // Covers a stop that came before any reader existed: stop() found no callback to run then, so
    // the new one is run below. A stop that comes after this block finds the callback stored and
    // runs it itself.
    stopped = reason_.has_value();
  }
  if (stopped && cancelNative) cancelNative();
}

// The recorded reason is looked at before the caller's token, so a time-out that came first is
// reported as Failure even if the caller has cancelled since. The token is also asked directly,
// for a cancellation that has not yet reached the controller through its handler.
void PreviewReaderCancellationController::checkpoint(const RenderCancellation* caller) const {
  std::optional<StopReason> reason;
  {
    std::lock_guard<std::mutex> hold(lock_);
    reason = reason_;
  }
  if (reason == StopReason::cancelled) throw CancellationError();
  if (reason == StopReason::timedOut) throw Failure();
  if (caller && caller->isCancelled()) throw CancellationError();
}

bool PreviewReaderCancellationController::isFinished() const {
  std::lock_guard<std::mutex> hold(lock_);
  return finished_;
}

namespace {

// The upright size of a video track: its natural size through the display matrix.
av::Size uprightSize(const av::Track& track) {
  return av::displayedSize(track.naturalSize, track.preferredTransform);
}

// Output size for a long side of at most max(maxPixel, 64), never enlarged; 0 × 0 keeps the
// picture's own size.
std::pair<int, int> boundedSize(av::Size upright, std::int64_t maxPixel) {
  const double longSide = std::max(upright.width, upright.height);
  // Written as a negation so that a NaN long side is caught along with zero and negative ones.
  if (!(longSide > 0)) return {0, 0};
  const double s = std::min(double(std::max<std::int64_t>(maxPixel, 64)) / longSide, 1.0);
  if (s >= 1.0) return {0, 0};
  // For 4000 × 3000 and maxPixel 1000, s is 0.25 and the result 1000 × 750.
  return {std::max(1, int(std::lround(upright.width * s))), std::max(1, int(std::lround(upright.height * s)))};
}

// Checkpoints stand between the slow steps, so a stop takes effect before the next one starts.
// Exactly one of the two readers is opened, and the picture ends up in the matching field of the
// result.
PreviewFrameResult readPreviewFrame(const std::filesystem::path& path, std::int64_t timeMs, bool preserveHDR,
                                    std::int64_t maxPixel, const PreviewFrameOptions& options,
                                    PreviewReaderCancellationController& controller) {
  const RenderCancellation* caller = options.cancellation.get();
  controller.checkpoint(caller);
  const av::Asset asset = av::Asset::open(path);
  const av::Track* track = asset.firstTrack(av::MediaType::video);
  if (!track) throw TesselCoreError::invalidLivePhoto();
  controller.checkpoint(caller);

  std::stop_source stop;
  av::FrameReaderOptions readerOptions;
  readerOptions.applyPreferredTransform = true;
  // The size is worked out from the upright picture because the reader is asked to apply the
  // display matrix too.
  std::tie(readerOptions.outputWidth, readerOptions.outputHeight) = boundedSize(uprightSize(*track), maxPixel);
  readerOptions.stop = stop.get_token();
  if (options.beforeDecode) {
    // The reader owns this; it holds the stop it is handed, never the reader itself.
    readerOptions.beforeDecode = [hook = options.beforeDecode, token = stop.get_token()] { hook(token); };
  }
  const av::TimeRange range{av::MediaTime::milliseconds(std::max<std::int64_t>(timeMs, 0)), av::MediaTime::invalid()};
  // HDR movies keep their full depth (PQ brought into HLG); every other source comes through
  // standard range.
  const HlgSource hlg = preserveHDR ? hlgSourceOf(asset, *track) : HlgSource{};
  const bool deep = hlg.deep;
  std::optional<av::FrameReader> reader;
  std::optional<av::DeepFrameReader> deepReader;
  if (deep) {
    deepReader.emplace(asset, *track, range, readerOptions);
  } else {
    reader.emplace(asset, *track, range, readerOptions);
  }
  // The stop is shared, so a cancellation that arrives after this preview is gone is harmless.
  controller.install([stop]() mutable { stop.request_stop(); });
  // Declared after both readers, so it is destroyed before them: on every way out, exceptions
  // included, the stop is requested while the reader still exists.
  struct CancelOnExit {
    std::stop_source& stop;
    ~CancelOnExit() { stop.request_stop(); }
  } cancelOnExit{stop};
  // Catches a stop that arrived while the reader was being opened, before any decoding begins.
  controller.checkpoint(caller);

  PreviewFrameResult result;
  av::MediaTime presentation;
  bool found = false;
  av::VideoFrame frame;
  av::DeepFrame deepFrame;
  if (deep) {
    found = deepReader->read(deepFrame);
    presentation = deepFrame.presentationTime;
  } else {
    found = reader->read(frame);
    presentation = frame.presentationTime;
  }
  // A stop ends the read without a frame: report the stop, not the missing frame.
  controller.checkpoint(caller);
  if (!found || !presentation.isValid()) throw TesselCoreError::renderFailed(coreText::coverFrameUnreadable);
  result.actualTimeMs = presentation.converted(1000).value;

  if (deep) {
    result.image.hdr = true;
    hlg.apply(deepFrame.rgba);
    result.image.deep = DeepCanvas{deepFrame.width, deepFrame.height, std::move(deepFrame.rgba)};
  } else {
    image::Bitmap picture;
    picture.width = frame.width;
    picture.height = frame.height;
    picture.format = image::PixelFormat::bgra;
    picture.pixels = std::move(frame.pixels);
    // A source without deep samples still has to come back as HLG when HDR was asked for, so
    // callers get the kind of picture they requested.
    if (preserveHDR) {
      result.image.hdr = true;
      result.image.deep = toHlg(picture);
    } else {
      result.image.sdr = std::move(picture);
    }
  }
  controller.checkpoint(caller);
  return result;
}

}  // namespace

namespace MediaSources {

PreviewFrameResult previewFrameDirect(const std::filesystem::path& path, std::int64_t timeMs, bool preserveHDR,
                                      std::int64_t maxPixel, const PreviewFrameOptions& options) {
  auto controller = PreviewReaderCancellationController::make(options.timeout);
  std::optional<RenderCancellation::HandlerId> handler;
  // The handler holds the controller strongly, so a cancellation can arrive at any moment without
  // finding it gone. Removing the handler in end() releases that reference.
  if (options.cancellation) handler = options.cancellation->onCancel([controller] { controller->cancel(); });
  // Runs on success and on failure alike. The handler goes first, then finish() ends the timer and
  // drops the reader's stop.
  auto end = [&] {
    if (handler) options.cancellation->removeHandler(*handler);
    controller->finish();
  };
  try {
    PreviewFrameResult result = readPreviewFrame(path, timeMs, preserveHDR, maxPixel, options, *controller);
    end();
    return result;
  } catch (...) {
    end();
    throw;
  }
}

PreviewImage previewFrame(const std::filesystem::path& path, std::int64_t timeMs, bool preserveHDR,
                          std::int64_t maxPixel, const std::shared_ptr<RenderCancellation>& cancellation) {
  PreviewFrameOptions options;
  options.cancellation = cancellation;
  return previewFrameDirect(path, timeMs, preserveHDR, maxPixel, options).image;
}

PreviewImage previewPhoto(const std::filesystem::path& path, bool preserveHDR, std::int64_t maxPixel) {
  PreviewImage out;
  if (preserveHDR) {
    out.hdr = true;
    out.deep = hdrPhoto(path, maxPixel);
  } else {
    out.sdr = photo(path, maxPixel);
  }
  return out;
}

}  // namespace MediaSources

PlaybackComposition::PlaybackComposition(const std::filesystem::path& path, bool preserveHDR, std::int64_t rotation)
    : hdr_(preserveHDR) {
  av::Asset asset = av::Asset::open(path);
  const av::Track* track = asset.firstTrack(av::MediaType::video);
  if (!track) throw TesselCoreError::invalidLivePhoto();
  const av::Size upright = uprightSize(*track);
  int w = int(std::lround(upright.width)), h = int(std::lround(upright.height));
  // Brings the angle into 0–359, as % keeps the sign: -90 becomes 270, so a 1920 × 1080 movie gets
  // a 1080 × 1920 canvas.
  std::int64_t r = rotation % 360;
  if (r < 0) r += 360;
  if (r == 90 || r == 270) std::swap(w, h);
  // Checked before a compositor is created for this size. The product is taken in 64 bits so that
  // two large sides cannot overflow int.
  if (w < 1 || h < 1 || w > av::kMaxPictureSide || h > av::kMaxPictureSide ||
      std::int64_t{w} * h > av::kMaxPicturePixels) {
    throw TesselCoreError::renderFailed(coreText::previewFailed);
  }
  width_ = w;
  height_ = h;
  // The track's own duration stands in when the movie gives no valid one. If neither is valid and
  // positive, frameCount_ stays 0 and next() returns false from the start.
  duration_ = asset.duration().isValid() ? asset.duration() : track->timeRange.duration;
  if (duration_.isValid() && duration_.value > 0) {
    // ceil(duration × 30) without rounding through floating point.
    const __int128 ticks = __int128(duration_.value) * kFramesPerSecond;
    // Adding timescale - 1 before the division rounds up: 101/60 s gives (3030 + 59) / 60 = 51
    // frames, for 50.5 frame lengths. The 128-bit product keeps a long duration in a fine
    // timescale from overflowing.
    frameCount_ = std::int64_t((ticks + duration_.timescale - 1) / duration_.timescale);
  }

  ColorVideoSlot slot;
  slot.clip = 0;
  slot.target = Rect{0, 0, double(w), double(h)};
  slot.crop = CropPosition(0.5, 0.5, 1);
  slot.rotation = rotation;
  std::vector<ClipSource> clips{ClipSource{asset, track->index, av::MediaTime::zero(), duration_, {}}};
  // Only one compositor is ever created, and next() picks it by the same flag.
  if (hdr_) {
    deep_ = std::make_unique<HdrCompositor>(w, h, std::vector<ColorVideoSlot>{slot}, std::move(clips), std::nullopt);
  } else {
    sdr_ = std::make_unique<ColorCompositor>(w, h, std::vector<ColorVideoSlot>{slot}, std::move(clips), std::nullopt);
  }
}

PlaybackComposition::~PlaybackComposition() = default;

std::unique_ptr<PlaybackComposition> MediaSources::playbackComposition(const std::filesystem::path& path,
                                                                       bool preserveHDR, std::int64_t rotation) {
  return std::make_unique<PlaybackComposition>(path, preserveHDR, rotation);
}

bool PlaybackComposition::next(PreviewImage& out, av::MediaTime& time) {
  if (nextIndex_ >= frameCount_) return false;
  // The index moves on before composing, so if compose() throws, the next call goes on with the
  // following frame instead of repeating this one.
  time = frameTime(nextIndex_++);
  // Only the picture that matches hdr is written; the other field of a reused out keeps what it
  // held.
  out.hdr = hdr_;
  if (hdr_) {
    out.deep = deep_->compose(time);
  } else {
    out.sdr = sdr_->compose(time);
  }
  return true;
}

}  // namespace tessel::core
