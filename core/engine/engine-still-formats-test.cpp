// Stills of every format inspection accepts (JPEG, HEIC, PNG, TIFF) through the real
// tessel-engine: inspected at their upright size, previewed upright, rendered into a cover.
// Each fixture is red on its stored left, blue on its stored right; where the format carries
// an orientation it says 6 (turn 90° clockwise), so upright the red half is on top.
#include <gtest/gtest.h>

#include "core/engine/color-compositor.h"
#include "core/engine/engine-test-support.h"
#include "core/engine/hdr-compositor.h"
#include "core/engine/media-sources.h"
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

// A still's transparency shows what lies beneath it, the canvas background, in the movie and
// in the cover: a picture the shape of the canvas, clear in its top third, half-covered red in
// the middle, red at the bottom.
TEST_F(StillFormats, ClearPartsOfAStillShowTheBackground) {
  for (const std::string name : {"png", "tiff"}) {
    SCOPED_TRACE(name);
    const fs::path still = dir / ("clear." + name);
    ASSERT_TRUE(tool("convert", {"-size", "36x64", "xc:none", "-fill", "rgba(255,0,0,0.5)", "-draw",
                                 "rectangle 0,21 35,42", "-fill", "red", "-draw", "rectangle 0,43 35,63",
                                 still.string()})
                    .ok);
    const Uuid asset = fixtures::id(4);
    auto project = fixtures::document(TemplateID::single, {fixtures::photo(asset, 36, 64)},
                                      {fixtures::place(asset, "full")}, 1000);
    project.canvas.watermark.mode = WatermarkMode::none;
    const fs::path out = dir / ("clear-" + name);
    const EngineRun run = runEngine(dir.path(), "render",
                                    renderInput(livePhotoRequest(project, CanvasSize(360, 640)),
                                                Json{{asset.text(), Json{{"photo", still.string()}}}}, out));
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    // R, G, B at a canvas point of a BGRA picture.
    const auto rgb = [](const image::Bitmap& b, int x, int y) {
      const std::uint8_t* p = b.pixels.data() + (std::size_t(y) * b.width + x) * 4;
      return std::array<int, 3>{p[2], p[1], p[0]};
    };
    const int grey = kBackgroundGrey, half = (255 + kBackgroundGrey) / 2, shade = kBackgroundGrey / 2;
    // Near enough to tell the background grey (13) from black; saturated red loses a little
    // more to the JPEG cover's chroma.
    const struct {
      const char* part;
      int y;
      std::array<int, 3> expected;
      int tolerance;
    } parts[] = {{"clear", 100, {grey, grey, grey}, 4},
                 {"half", 320, {half, shade, shade}, 8},
                 {"opaque", 540, {255, 0, 0}, 16}};
    const image::Bitmap frame = MediaSources::frame(out / "paired.mov", 500, nullptr);
    // The cover read through its profile into sRGB, like the movie's frames.
    const image::Bitmap cover = image::decodeUpright(out / "cover.jpg", image::PixelFormat::bgra);
    for (const auto& part : parts) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(rgb(frame, 180, part.y)[c], part.expected[c], part.tolerance) << part.part << " movie " << c;
        EXPECT_NEAR(rgb(cover, 180, part.y)[c], part.expected[c], part.tolerance) << part.part << " cover " << c;
      }
    }
  }
}

// Each road of the compositor lays a still's clear pixels over its own background: the grey
// of the standard road, the black of the Display P3 (wallpaper) road, the HLG road's grey.
TEST(StillTransparency, EveryRoadShowsItsOwnBackgroundThroughAClearStill) {
  // 20 × 40: clear on top, opaque white below (premultiplied BGRA, as the image layer decodes).
  auto still = std::make_shared<image::Bitmap>(image::Bitmap::make(20, 40, image::PixelFormat::bgra));
  for (int y = 20; y < 40; ++y) std::fill_n(still->pixels.begin() + std::ptrdiff_t(y) * 80, 80, std::uint8_t{255});
  ColorVideoSlot slot;
  slot.image = still;
  slot.target = Rect{0, 0, 100, 200};
  const std::vector<ColorVideoSlot> slots{slot};

  const auto sdrAt = [](const image::Bitmap& b, int y) {
    return int(b.pixels[(std::size_t(y) * b.width + 50) * 4 + 1]);
  };
  ColorCompositor standard(100, 200, slots, {}, std::nullopt);
  EXPECT_EQ(sdrAt(standard.compose(av::MediaTime::zero()), 50), kBackgroundGrey);
  EXPECT_EQ(sdrAt(standard.compose(av::MediaTime::zero()), 150), 255);
  ColorCompositor wallpaper(100, 200, slots, {}, std::nullopt, SdrRoad{.displayP3 = true});
  EXPECT_EQ(sdrAt(wallpaper.compose(av::MediaTime::zero()), 50), 0);

  const auto deepAt = [](const DeepCanvas& c, int y) { return int(c.rgba[(std::size_t(y) * c.width + 50) * 4 + 1]); };
  HdrCompositor hlg(100, 200, slots, {}, std::nullopt);
  const DeepCanvas& composed = hlg.compose(av::MediaTime::zero());
  EXPECT_EQ(deepAt(composed, 50), deepAt(hlgBackground(100, 200), 50));
  EXPECT_GT(deepAt(composed, 50), 0);
  EXPECT_NEAR(deepAt(composed, 150), deepAt(toHlg(*still), 30), 64);  // scaled, so within a little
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
