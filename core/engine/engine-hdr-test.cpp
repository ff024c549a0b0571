// The HDR road through tessel-engine: an HLG source kept as HLG (HEVC Main 10, BT.2020/HLG
// tags, 10-bit HEIF cover with HLG colour), and the same source made standard-range by the
// colour module's documented tone map when HDR is not kept.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "core/engine/cover-writer.h"
#include "core/engine/engine.h"
#include "core/engine/engine-test-support.h"
#include "core/engine/hdr-compositor.h"
#include "core/model/live-photo-pair.h"
#include "platform/colour/colour.h"
#include "platform/image/hdr.h"
#include "platform/image/test-gain-maps.h"
#include "platform/image/test-stated-stills.h"
#include "platform/process/test-tools.h"

namespace tessel::core::enginetest {
namespace {

using process::testing::tool;

// 0xB4 grey, 180 / 255 of the HLG signal: above standard-range white, so the tone map shows.
constexpr double kSignal = 180.0 / 255.0;

void makeHlgMovie(const fs::path& path) {
  ASSERT_EQ(av::testing::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0xB4B4B4:size=640x360:rate=30",
                                        "-t", "2", "-vf", "scale=out_color_matrix=bt2020:out_range=tv,format=yuv420p10le",
                                        "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none",
                                        "-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-colorspace",
                                        "bt2020nc", "-color_range", "tv", "-tag:v", "hvc1", path.string()}),
            0);
}

// The centre sample of the first frame as the given raw pixel format.
std::vector<std::uint8_t> centre(const fs::path& movie, const std::string& pixelFormat) {
  const fs::path raw = movie.parent_path() / ("centre-" + pixelFormat + ".raw");
  EXPECT_EQ(av::testing::run("ffmpeg", {"-v", "error", "-y", "-i", movie.string(), "-frames:v", "1", "-vf",
                                        "crop=2:2:iw/2:ih/2", "-f", "rawvideo", "-pix_fmt", pixelFormat, raw.string()}),
            0);
  const std::string bytes = readFile(raw);
  return {bytes.begin(), bytes.end()};
}

class HdrRoad : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path source = dir / "hlg.mov";
  Uuid asset = fixtures::id(7);
  void SetUp() override { makeHlgMovie(source); }
  EngineRun render(RenderDynamicRange range, const fs::path& out, CanvasSize size = CanvasSize(360, 640)) {
    auto project = fixtures::document(TemplateID::single, {fixtures::video(asset, 2000, 640, 360)},
                                      {placeWithAudio(asset, "full", 0, 500)}, 1500);
    project.canvas.watermark.mode = WatermarkMode::none;
    return runEngine(dir.path(), "render",
                     renderInput(livePhotoRequest(project, size, range),
                                 Json{{asset.text(), Json{{"video", source.string()}}}}, out));
  }
};

TEST_F(HdrRoad, KeepsHlgInTheMovieAndTheCover) {
  const fs::path out = dir / "hdr";
  const EngineRun run = render(RenderDynamicRange::preserveHDR, out);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const Json pair = run.json();
  EXPECT_EQ(pair["photoURL"], (out / "cover.heic").string());
  const fs::path movie = out / "paired.mov", cover = out / "cover.heic";

  auto streams = tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,codec_tag_string,profile,pix_fmt,color_primaries,color_transfer,"
                                  "color_space",
                                  "-of", "default=nw=1", movie.string()});
  EXPECT_EQ(streams.out,
            "codec_name=hevc\nprofile=Main 10\ncodec_tag_string=hvc1\npix_fmt=yuv420p10le\ncolor_space=bt2020nc\n"
            "color_transfer=arib-std-b67\ncolor_primaries=bt2020\n");
  // The signal passes unchanged: luma of 180/255 in 10-bit standard range.
  const auto y = centre(movie, "yuv420p10le");
  ASSERT_GE(y.size(), 2u);
  EXPECT_NEAR(y[0] | (y[1] << 8), 64 + kSignal * 876, 6);

  auto info = tool("heif-info", {cover.string()});
  EXPECT_TRUE(info.ok) << info.err;
  EXPECT_NE(info.out.find("360x640"), std::string::npos) << info.out;
  const image::HeifColor colour = image::readHeifColor(cover);
  EXPECT_EQ(colour.lumaBits, 10);
  EXPECT_EQ(colour.primaries, 9);
  EXPECT_EQ(colour.transfer, 18);
  auto exif = tool("exiftool", {"-MediaGroupUUID", "-s3", cover.string()});
  EXPECT_EQ(exif.out, std::string(pair["contentIdentifier"]) + "\n");
  EXPECT_NO_THROW(TesselMediaEngine::validate(LivePhotoPair(cover, movie, pair["contentIdentifier"]), 1500, nullptr));
}

TEST_F(HdrRoad, WithoutTheOptionTheSourceIsToneMappedToStandardRange) {
  const fs::path out = dir / "sdr";
  const EngineRun run = render(RenderDynamicRange::sdr, out);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const fs::path movie = out / "paired.mov";
  auto streams = tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,color_transfer", "-of", "default=nw=1", movie.string()});
  EXPECT_EQ(streams.out, "codec_name=h264\ncolor_transfer=bt709\n");
  EXPECT_TRUE(fs::exists(out / "cover.jpg"));
  // The documented map: HLG 180/255 grey comes out where the colour module puts it.
  auto transform = colour::Transform::make(
      colour::Description::fromCodePoints(9, 18, 9, false), colour::Output::video);
  ASSERT_TRUE(transform);
  const double expected = transform->map({kSignal, kSignal, kSignal})[0] * 255;
  const auto rgb = centre(movie, "rgb24");
  ASSERT_GE(rgb.size(), 3u);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[c], expected, 5) << c;
  // And it is not the signal copied through (the washed-out fault).
  EXPECT_GT(std::abs(rgb[1] - kSignal * 255), 10);
}

// Sizes at the edges, on both roads. A movie's 4:2:0 pictures have even sides: an odd size
// asked for is rounded down, and the cover keeps the size asked for. The HEVC encoder takes no
// side under 16: an HDR movie that small is refused with the size text before any work (no
// folder is left), where the standard road renders it. The smallest HDR covers of a clip whose
// highlight is a small square pass their own check: scaled down, the square blends with the
// black around it.
TEST_F(HdrRoad, SizesAtTheEdges) {
  const fs::path spot = dir / "spot.mov";
  ASSERT_EQ(av::testing::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                        "color=c=black:size=640x360:rate=30,drawbox=x=300:y=160:w=24:h=24:color=white:t=fill",
                                        "-t", "2", "-vf", "scale=out_color_matrix=bt2020:out_range=tv,format=yuv420p10le",
                                        "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none",
                                        "-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-colorspace",
                                        "bt2020nc", "-color_range", "tv", "-tag:v", "hvc1", spot.string()}),
            0);
  const std::string refused = "封面尺寸超过安全输出上限";
  constexpr auto sdr = RenderDynamicRange::sdr, hdr = RenderDynamicRange::preserveHDR;
  struct Case {
    const char* name;
    fs::path clip;
    RenderDynamicRange range;
    CanvasSize movie, cover;
    std::string failure;     // empty: renders
    CanvasSize written;      // the movie's size when it renders
  } cases[] = {
      {"odd SDR", source, sdr, {321, 241}, {321, 241}, "", {320, 240}},
      {"odd HDR", source, hdr, {321, 241}, {321, 241}, "", {320, 240}},
      {"14 x 20 SDR", source, sdr, {14, 20}, {14, 20}, "", {14, 20}},
      {"14 x 20 HDR", source, hdr, {14, 20}, {14, 20}, refused, {0, 0}},
      {"20 x 14 HDR", source, hdr, {20, 14}, {360, 640}, refused, {0, 0}},
      {"2 x 2 HDR", source, hdr, {2, 2}, {2, 2}, refused, {0, 0}},
      {"16 x 16 HDR", source, hdr, {16, 16}, {16, 16}, "", {16, 16}},
      {"2 x 2 HDR cover", spot, hdr, {360, 640}, {2, 2}, "", {360, 640}},
      {"16 x 16 HDR cover", spot, hdr, {360, 640}, {16, 16}, "", {360, 640}},
      {"2 x 16 HDR cover", spot, hdr, {360, 640}, {2, 16}, "", {360, 640}},
      {"24 x 2 HDR cover", spot, hdr, {360, 640}, {24, 2}, "", {360, 640}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto project = fixtures::document(TemplateID::single, {fixtures::video(asset, 2000, 640, 360)},
                                      {placeWithAudio(asset, "full", 0, 500)}, 1500);
    project.canvas.watermark.mode = WatermarkMode::none;
    const RenderRequest request(project, c.movie, RenderAudioPolicy::perPlacement, c.cover, c.range,
                                RenderPurpose::livePhoto);
    const fs::path out = dir / "sizes" / c.name;
    const EngineRun run =
        runEngine(dir.path(), "render", renderInput(request, Json{{asset.text(), Json{{"video", c.clip.string()}}}}, out));
    if (!c.failure.empty()) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "{\"error\":{\"kind\":\"renderFailed\",\"message\":\"" + c.failure + "\"}}\n");
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const bool deep = c.range == hdr;
    auto streams = tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=codec_name,width,height", "-of", "default=nw=1", (out / "paired.mov").string()});
    EXPECT_EQ(streams.out, std::string(deep ? "codec_name=hevc" : "codec_name=h264") + "\nwidth=" +
                               std::to_string(c.written.width()) + "\nheight=" + std::to_string(c.written.height()) + "\n");
    const image::ImageProperties cover = image::readProperties(out / (deep ? "cover.heic" : "cover.jpg"));
    EXPECT_EQ(cover.pixelWidth, c.cover.width());
    EXPECT_EQ(cover.pixelHeight, c.cover.height());
  }
}

// A large HDR cover reports nothing for the seconds it takes to compose, encode and check.
// While it works its heartbeat keeps the watchdog's idle limit from stopping the render, here
// with a limit well under that step's time.
TEST_F(HdrRoad, ALargeCoverOutlastingTheIdleLimitIsNotStoppedAsIdle) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  auto project = fixtures::document(TemplateID::single, {fixtures::video(asset, 2000, 640, 360)},
                                    {placeWithAudio(asset, "full", 0, 500)}, 1000);
  project.canvas.watermark.mode = WatermarkMode::none;
  const CanvasSize cover(4096, 2304);
  const RenderRequest request(project, CanvasSize(360, 640), RenderAudioPolicy::perPlacement, cover,
                              RenderDynamicRange::preserveHDR, RenderPurpose::livePhoto);
  struct Run {
    std::string outcome;
    milliseconds cover{0};      // from the cover's report to the next
    milliseconds elsewhere{0};  // the longest any other step went without a report
  };
  const auto render = [&](const TesselMediaEngine::RenderOptions& options, const fs::path& out) {
    std::vector<std::pair<std::string, Clock::time_point>> reports{{"", Clock::now()}};
    Run run;
    run.outcome = failureOf([&] {
      TesselMediaEngine::render(request, ResolvedSources{{asset, ResolvedMediaSource::video(source)}}, out,
                                std::make_shared<RenderCancellation>(),
                                [&](const MediaProgress& p) { reports.emplace_back(p.stage, Clock::now()); }, {}, options);
    });
    for (std::size_t i = 1; i < reports.size(); ++i) {
      const auto gap = std::chrono::duration_cast<milliseconds>(reports[i].second - reports[i - 1].second);
      const std::string& step = reports[i - 1].first;
      if (step == "cover") {
        run.cover = gap;
      } else if (step != "finalizing") {  // the encoder's flush beats the watchdog too
        run.elsewhere = std::max(run.elsewhere, gap);
      }
    }
    return run;
  };
  // How long the cover takes on this machine sets the limit: half of that, and well over the
  // steps that report often, so the test proves the same on a quick machine as on a busy one.
  const Run timed = render({}, dir / "timed");
  ASSERT_EQ(timed.outcome, "succeeded");
  TesselMediaEngine::RenderOptions options;
  options.watchdog.idleTimeout = std::max(timed.cover / 2, milliseconds(500));
  options.watchdog.pollInterval = milliseconds(50);
  ASSERT_GT(options.watchdog.idleTimeout, 3 * timed.elsewhere)
      << "the cover (" << timed.cover.count() << " ms) is too quick here beside the other steps ("
      << timed.elsewhere.count() << " ms) to tell the heartbeat's work";

  const fs::path out = dir / "large-cover";
  const Run limited = render(options, out);
  ASSERT_EQ(limited.outcome, "succeeded") << "idle limit " << options.watchdog.idleTimeout.count() << " ms";
  EXPECT_GT(limited.cover, options.watchdog.idleTimeout) << "a cover shorter than the idle limit proves nothing";
  const image::ImageProperties written = image::readProperties(out / "cover.heic");
  EXPECT_EQ(written.pixelWidth, cover.width());
  EXPECT_EQ(written.pixelHeight, cover.height());
}

// The sample at (x, y) of the first frame as the given raw pixel format.
std::vector<std::uint8_t> sampleAt(const fs::path& movie, const std::string& pixelFormat, int x, int y) {
  const fs::path raw = movie.parent_path() / ("sample-" + pixelFormat + ".raw");
  EXPECT_EQ(av::testing::run("ffmpeg", {"-v", "error", "-y", "-i", movie.string(), "-frames:v", "1", "-vf",
                                        "crop=2:2:" + std::to_string(x) + ":" + std::to_string(y), "-f", "rawvideo",
                                        "-pix_fmt", pixelFormat, raw.string()}),
            0);
  const std::string bytes = readFile(raw);
  return {bytes.begin(), bytes.end()};
}

// Luma of a 10-bit standard-range sample as a signal 0...1.
double lumaSignal(const std::vector<std::uint8_t>& y) {
  return y.size() < 2 ? -1 : ((y[0] | (y[1] << 8)) - 64) / 876.0;
}

// The brightest channel of a cover's 16-bit HLG pixels inside a rectangle, as a signal.
double coverPeak(const image::HdrStill& cover, int x0, int y0, int x1, int y1) {
  int peak = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::uint16_t* p = cover.rgba.data() + (std::size_t(y) * cover.width + x) * 4;
      peak = std::max({peak, int(p[0]), int(p[1]), int(p[2])});
    }
  }
  return peak / 65535.0;
}

// An HLG HEIF still with a highlight (0.996 of the signal) and a PQ clip of white (10,000
// cd/m²), one above the other. Kept HDR, both stay above standard-range white (75 % HLG) in
// the movie and in the cover; not kept, both go through the standard-range tone map.
class HdrHighlights : public ::testing::Test {
 protected:
  static constexpr double kStill = 0.996;
  TempDir dir;
  fs::path still = dir / "hlg.heic", pq = dir / "pq.mov";
  Uuid photo = fixtures::id(8), clip = fixtures::id(9);

  void SetUp() override {
    std::vector<std::uint16_t> rgb(std::size_t(320) * 320 * 3, std::uint16_t(kStill * 65535));
    image::Heif10Options options;  // BT.2020 / HLG
    image::writeHeif10(still, 320, 320, rgb, options);
    ASSERT_EQ(av::testing::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=white:size=640x360:rate=30",
                                          "-t", "2", "-vf", "scale=out_color_matrix=bt2020:out_range=tv,format=yuv420p10le",
                                          "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none",
                                          "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace",
                                          "bt2020nc", "-color_range", "tv", "-tag:v", "hvc1", pq.string()}),
              0);
  }
  EngineRun render(RenderDynamicRange range, const fs::path& out) {
    auto project = fixtures::document(TemplateID::stack2, {fixtures::photo(photo, 320, 320), fixtures::video(clip, 2000, 640, 360)},
                                      {fixtures::place(photo, "top"), placeWithAudio(clip, "bottom", 0, 500)}, 1500);
    project.canvas.watermark.mode = WatermarkMode::none;
    return runEngine(dir.path(), "render",
                     renderInput(livePhotoRequest(project, CanvasSize(360, 640), range),
                                 Json{{photo.text(), Json{{"photo", still.string()}}}, {clip.text(), Json{{"video", pq.string()}}}},
                                 out));
  }
};

TEST_F(HdrHighlights, KeptAboveStandardWhiteInTheHlgMovieAndCover) {
  const fs::path out = dir / "hdr";
  const EngineRun run = render(RenderDynamicRange::preserveHDR, out);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const fs::path movie = out / "paired.mov";
  const double stillSignal = lumaSignal(sampleAt(movie, "yuv420p10le", 180, 160));
  const double clipSignal = lumaSignal(sampleAt(movie, "yuv420p10le", 180, 480));
  // The BT.2100 conversion puts 10,000 cd/m² PQ (clipped at the 1000 cd/m² peak) at 100 % HLG.
  EXPECT_NEAR(stillSignal, kStill, 0.02);
  EXPECT_NEAR(clipSignal, 1.0, 0.02);

  const auto cover = image::decodeHdrStill(out / "cover.heic");
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->transfer, 18);
  const double stillCover = coverPeak(*cover, 160, 140, 200, 180), clipCover = coverPeak(*cover, 160, 460, 200, 500);
  EXPECT_NEAR(stillCover, kStill, 0.02);
  EXPECT_NEAR(clipCover, 1.0, 0.02);
  std::cout << "HLG movie: still " << stillSignal << ", PQ clip " << clipSignal << "; cover: still " << stillCover
            << ", PQ clip " << clipCover << '\n';
}

TEST_F(HdrHighlights, WithoutTheOptionBothStayWithinTheToneMap) {
  const fs::path out = dir / "sdr";
  const EngineRun run = render(RenderDynamicRange::sdr, out);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const fs::path movie = out / "paired.mov";
  auto streams = tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=codec_name,color_transfer", "-of", "default=nw=1", movie.string()});
  EXPECT_EQ(streams.out, "codec_name=h264\ncolor_transfer=bt709\n");
  EXPECT_TRUE(fs::exists(out / "cover.jpg"));
  // The documented tone map of each source, for video: its highlights end at standard white.
  struct Case {
    colour::Description source;
    double signal;
    int y;
  } cases[] = {{colour::Description::fromCodePoints(9, 18, 9, true), kStill, 160},
               {colour::Description::fromCodePoints(9, 16, 9, false), 1.0, 480}};
  for (const Case& c : cases) {
    const auto transform = colour::Transform::make(c.source, colour::Output::video);
    ASSERT_TRUE(transform);
    const double expected = transform->map({c.signal, c.signal, c.signal})[1] * 255;
    const auto rgb = sampleAt(movie, "rgb24", 180, c.y);
    ASSERT_GE(rgb.size(), 3u);
    EXPECT_NEAR(rgb[1], expected, 6) << c.source.text();
  }
}

// The cover's HDR check reads pixels, not only the tag: an HDR source with highlights in the
// frame must leave light above standard-range white in the written cover.
TEST_F(HdrHighlights, CoverCheckSeesHighlightsOfTheSources) {
  auto project = fixtures::document(TemplateID::single, {fixtures::photo(photo, 320, 320)}, {fixtures::place(photo, "full")}, 1500);
  project.canvas.watermark.mode = WatermarkMode::none;
  const RenderRequest request = livePhotoRequest(project, CanvasSize(360, 640), RenderDynamicRange::preserveHDR);
  const ResolvedSources sources{{photo, ResolvedMediaSource::photo(still)}};
  bool highlights = false;
  const DeepCanvas composed = composeHdrCover(request, sources, nullptr, {}, &highlights);
  EXPECT_TRUE(highlights);
  EXPECT_TRUE(reaches(composed, std::uint16_t(0.76 * 65535)));

  // A dim HLG still (below standard white) asks for nothing.
  std::vector<std::uint16_t> dim(std::size_t(64) * 64 * 3, std::uint16_t(0.5 * 65535));
  image::writeHeif10(dir / "dim.heic", 64, 64, dim, image::Heif10Options{});
  composeHdrCover(request, ResolvedSources{{photo, ResolvedMediaSource::photo(dir / "dim.heic")}}, nullptr, {},
                  &highlights);
  EXPECT_FALSE(highlights);
}

// A still that says it is HDR takes the HDR road with preserveHDR (HLG movie, HEIF cover): a
// JPEG with a gain map (detected, not applied), a PNG whose cICP chunk states HLG, a TIFF
// whose ICC profile's 'cicp' tag states PQ. The stated ones keep their highlights above
// standard-range white in the cover. Plain stills of the same formats do not.
TEST(HdrStill, TakesTheHdrRoadOnlyWhenItSaysItIsHdr) {
  TempDir dir;
  const Uuid photo = fixtures::id(10);
  const image::CodePoints hlg{9, 18, 0, true}, pq{9, 16, 0, true};
  const std::array<std::uint16_t, 3> bright{65273, 65273, 65273};  // 0.996: HLG's highlight, PQ's 9,600 cd/m²
  struct Case {
    std::string name;
    image::Bytes file;
    bool hdr;
    bool highlights;  // its signal lies above standard-range white
  } cases[] = {
      {"gain-map.jpg", image::testing::jpegWithSecondaryImage(image::testing::GainMapMark::apple), true, false},
      {"plain.jpg", image::testing::jpegWithSecondaryImage(image::testing::GainMapMark::none), false, false},
      {"hlg.png", image::testing::pngWithCodePoints(32, 32, bright, hlg), true, true},
      {"plain.png", image::testing::pngWithCodePoints(32, 32, bright, std::nullopt), false, false},
      {"pq.tiff", image::testing::tiffWithProfile(32, 32, bright, image::testing::iccWithCodePoints(pq)), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path still = dir / c.name;
    image::writeImageFile(still, c.file);
    auto project = fixtures::document(TemplateID::single, {fixtures::photo(photo, 32, 32)}, {fixtures::place(photo, "full")}, 1000);
    project.canvas.watermark.mode = WatermarkMode::none;
    const fs::path out = dir / ("out-" + c.name);
    const EngineRun run = runEngine(dir.path(), "render",
                                    renderInput(livePhotoRequest(project, CanvasSize(360, 640), RenderDynamicRange::preserveHDR),
                                                Json{{photo.text(), Json{{"photo", still.string()}}}}, out));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(fs::exists(out / "cover.heic"), c.hdr);
    EXPECT_EQ(fs::exists(out / "cover.jpg"), !c.hdr);
    auto streams = tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name,color_transfer",
                                    "-of", "default=nw=1", (out / "paired.mov").string()});
    EXPECT_EQ(streams.out, c.hdr ? "codec_name=hevc\ncolor_transfer=arib-std-b67\n" : "codec_name=h264\ncolor_transfer=bt709\n");
    if (c.highlights) {
      const auto cover = image::decodeHdrStill(out / "cover.heic");
      ASSERT_TRUE(cover);
      EXPECT_GT(coverPeak(*cover, 160, 300, 200, 340), 0.9);
    }
  }
}

}  // namespace
}  // namespace tessel::core::enginetest
