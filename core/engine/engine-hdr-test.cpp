// The HDR road through tessel-engine: an HLG source kept as HLG (HEVC Main 10, BT.2020/HLG
// tags, 10-bit HEIF cover with HLG colour), and the same source made standard-range by the
// colour module's documented tone map when HDR is not kept.
#include <gtest/gtest.h>

#include "core/engine/engine-test-support.h"
#include "core/model/live-photo-pair.h"
#include "platform/colour/colour.h"
#include "platform/image/hdr.h"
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
  EngineRun render(RenderDynamicRange range, const fs::path& out) {
    auto project = fixtures::document(TemplateID::single, {fixtures::video(asset, 2000, 640, 360)},
                                      {placeWithAudio(asset, "full", 0, 500)}, 1500);
    project.canvas.watermark.mode = WatermarkMode::none;
    return runEngine(dir.path(), "render",
                     renderInput(livePhotoRequest(project, CanvasSize(360, 640), range),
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

}  // namespace
}  // namespace tessel::core::enginetest
