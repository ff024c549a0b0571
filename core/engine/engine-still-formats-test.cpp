// Stills of every format inspection accepts (JPEG, HEIC, PNG, TIFF) through the real
// tessel-engine: inspected at their upright size, previewed upright, rendered into a cover.
// Each fixture is red on its stored left, blue on its stored right; where the format carries
// an orientation it says 6 (turn 90° clockwise), so upright the red half is on top.
#include <gtest/gtest.h>

#include "core/engine/engine-test-support.h"
#include "platform/image/image.h"
#include "platform/process/test-tools.h"

namespace tessel::core::enginetest {
namespace {

using process::testing::tool;

// Red over blue (upright) at a point of an 8-bit picture: 'r', 'b' or '?'.
char hueAt(const image::Bitmap& rgb, int x, int y) {
  const std::uint8_t* p = rgb.pixels.data() + (std::size_t(y) * rgb.width + x) * 3;
  if (p[0] > 150 && p[2] < 100) return 'r';
  if (p[2] > 150 && p[0] < 100) return 'b';
  return '?';
}

struct Format {
  std::string name;      // file extension
  bool oriented;         // the fixture carries orientation 6
};

class StillFormats : public ::testing::Test {
 protected:
  TempDir dir;
  // Stored 64 × 48: red left half, blue right half.
  fs::path make(const Format& f) {
    const fs::path path = dir / ("still." + f.name);
    const fs::path png = dir / ("stored-" + f.name + ".png");
    EXPECT_EQ(av::testing::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:size=32x48", "-f",
                                          "lavfi", "-i", "color=c=blue:size=32x48", "-filter_complex", "hstack",
                                          "-frames:v", "1", png.string()}),
              0);
    if (f.name == "heic") {
      EXPECT_TRUE(tool("heif-enc", {"-q", "95", "-o", path.string(), png.string()}).ok);
    } else {
      EXPECT_EQ(av::testing::run("ffmpeg", {"-v", "error", "-y", "-i", png.string(), "-q:v", "2", path.string()}), 0);
    }
    if (f.oriented) {
      EXPECT_TRUE(tool("exiftool", {"-q", "-overwrite_original", "-Orientation#=6", path.string()}).ok);
    }
    return path;
  }
};

TEST_F(StillFormats, InspectPreviewAndRenderEveryAcceptedFormat) {
  const Format formats[] = {{"jpg", true}, {"heic", false}, {"png", true}, {"tiff", true}};
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    const fs::path still = make(f);
    const int uprightW = f.oriented ? 48 : 64, uprightH = f.oriented ? 64 : 48;

    const EngineRun inspected = runEngine(dir.path(), "inspect", Json{{"source", Json{{"photo", still.string()}}}});
    ASSERT_EQ(inspected.status, 0) << inspected.out;
    EXPECT_EQ(inspected.json()["width"], uprightW);
    EXPECT_EQ(inspected.json()["height"], uprightH);
    EXPECT_EQ(inspected.json()["codec"], f.name);

    // A Live Photo whose still is this format is a Live Photo (its movie decides the rest).
    const fs::path movie = dir / "live.mov";
    if (!fs::exists(movie)) makeMovie(movie, MovieSpec{.seconds = 1.5, .videoOptions = {"-pix_fmt", "yuv420p", "-preset", "ultrafast"}});
    const EngineRun live = runEngine(
        dir.path(), "inspect",
        Json{{"source", Json{{"livePhoto", Json{{"photo", still.string()}, {"pairedVideo", movie.string()}}}}}});
    EXPECT_EQ(live.status, 0) << live.out;

    const fs::path preview = dir / ("preview-" + f.name + ".jpg");
    const EngineRun shown = runEngine(dir.path(), "photo", Json{{"url", still.string()}, {"output", preview.string()}});
    ASSERT_EQ(shown.status, 0) << shown.out;
    EXPECT_EQ(shown.json()["width"], uprightW);
    EXPECT_EQ(shown.json()["height"], uprightH);
    const image::Bitmap previewed = image::decode(preview, image::PixelFormat::rgb);
    if (f.oriented) {
      EXPECT_EQ(hueAt(previewed, 24, 8), 'r');
      EXPECT_EQ(hueAt(previewed, 24, 56), 'b');
    } else {
      EXPECT_EQ(hueAt(previewed, 8, 24), 'r');
      EXPECT_EQ(hueAt(previewed, 56, 24), 'b');
    }

    const Uuid asset = fixtures::id(3);
    auto project = fixtures::document(TemplateID::single, {fixtures::photo(asset, uprightW, uprightH)},
                                      {fixtures::place(asset, "full")}, 1000);
    project.canvas.watermark.mode = WatermarkMode::none;
    const fs::path out = dir / ("render-" + f.name);
    const EngineRun rendered = runEngine(dir.path(), "render",
                                         renderInput(livePhotoRequest(project, CanvasSize(360, 640)),
                                                     Json{{asset.text(), Json{{"photo", still.string()}}}}, out));
    ASSERT_EQ(rendered.status, 0) << rendered.out << rendered.err;
    const image::Bitmap cover = image::decode(out / "cover.jpg", image::PixelFormat::rgb);
    if (f.oriented) {  // upright 48 × 64 fills the canvas: red above blue
      EXPECT_EQ(hueAt(cover, 180, 160), 'r');
      EXPECT_EQ(hueAt(cover, 180, 480), 'b');
    } else {           // 64 × 48 fills it by height: red left of blue
      EXPECT_EQ(hueAt(cover, 100, 320), 'r');
      EXPECT_EQ(hueAt(cover, 260, 320), 'b');
    }
  }
}

// Refused at inspection, not later at rendering: a TIFF whose layout libtiff cannot draw
// (16-bit CMYK), and PNG and TIFF files cut inside their header.
TEST_F(StillFormats, UndrawableTiffAndCutHeadersAreRefusedAsUnsupported) {
  const fs::path cmyk = dir / "cmyk.tiff";
  ASSERT_TRUE(tool("convert", {"-size", "40x30", "xc:cyan", "-colorspace", "CMYK", "-depth", "16", cmyk.string()}).ok);
  const EngineRun refused = runEngine(dir.path(), "inspect", Json{{"source", Json{{"photo", cmyk.string()}}}});
  EXPECT_EQ(refused.status, 1) << refused.out;

  for (const std::string name : {"png", "tiff"}) {
    const fs::path good = make(Format{name, false});
    std::string bytes = readFile(good);
    bytes.resize(20);  // cut inside the header (PNG's IHDR, TIFF's first directory)
    const fs::path cut = dir / ("cut." + name);
    std::ofstream(cut, std::ios::binary) << bytes;
    const EngineRun run = runEngine(dir.path(), "inspect", Json{{"source", Json{{"photo", cut.string()}}}});
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_EQ(run.json()["error"]["kind"], "unsupportedFileType") << name << run.out;
  }
}

}  // namespace
}  // namespace tessel::core::enginetest
