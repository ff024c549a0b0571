// The pure rules of planning and progress, as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "core/engine/engine.h"
#include "core/engine/media-progress.h"
#include "core/engine/render-plan.h"
#include "core/engine/render-watchdog.h"
#include "core/engine/work-heartbeat.h"
#include "core/model/core-error.h"
#include "core/model/project-fixtures.h"

namespace tessel::core {
namespace {

using namespace RenderPlanning;

TEST(RenderPlanning, OutputSizeLimits) {
  struct Case {
    std::int64_t w, h;
    double limit;
    bool ok;
  } cases[] = {
      {8192, 2929, kLivePhotoMaxPixels, true},  {8193, 100, kLivePhotoMaxPixels, false},
      {2, 2, kLivePhotoMaxPixels, true},        {1, 500, kLivePhotoMaxPixels, false},
      {4947, 4947, kWallpaperMaxPixels, true},  {4948, 4948, kWallpaperMaxPixels, false},
      {6000, 4001, kLivePhotoMaxPixels, false}, {-4, 100, kLivePhotoMaxPixels, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sizeWithinLimits(CanvasSize(c.w, c.h), c.limit), c.ok) << c.w << "x" << c.h;
}

TEST(RenderPlanning, LivePhotoGuardChecksTheMovieSizeAsWellAsTheCover) {
  auto project = fixtures::document(TemplateID::single, {}, {});
  auto request = [&](CanvasSize canvas, CanvasSize cover) {
    return RenderRequest(project, canvas, RenderAudioPolicy::muted, cover, RenderDynamicRange::sdr,
                         RenderPurpose::livePhoto);
  };
  EXPECT_NO_THROW(guardLivePhotoSizes(request(CanvasSize(1080, 1920), CanvasSize(1080, 1920))));
  for (auto [canvas, cover] : {std::pair{CanvasSize(1080, 1920), CanvasSize(9000, 10)},
                               std::pair{CanvasSize(100000, 100000), CanvasSize(1080, 1920)},
                               std::pair{CanvasSize(0, 1920), CanvasSize(1080, 1920)}}) {
    try {
      guardLivePhotoSizes(request(canvas, cover));
      ADD_FAILURE() << canvas.width() << "x" << canvas.height();
    } catch (const TesselCoreError& e) {
      EXPECT_EQ(e.localizedDescription(), "封面尺寸超过安全输出上限");
    }
  }
}

TEST(RenderPlanning, DecodePixelBudget) {
  const Rect slot{0, 0, 540, 960};
  EXPECT_EQ(decodePixelBudget(slot, CropPosition(0.5, 0.5, 1), 4032, 3024), 1280);
  EXPECT_EQ(decodePixelBudget(slot, CropPosition(0.5, 0.5, 2), 4032, 3024), 2560);
  EXPECT_EQ(decodePixelBudget(slot, CropPosition(0.5, 0.5, 3), 4032, 3024), 3840);
  CropPosition wild(0.5, 0.5, 1);
  wild.scale = 5;
  EXPECT_EQ(decodePixelBudget(slot, wild, 4032, 3024), 3840);
  wild.scale = std::nan("");
  EXPECT_EQ(decodePixelBudget(slot, wild, 4032, 3024), 1280);
  EXPECT_EQ(decodePixelBudget(slot, CropPosition(0.5, 0.5, 1), 0, 0), 64);
  EXPECT_EQ(decodePixelBudget(Rect{0, 0, 100000, 100000}, CropPosition(0.5, 0.5, 1), 20000, 100), 8192);
}

TEST(RenderPlanning, ClipWindows) {
  struct Case {
    std::int64_t length, start, output, wantStart, wantSegment;
  } cases[] = {
      {2500, 2450, 3000, 2400, 100}, {4000, -500, 3000, 0, 3000}, {4000, 500, 3000, 500, 3000},
      {20, 0, 3000, 0, 20},          {10000, 9999, 3000, 9900, 100},
  };
  for (const Case& c : cases) {
    const ClipWindow w = clipWindow(c.length, c.start, c.output);
    EXPECT_EQ(w.startMs, c.wantStart);
    EXPECT_EQ(w.segmentMs, c.wantSegment);
  }
  EXPECT_THROW(clipWindow(0, 0, 3000), TesselCoreError);
}

TEST(RenderPlanning, CoverFrameCountsFromTheStartThatReallyPlays) {
  // The placement asks for 2450 in a 2500 ms clip; the clip plays from 2400, so the cover at
  // 0 ms into the segment is 2400, not 2450 (and never past length − 34).
  EXPECT_EQ(coverFrameTimeMs(2500, 2450, 0, 3000), 2400);
  EXPECT_EQ(coverFrameTimeMs(2500, 2450, 500, 3000), 2466);
  EXPECT_EQ(coverFrameTimeMs(4000, -500, 1200, 3000), 1200);
  EXPECT_EQ(coverFrameTimeMs(20, 0, 0, 3000), 0);
}

TEST(RenderPlanning, StillTimeIsTheEarliestCoverInsideTheMovie) {
  const Uuid a = fixtures::id(1), b = fixtures::id(2);
  auto project = fixtures::document(TemplateID::stack2, {fixtures::video(a, 10000), fixtures::video(b, 10000)},
                                    {fixtures::place(a, "top", 0, 2500), fixtures::place(b, "bottom", 0, 800)});
  EXPECT_EQ(stillTimeMs(project), 800);
  project.placements[1].coverTimeMs = 5000;
  project.placements[0].coverTimeMs = 5000;
  EXPECT_EQ(stillTimeMs(project), 2900);
  project.placements.clear();
  EXPECT_EQ(stillTimeMs(project), 1500);
  project.outputDurationMs = 1200;
  EXPECT_EQ(stillTimeMs(project), 1100);
}

TEST(RenderPlanning, BitRateAndClockFrames) {
  EXPECT_EQ(adaptiveBitRate(CanvasSize(1920, 1080)), 12'000'000);
  EXPECT_EQ(adaptiveBitRate(CanvasSize(1080, 1920)), 12'000'000);
  EXPECT_EQ(adaptiveBitRate(CanvasSize(1280, 720)), 5'333'333);
  EXPECT_EQ(adaptiveBitRate(CanvasSize(640, 480)), 4'000'000);
  EXPECT_EQ(adaptiveBitRate(CanvasSize(4096, 4096)), 48'000'000);
  EXPECT_EQ(clockFrameCount(3000, 30), 90);
  EXPECT_EQ(clockFrameCount(1000, 60), 60);
  EXPECT_EQ(clockFrameCount(1001, 30), 31);
  EXPECT_EQ(clockFrameCount(0, 30), 0);
}

TEST(MediaProgress, NeverFallsNorPassesOne) {
  std::vector<MediaProgress> seen;
  MonotonicMediaProgress forward([&](const MediaProgress& p) { seen.push_back(p); });
  forward.send("a", -0.5);
  forward.send("b", 0.3);
  forward.send("c", 0.2);
  forward.send("d", std::numeric_limits<double>::quiet_NaN());
  forward.send("e", 1.7);
  forward.send("f", 1.0);
  EXPECT_EQ(seen, (std::vector<MediaProgress>{{"a", 0}, {"b", 0.3}, {"c", 0.3}, {"d", 0.3}, {"e", 1}, {"f", 1}}));
}

TEST(RenderWatchdog, IdleAndTotalLimitsStopTheTokenAndFinishStopsWatching) {
  auto token = std::make_shared<RenderCancellation>();
  {
    RenderWatchdog watchdog(token, WatchdogLimits{std::chrono::milliseconds(30), std::chrono::hours(1),
                                                  std::chrono::milliseconds(5)});
    while (!token->reason()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(token->reason(), RenderCancellation::Reason::timedOut);
  EXPECT_EQ(token->failureMessage(), "生成等待超时，请重试或降低画质。");

  // The total limit: activity marked all along does not keep the render alive past it.
  auto busy = std::make_shared<RenderCancellation>();
  {
    RenderWatchdog watchdog(busy, WatchdogLimits{std::chrono::hours(1), std::chrono::milliseconds(40),
                                                 std::chrono::milliseconds(5)});
    while (!busy->reason()) {
      watchdog.markActivity();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(busy->reason(), RenderCancellation::Reason::timedOut);

  // Finishing wakes the timer at once (no wait for the next tick) and leaves the token alone.
  auto quiet = std::make_shared<RenderCancellation>();
  RenderWatchdog finished(quiet, WatchdogLimits{std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                                std::chrono::hours(1)});
  finished.finish();
  EXPECT_FALSE(quiet->reason());
}

// A step with no progress of its own, under the render's heartbeat: while it computes, the idle
// limit does not stop it; while it only waits, the limit stops it as if there were no heartbeat.
// (Looks far apart enough that the watching threads' own wake-ups stay below a working share.)
TEST(RenderWatchdog, TheHeartbeatKeepsAWorkingStepAliveAndNotAWaitingOne) {
  using namespace std::chrono;
  const WatchdogLimits limits{milliseconds(600), hours(1), milliseconds(100)};
  int beats = 0;
  const auto beatInto = [&beats](RenderWatchdog& watchdog) {
    return [&beats, &watchdog] {
      ++beats;
      watchdog.markActivity();
    };
  };
  auto working = std::make_shared<RenderCancellation>();
  {
    RenderWatchdog watchdog(working, limits);
    const WorkHeartbeat heartbeat(beatInto(watchdog), milliseconds(150));
    // Three idle limits of work on this thread, the way a library call encodes a picture.
    const auto until = steady_clock::now() + 3 * limits.idleTimeout;
    volatile std::uint64_t sum = 0;
    while (steady_clock::now() < until) sum = sum + 1;
  }
  EXPECT_FALSE(working->reason());
  EXPECT_GE(beats, 3);

  auto waiting = std::make_shared<RenderCancellation>();
  beats = 0;
  const auto start = steady_clock::now();
  {
    RenderWatchdog watchdog(waiting, limits);
    const WorkHeartbeat heartbeat(beatInto(watchdog), milliseconds(150));
    while (!waiting->reason() && steady_clock::now() - start < 20 * limits.idleTimeout) {
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  EXPECT_EQ(waiting->reason(), RenderCancellation::Reason::timedOut);
  // The watching threads' own start can pass for a working share once on a crowded machine
  // (under the sanitizers each new thread's stack shadow is mapped and cleared); a step that
  // only waits must never keep beating.
  EXPECT_LE(beats, 1);
}

// What a render gets when its caller sets nothing: a minute without progress, five minutes
// in all, looked at every second.
TEST(RenderWatchdog, DefaultLimitsAreAMinuteIdleAndFiveMinutesInAll) {
  for (const WatchdogLimits& limits : {WatchdogLimits{}, TesselMediaEngine::RenderOptions{}.watchdog}) {
    EXPECT_EQ(limits.idleTimeout, std::chrono::seconds(60));
    EXPECT_EQ(limits.totalTimeout, std::chrono::seconds(300));
    EXPECT_EQ(limits.pollInterval, std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace tessel::core
