/*
 * Appends one black picture once per output frame, so the movie carries timing and nothing else,
 * and closes it only after at least one frame went in.
 */
#include "core/engine/clock-video.h"

#include "core/engine/render-plan.h"
#include "core/model/core-error.h"
#include "platform/av/movie-writer.h"

namespace tessel::core {

void makeClockVideo(const std::filesystem::path& path, std::int64_t durationMs, int frameRate,
                    const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task) {
  // Rounded up: 1001 ms at 30 frames a second is 30.03, so 31 frames.
  const std::int64_t frames = RenderPlanning::clockFrameCount(durationMs, frameRate);
  av::VideoEncoding encoding;
  encoding.width = 16;
  encoding.height = 16;
  encoding.fps = frameRate;
  encoding.averageBitRate = 32000;
  encoding.threads = 1;
  std::optional<av::MovieWriter> writer;
  try {
    writer.emplace(path, encoding, std::nullopt);
  } catch (const av::MediaError& e) {
    // A file error reaches the caller as it is; other kinds become a render failure.
    if (e.kind() == av::MediaError::Kind::io) throw;
    throw TesselCoreError::renderFailed(coreText::photoTimelineUnavailable);
  }
  av::Picture black(16, 16);
  black.fillBlack();
  for (std::int64_t i = 0; i < frames; ++i) {
    // A stop throws from here, so finish() is not reached.
    if (cancellation) cancellation->check(task);
    writer->appendVideo(black, i);
  }
  if (frames == 0) throw TesselCoreError::renderFailed(coreText::photoTimelineFailed);
  writer->finish();
}

}  // namespace tessel::core
