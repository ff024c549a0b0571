// Previews through tessel-engine (frame, photo, playback) on movies made with ffmpeg at test
// time, and the preview's stop controller in process: time-out on a stalled read, caller
// cancellation, and what a finished controller ignores.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <future>

#include "core/engine/engine-test-support.h"
#include "core/engine/preview.h"
#include "core/model/core-error.h"
#include "platform/colour/colour.h"
#include "platform/image/hdr.h"
#include "platform/image/image.h"
#include "platform/process/cancellation.h"
#include "platform/process/test-tools.h"

namespace tessel::core::enginetest {
namespace {

using Controller = PreviewReaderCancellationController;

// 0xB4 grey, 180 / 255 of the HLG signal.
constexpr double kSignal = 180.0 / 255.0;

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-v", "error", "-y"});
  ASSERT_EQ(av::testing::run("ffmpeg", args), 0);
}

void makeHlgMovie(const fs::path& path) {
  ffmpeg({"-f", "lavfi", "-i", "color=c=0xB4B4B4:size=320x180:rate=30", "-t", "1", "-vf",
          "scale=out_color_matrix=bt2020:out_range=tv,format=yuv420p10le", "-c:v", "libx265", "-preset", "ultrafast",
          "-x265-params", "log-level=none", "-color_primaries", "bt2020", "-color_trc", "arib-std-b67",
          "-colorspace", "bt2020nc", "-color_range", "tv", "-tag:v", "hvc1", path.string()});
}

// The stored signal (0...1, red) at (x, y) of a 10-bit HEIF, through libheif's own
// converter: our decoder would bring HLG into standard range.
double heifSignal(const fs::path& heic, int x, int y) {
  const fs::path png = heic.string() + ".png", raw = heic.string() + ".raw";
  EXPECT_TRUE(process::testing::tool("heif-convert", {heic.string(), png.string()}).ok);
  ffmpeg({"-i", png.string(), "-vf", "crop=1:1:" + std::to_string(x) + ":" + std::to_string(y), "-f", "rawvideo",
          "-pix_fmt", "rgb48be", raw.string()});
  const std::string bytes = readFile(raw);
  if (bytes.size() < 2) return -1;
  return ((std::uint8_t(bytes[0]) << 8) | std::uint8_t(bytes[1])) / 65535.0;
}

// Red with a white top-left quadrant: shows which way a picture was turned.
void makeMarkedMovie(const fs::path& path, double seconds, int rotate = 0) {
  const fs::path plain = rotate ? fs::path(path.string() + ".plain.mov") : path;
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=320x240:rate=30", "-t", std::to_string(seconds), "-vf",
          "drawbox=x=0:y=0:w=160:h=120:color=white:t=fill,format=yuv420p", "-c:v", "libx264", plain.string()});
  // The muxer writes a display matrix only when copying a stream that carries one.
  if (rotate) {
    ffmpeg({"-i", plain.string(), "-c", "copy", "-metadata:s:v:0", "rotate=" + std::to_string(rotate), path.string()});
  }
}

// Whether the pixel is the white mark (not the red).
bool isWhite(const image::Bitmap& picture, int x, int y) {
  const std::uint8_t* p = picture.pixels.data() + std::size_t(y) * picture.stride() + x * picture.bytesPerPixel();
  return p[0] > 200 && p[1] > 200 && p[2] > 200;
}

class Previews : public ::testing::Test {
 protected:
  TempDir dir;
  EngineRun frame(const fs::path& movie, std::int64_t timeMs, Json extra = Json::object()) {
    Json input{{"url", movie.string()}, {"timeMs", timeMs}, {"output", (dir / "frame.jpg").string()}};
    input.update(extra);
    return runEngine(dir.path(), "frame", input);
  }
  static std::string failure(const EngineRun& run) {
    if (run.status == 0) return "ok";
    return std::string(run.json()["error"]["kind"]) + ": " + std::string(run.json()["error"]["message"]);
  }
};

TEST_F(Previews, FrameTimesAreTheFrameFoundRoundedHalvesAwayFromZero) {
  const fs::path clip = dir / "clip.mov", sixteen = dir / "sixteen.mov";
  makeMovie(clip, MovieSpec{});  // 30 fps, 1 s
  // At 16 fps frames start every 62.5 ms: the halves show the rounding.
  makeMovie(sixteen, MovieSpec{.seconds = 1, .fps = 16});
  struct Case {
    const fs::path* movie;
    std::int64_t timeMs;
    std::string expected;  // actualTimeMs or the failure
  } cases[] = {
      {&clip, 0, "0"},
      {&clip, -40, "0"},
      {&clip, 50, "33"},   // the frame on display at 50 ms starts at 33.3 ms
      {&clip, 67, "67"},   // 66.7 ms
      {&clip, 999, "967"},
      {&clip, 1000, "renderFailed: 无法读取指定封面帧"},
      {&clip, 60000, "renderFailed: 无法读取指定封面帧"},
      {&sixteen, 70, "63"},    // 62.5 ms
      {&sixteen, 320, "313"},  // 312.5 ms, not the even 312
      {&sixteen, 130, "125"},
  };
  for (const Case& c : cases) {
    const EngineRun run = frame(*c.movie, c.timeMs);
    const std::string got = run.status == 0 ? std::to_string(std::int64_t(run.json()["actualTimeMs"])) : failure(run);
    EXPECT_EQ(got, c.expected) << c.movie->filename() << " at " << c.timeMs << ": " << run.out << run.err;
  }
}

TEST_F(Previews, FramesComeUprightAndBoundedNeverEnlarged) {
  const fs::path portrait = dir / "portrait.mov";
  makeMarkedMovie(portrait, 1, -90);  // the phone's portrait recording: turned a quarter clockwise
  struct Case {
    Json extra;
    int width, height;
  } cases[] = {
      {Json::object(), 240, 320},
      {Json{{"maxPixel", 160}}, 120, 160},
      {Json{{"maxPixel", 32}}, 48, 64},  // the floor of 64
      {Json{{"maxPixel", 5000}}, 240, 320},
  };
  for (const Case& c : cases) {
    const EngineRun run = frame(portrait, 100, c.extra);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.json()["width"], c.width) << json::write(c.extra);
    EXPECT_EQ(run.json()["height"], c.height) << json::write(c.extra);
    const image::Bitmap picture = image::decode(dir / "frame.jpg", image::PixelFormat::rgb);
    EXPECT_EQ(picture.width, c.width);
    // Turned clockwise: the top-left mark now sits top right.
    EXPECT_TRUE(isWhite(picture, picture.width * 3 / 4, picture.height / 4)) << json::write(c.extra);
    EXPECT_FALSE(isWhite(picture, picture.width / 4, picture.height / 4)) << json::write(c.extra);
  }
}

TEST_F(Previews, HlgFramesKeepTheSignalOnlyWithPreserveHdr) {
  const fs::path hlg = dir / "hlg.mov";
  makeHlgMovie(hlg);
  const fs::path deep = dir / "deep.heic";
  EngineRun run = frame(hlg, 500, Json{{"preserveHDR", true}, {"output", deep.string()}, {"maxPixel", 160}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.json()["hdr"], true);
  EXPECT_EQ(run.json()["actualTimeMs"], 500);
  EXPECT_EQ(run.json()["width"], 160);
  EXPECT_EQ(run.json()["height"], 90);
  const image::HeifColor colour = image::readHeifColor(deep);
  EXPECT_EQ(colour.lumaBits, 10);
  EXPECT_EQ(colour.primaries, 9);
  EXPECT_EQ(colour.transfer, 18);
  EXPECT_NEAR(heifSignal(deep, 80, 45), kSignal, 0.02);

  run = frame(hlg, 500);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.json()["hdr"], false);
  auto transform =
      colour::Transform::make(colour::Description::fromCodePoints(9, 18, 9, false), colour::Output::video);
  ASSERT_TRUE(transform);
  const double expected = transform->map({kSignal, kSignal, kSignal})[0] * 255;
  const image::Bitmap mapped = image::decode(dir / "frame.jpg", image::PixelFormat::rgb);
  EXPECT_NEAR(mapped.pixels[std::size_t(90) * mapped.stride() + 160 * 3 + 1], expected, 5);
}

TEST_F(Previews, PhotoWithOrientationSixIsUprightAtABoundedSize) {
  // 400 × 300 stored with a white top-left quadrant; orientation 6 shows it turned clockwise.
  const fs::path stored = dir / "stored.png", still = dir / "photo.jpg";
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=400x300", "-frames:v", "1", "-vf",
          "drawbox=x=0:y=0:w=200:h=150:color=white:t=fill", stored.string()});
  ASSERT_EQ(av::testing::run("ffmpeg", {"-v", "error", "-y", "-i", stored.string(), still.string()}), 0);
  image::JpegOptions options;
  options.orientation = 6;
  image::writeJpeg(still, image::decode(still, image::PixelFormat::rgb), options);

  const fs::path out = dir / "preview.jpg";
  const EngineRun run = runEngine(dir.path(), "photo", Json{{"url", still.string()}, {"output", out.string()}, {"maxPixel", 100}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.json()["width"], 75);
  EXPECT_EQ(run.json()["height"], 100);
  const image::Bitmap picture = image::decode(out, image::PixelFormat::rgb);
  EXPECT_TRUE(isWhite(picture, 56, 25));
  EXPECT_FALSE(isWhite(picture, 18, 25));
  EXPECT_FALSE(isWhite(picture, 56, 75));

  const EngineRun broken = runEngine(dir.path(), "photo", Json{{"url", stored.string() + ".missing"}, {"output", out.string()}});
  EXPECT_EQ(failure(broken), "renderFailed: 无法解码照片");
}

TEST_F(Previews, PlaybackTurnsByQuarterTurnsAndComposesEveryFrame) {
  const fs::path clip = dir / "clip.mov", portrait = dir / "portrait.mov";
  makeMarkedMovie(clip, 1);
  makeMarkedMovie(portrait, 0.5, -90);
  struct Case {
    const fs::path* movie;
    std::int64_t rotation;
    int width, height;
    // Where the white mark lies: quadrant x (0 left, 1 right), quadrant y (0 top, 1 bottom).
    int markX, markY;
  } cases[] = {
      {&clip, 0, 320, 240, 0, 0},
      {&clip, 90, 240, 320, 0, 1},  // a quarter turn counter-clockwise
      {&clip, -90, 240, 320, 1, 0},
      {&clip, 450, 240, 320, 0, 1},
      {&clip, 180, 320, 240, 1, 1},
      {&portrait, 0, 240, 320, 1, 0},
      {&portrait, 90, 320, 240, 0, 0},  // the portrait recording laid landscape
  };
  for (const Case& c : cases) {
    const fs::path out = dir / ("out" + std::to_string(c.rotation) + c.movie->stem().string());
    fs::create_directories(out);
    const EngineRun run = runEngine(dir.path(), "playback",
                                    Json{{"url", c.movie->string()}, {"rotation", c.rotation},
                                         {"outputDirectory", out.string()}, {"write", 1}});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json result = run.json();
    const std::string label = c.movie->filename().string() + " " + std::to_string(c.rotation);
    EXPECT_EQ(result["width"], c.width) << label;
    EXPECT_EQ(result["height"], c.height) << label;
    const image::Bitmap picture = image::decode(std::string(result["frames"][0]), image::PixelFormat::rgb);
    ASSERT_EQ(picture.width, c.width) << label;
    for (int qx = 0; qx < 2; ++qx) {
      for (int qy = 0; qy < 2; ++qy) {
        EXPECT_EQ(isWhite(picture, c.width / 4 + qx * c.width / 2, c.height / 4 + qy * c.height / 2),
                  qx == c.markX && qy == c.markY)
            << label << " quadrant " << qx << "," << qy;
      }
    }
    // One frame every 1/30 s while inside the movie.
    const int frames = c.movie == &clip ? 30 : 15;
    EXPECT_EQ(result["frameCount"], frames) << label;
    ASSERT_EQ(result["timesMs"].size(), std::size_t(frames)) << label;
    for (int k = 0; k < frames; ++k) EXPECT_EQ(result["timesMs"][k], std::lround(k * 1000.0 / 30)) << label << k;
  }
}

// A playback that fails part-way takes back the frames it wrote and nothing else: here the
// third frame's name is a FIFO, which is refused rather than waited on and left in place,
// and an earlier first frame it had replaced comes back as it was.
TEST_F(Previews, FailedPlaybackLeavesOnlyWhatWasThereBefore) {
  const fs::path clip = dir / "clip.mov", out = dir / "frames";
  makeMarkedMovie(clip, 1);
  fs::create_directories(out);
  std::ofstream(out / "earlier.jpg") << "kept";
  std::ofstream(out / "frame-0.jpg") << "an earlier playback's frame";
  ASSERT_EQ(mkfifo((out / "frame-2.jpg").c_str(), 0600), 0);
  const Json input{{"url", clip.string()}, {"outputDirectory", out.string()}, {"write", 5}};
  const EngineRun run = runEngine(dir.path(), "playback", input);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(names(out), (std::vector<std::string>{"earlier.jpg", "frame-0.jpg", "frame-2.jpg"}));
  EXPECT_TRUE(fs::is_fifo(out / "frame-2.jpg"));
  EXPECT_EQ(readFile(out / "frame-0.jpg"), "an earlier playback's frame");

  // Once it succeeds, the earlier frame gives way to the new one and nothing else stays.
  fs::remove(out / "frame-2.jpg");
  const EngineRun again = runEngine(dir.path(), "playback", input);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(names(out), (std::vector<std::string>{"earlier.jpg", "frame-0.jpg", "frame-1.jpg", "frame-2.jpg",
                                                  "frame-3.jpg", "frame-4.jpg"}));
  EXPECT_EQ(image::decode(out / "frame-0.jpg", image::PixelFormat::rgb).width, 320);
}

TEST_F(Previews, PlaybackOfHlgIsHlgOnlyWithPreserveHdr) {
  const fs::path hlg = dir / "hlg.mov";
  makeHlgMovie(hlg);
  EngineRun run = runEngine(dir.path(), "playback",
                            Json{{"url", hlg.string()}, {"preserveHDR", true}, {"outputDirectory", dir.path().string()},
                                 {"write", 1}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.json()["hdr"], true);
  const fs::path deep = std::string(run.json()["frames"][0]);
  EXPECT_EQ(image::readHeifColor(deep).transfer, 18);
  EXPECT_NEAR(heifSignal(deep, 160, 90), kSignal, 0.02);

  run = runEngine(dir.path(), "playback",
                  Json{{"url", hlg.string()}, {"outputDirectory", dir.path().string()}, {"write", 1}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.json()["hdr"], false);
  auto transform =
      colour::Transform::make(colour::Description::fromCodePoints(9, 18, 9, false), colour::Output::video);
  ASSERT_TRUE(transform);
  const image::Bitmap mapped = image::decode(std::string(run.json()["frames"][0]), image::PixelFormat::rgb);
  EXPECT_NEAR(mapped.pixels[std::size_t(90) * mapped.stride() + 160 * 3 + 1],
              transform->map({kSignal, kSignal, kSignal})[0] * 255, 5);
}

TEST_F(Previews, MoviesWithoutPicturesAndNonFilesFailAtOnce) {
  const fs::path sound = dir / "sound.m4a", fifo = dir / "stalled.mov";
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440", "-t", "1", "-c:a", "aac", sound.string()});
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(failure(frame(sound, 0)), "invalidLivePhoto: Live Photo 缺少匹配的照片或动态资源");
  EXPECT_EQ(failure(runEngine(dir.path(), "playback", Json{{"url", sound.string()}})),
            "invalidLivePhoto: Live Photo 缺少匹配的照片或动态资源");
  // Nobody ever writes the FIFO: it is refused as not a file rather than waited on.
  EXPECT_EQ(frame(fifo, 0).json()["error"]["kind"], "mediaError");
}

TEST_F(Previews, TimeoutOptionBoundsTheFramePreview) {
  const fs::path clip = dir / "clip.mov";
  makeMovie(clip, MovieSpec{.width = 64, .height = 48});
  const fs::path in = dir / "in.json";
  std::ofstream(in) << json::write(Json{{"url", clip.string()}, {"timeMs", 100}, {"output", (dir / "f.jpg").string()}});
  auto runWith = [&](std::vector<std::string> args) {
    const fs::path out = dir / "out.txt";
    std::vector<std::string> all = {engineBinary().string(), "frame"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(in.string());
    std::string command;
    for (const auto& a : all) command += "'" + a + "' ";
    const int status = std::system((command + "> '" + out.string() + "' 2>/dev/null").c_str());
    return std::make_pair(WEXITSTATUS(status), readFile(out));
  };
  // Far-off time-outs (the last one overflowed the timer's clock) never pass.
  for (const char* far : {"600000", "99999999999999999", "9223372036854775807"}) {
    auto [status, out] = runWith({"--timeout-ms", far});
    EXPECT_EQ(status, 0) << far << out;
    EXPECT_EQ(json::parse(out)["actualTimeMs"], 100) << far;
  }
  int status = 0;
  std::string out;
  // A time-out of nothing has passed before the first read.
  std::tie(status, out) = runWith({"--timeout-ms", "0"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "{\"error\":{\"kind\":\"timedOut\",\"message\":\"timedOut\"}}\n");
  EXPECT_EQ(runWith({"--timeout-ms", "soon"}).first, 2);
  EXPECT_EQ(runWith({"--timeout-ms", "-5"}).first, 2);
}

// In process: the stop controller around a read that stalls until its reader is cancelled.
class PreviewStops : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path clip = dir / "clip.mov";
  void SetUp() override { makeMovie(clip, MovieSpec{.width = 64, .height = 48}); }
  static void stall(std::stop_token reader) { tessel::waitForStop(reader); }
};

TEST_F(PreviewStops, TimeoutCancelsAStalledReadAndReportsTheTimeout) {
  PreviewFrameOptions options;
  options.timeout = std::chrono::milliseconds(20);
  options.beforeDecode = stall;
  EXPECT_THROW(MediaSources::previewFrameDirect(clip, 0, false, 64, options), Controller::Failure);
  // Without the stall a generous bound lets the frame through.
  options.beforeDecode = nullptr;
  options.timeout = std::chrono::minutes(10);
  EXPECT_EQ(MediaSources::previewFrameDirect(clip, 500, true, 64, options).actualTimeMs, 500);
}

TEST_F(PreviewStops, TimeoutsRacingTheEndOfAPreviewGiveAFrameOrTheTimeoutNothingElse) {
  // Time-outs about as long as the preview: the timer fires before, during or after the
  // controller is finished. Either outcome is right; the sanitizer build checks the rest.
  for (int round = 0; round < 30; ++round) {
    PreviewFrameOptions options;
    options.cancellation = std::make_shared<RenderCancellation>();
    options.timeout = std::chrono::milliseconds(1 + round % 4);
    try {
      EXPECT_EQ(MediaSources::previewFrameDirect(clip, 100, false, 64, options).actualTimeMs, 100);
    } catch (const Controller::Failure&) {
    }
    options.cancellation->cancel(RenderCancellation::Reason::user);
  }
}

TEST_F(PreviewStops, CallerCancellationDuringTheReadIsACancellation) {
  auto caller = std::make_shared<RenderCancellation>();
  std::promise<void> entered;
  PreviewFrameOptions options;
  options.cancellation = caller;
  options.timeout = std::chrono::minutes(10);
  options.beforeDecode = [&entered, once = std::make_shared<std::once_flag>()](std::stop_token reader) {
    std::call_once(*once, [&] { entered.set_value(); });
    tessel::waitForStop(reader);
  };
  auto preview = std::async(std::launch::async, [&] { return MediaSources::previewFrameDirect(clip, 0, false, 64, options); });
  entered.get_future().wait();
  caller->cancel(RenderCancellation::Reason::user);
  EXPECT_THROW(preview.get(), CancellationError);

  // A caller stopped before the preview: nothing is read.
  options.beforeDecode = [](std::stop_token) { ADD_FAILURE() << "decoded after the stop"; };
  EXPECT_THROW(MediaSources::previewFrameDirect(clip, 0, false, 64, options), CancellationError);

  // Cancelling after the preview returned does nothing.
  auto later = std::make_shared<RenderCancellation>();
  options.cancellation = later;
  options.beforeDecode = nullptr;
  EXPECT_EQ(MediaSources::previewFrameDirect(clip, 0, false, 64, options).image.width(), 64);
  later->cancel(RenderCancellation::Reason::user);
}

TEST_F(PreviewStops, ControllerKeepsTheFirstReasonAndIgnoresEverythingOnceFinished) {
  std::atomic<int> stops{0};
  auto counting = [&stops] { ++stops; };

  auto cancelled = Controller::make(std::nullopt);
  cancelled->install(counting);
  cancelled->cancel();
  cancelled->cancel();
  EXPECT_EQ(stops, 1);
  EXPECT_THROW(cancelled->checkpoint(nullptr), CancellationError);
  // A reader installed after the stop is cancelled at once.
  cancelled->install(counting);
  EXPECT_EQ(stops, 2);
  cancelled->finish();
  EXPECT_TRUE(cancelled->isFinished());

  // The time-out stops the reader; a later cancellation does not replace its reason.
  std::promise<void> fired;
  auto timed = Controller::make(std::chrono::milliseconds(1));
  timed->install([&fired] { fired.set_value(); });
  fired.get_future().wait();
  timed->cancel();
  EXPECT_THROW(timed->checkpoint(nullptr), Controller::Failure);
  timed->finish();

  // A time-out of nothing starts stopped: the reader is cancelled as it is installed.
  stops = 0;
  auto spent = Controller::make(std::chrono::milliseconds(0));
  spent->install(counting);
  EXPECT_EQ(stops, 1);
  EXPECT_THROW(spent->checkpoint(nullptr), Controller::Failure);
  spent->finish();

  // Once finished nothing stops and nothing installs.
  stops = 0;
  auto finished = Controller::make(std::nullopt);
  finished->finish();
  finished->install(counting);
  finished->cancel();
  EXPECT_EQ(stops, 0);
  EXPECT_NO_THROW(finished->checkpoint(nullptr));
}

}  // namespace
}  // namespace tessel::core::enginetest
