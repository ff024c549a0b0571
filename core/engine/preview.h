// Quick views of media sources for a user interface: one upright frame of a movie at a time
// (with the time of the frame actually found), a photo at a bounded size, and a playback
// composition that plays a movie through the engine's own compositor, colour-managed and
// rotated by quarter turns.
//
// Pictures are 8-bit BGRA in standard range (BT.709 / sRGB; high dynamic range sources go
// through the colour module's tone map on the way) or, with preserveHDR, 16-bit RGBA in HLG
// with BT.2020 primaries (HDR sources kept at full depth, PQ converted into HLG; standard-range
// sources placed into HLG by BT.2408), as the renderer's two compositors draw them.
//
// A frame preview can be stopped by the caller's token and bounded by a time-out; a small
// controller ties both to the reader that decodes the frame. Failures are TesselCoreError
// cases with the engine's texts, CancellationError for a stopped token,
// PreviewReaderCancellationController::Failure for a time-out, and the movie layer's
// MediaError passed on unchanged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/engine/hdr-compositor.h"
#include "core/model/render-cancellation.h"
#include "platform/av/frame-reader.h"
#include "platform/image/image.h"

namespace tessel::core {

// Stops one frame preview for the caller's cancellation or its time-out, whichever comes
// first, by cancelling the reader that decodes it. Shared by the preview, the caller's
// cancellation handler and the timer; every field is read and written under the lock, and
// the reader's stop runs after the lock is released. Once finished, neither a late time-out
// nor a late cancellation does anything and no reader can be installed.
class PreviewReaderCancellationController
    : public std::enable_shared_from_this<PreviewReaderCancellationController> {
 public:
  // The time-out passed before the preview was done. It has no text of its own.
  class Failure : public std::exception {
   public:
    enum class Case { timedOut };
    Case errorCase() const { return Case::timedOut; }
    const char* what() const noexcept override { return "timedOut"; }
  };

  // With a time-out, a timer stops the preview with `timedOut` once it has passed; the timer
  // holds the controller only weakly. A time-out of 0 or less starts stopped.
  static std::shared_ptr<PreviewReaderCancellationController> make(
      std::optional<std::chrono::milliseconds> timeout);
  ~PreviewReaderCancellationController();
  PreviewReaderCancellationController(const PreviewReaderCancellationController&) = delete;
  PreviewReaderCancellationController& operator=(const PreviewReaderCancellationController&) = delete;

  // The caller cancelled: stops with `cancelled` unless already stopped or finished.
  void cancel();
  // Ends the controller: the timer is stopped, the reader's stop dropped.
  void finish();
  // `cancelNative` stops the reader in progress (replacing an earlier one); it runs at once
  // when a stop reason is already recorded. Ignored once finished.
  void install(std::function<void()> cancelNative);
  // Throws CancellationError for a cancellation (or a stopped `caller`), Failure for a time-out.
  void checkpoint(const RenderCancellation* caller) const;
  bool isFinished() const;

 private:
  enum class StopReason { cancelled, timedOut };
  struct Timer;
  PreviewReaderCancellationController() = default;
  void stop(StopReason reason);
  void endTimer();

  mutable std::mutex lock_;
  std::function<void()> cancelNative_;
  std::shared_ptr<Timer> timer_;
  std::thread timerThread_;
  std::optional<StopReason> reason_;
  bool finished_ = false;
};

// A preview picture: 8-bit BGRA standard range, or 16-bit RGBA HLG when `hdr` is set.
struct PreviewImage {
  bool hdr = false;
  image::Bitmap sdr;
  DeepCanvas deep;
  int width() const { return hdr ? deep.width : sdr.width; }
  int height() const { return hdr ? deep.height : sdr.height; }
};

struct PreviewFrameResult {
  PreviewImage image;
  // Presentation time of the frame decoded, in ms rounded to the nearest (halves away from zero).
  std::int64_t actualTimeMs = 0;
};

struct PreviewFrameOptions {
  // The caller's cancellation; its stop cancels the preview.
  std::shared_ptr<RenderCancellation> cancellation;
  std::optional<std::chrono::milliseconds> timeout;
  // Called with the reader's stop token before each picture is decoded (tests stand a
  // stalled source in here).
  std::function<void(std::stop_token)> beforeDecode;
};

namespace MediaSources {

// The first frame the reader finds at `timeMs` (0 when negative) — the one on display then —
// upright, scaled so its long side is at most max(maxPixel, 64), never enlarged.
PreviewFrameResult previewFrameDirect(const std::filesystem::path& path, std::int64_t timeMs, bool preserveHDR,
                                      std::int64_t maxPixel, const PreviewFrameOptions& options = {});
// The same without a time-out; the picture alone.
PreviewImage previewFrame(const std::filesystem::path& path, std::int64_t timeMs, bool preserveHDR,
                          std::int64_t maxPixel, const std::shared_ptr<RenderCancellation>& cancellation = nullptr);
// The photo upright at a bounded long side (max(maxPixel, 64), never enlarged).
PreviewImage previewPhoto(const std::filesystem::path& path, bool preserveHDR, std::int64_t maxPixel);

}  // namespace MediaSources

// A movie played through the engine's compositor: one slot covering the canvas, the movie
// upright (its display matrix), rotated by `rotation` degrees (quarter turns, counter-clockwise
// as displayed) and aspect-filled; the canvas is the upright size, its sides swapped for 90
// and 270. Frames come one after another at the composition's frame duration (1/30 s) from 0
// while the time is inside the movie's duration: ceil(duration × 30) frames, each showing the
// movie's frame on display at that time. Standard range composes in BT.709 / sRGB, preserveHDR
// in HLG BT.2020. Pulled from one thread.
class PlaybackComposition {
 public:
  static constexpr std::int32_t kFramesPerSecond = 30;

  // invalidLivePhoto when the movie has no video track.
  PlaybackComposition(const std::filesystem::path& path, bool preserveHDR, std::int64_t rotation);
  ~PlaybackComposition();
  PlaybackComposition(const PlaybackComposition&) = delete;
  PlaybackComposition& operator=(const PlaybackComposition&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  bool hdr() const { return hdr_; }
  av::MediaTime duration() const { return duration_; }
  std::int64_t frameCount() const { return frameCount_; }
  // Time of frame `index`: index / 30 s.
  static av::MediaTime frameTime(std::int64_t index) { return av::MediaTime{index, kFramesPerSecond}; }

  // Composes the next frame into `out`; false after the last. `time` gets its time.
  bool next(PreviewImage& out, av::MediaTime& time);

 private:
  int width_ = 0, height_ = 0;
  bool hdr_ = false;
  av::MediaTime duration_;
  std::int64_t frameCount_ = 0, nextIndex_ = 0;
  std::unique_ptr<ColorCompositor> sdr_;
  std::unique_ptr<HdrCompositor> deep_;
};

namespace MediaSources {
// The playback composition of a movie (see PlaybackComposition).
std::unique_ptr<PlaybackComposition> playbackComposition(const std::filesystem::path& path, bool preserveHDR,
                                                         std::int64_t rotation);
}  // namespace MediaSources

}  // namespace tessel::core
