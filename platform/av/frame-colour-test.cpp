// HDR and wide-gamut movies read as pictures (cover frames, preview copies): their colour
// bars come out close to the standard-range original, closer than ffmpeg's own tone map,
// and a standard-range movie comes out as it always did.
#include <gtest/gtest.h>

#include "platform/av/asset.h"
#include "platform/av/composition.h"
#include "platform/av/frame-extractor.h"
#include "platform/av/preview-export.h"
#include "platform/colour/test-fixtures.h"

namespace tessel::av {
namespace {

using colour::testing::Fixture;
using testing::TempDir;

// Encodes the same bars in each of the four fixtures, reads each movie's first frame through
// FrameExtractor and measures how far every bar's mean colour has moved from the original picture,
// in ΔE2000. The HDR fixtures must also do no worse on average than ffmpeg's own tone map.
TEST(FrameColour, HdrAndWideGamutMoviesKeepTheirColours) {
  TempDir dir;
  const auto original = colour::testing::originalPicture(dir.path());
  // Tightly packed rows of 3 bytes a pixel, hence a stride of 960 bytes; extracted frames are
  // BGRA, so they pass 4 and their own stride.
  const auto want = colour::testing::barMeans(original.data(), 320, 240, 3, 320 * 3);
  // The bars are fully saturated at full light, so HDR ones meet the tone map's shoulder
  // (white at 0.95) and 10-bit rounding near black. zscale writes HLG with a per-channel
  // system gamma where BT.2100 (which we read by) takes it on luminance: on saturated bars
  // that costs HLG a few more ΔE than PQ.
  struct Case {
    Fixture fixture;
    // Exclusive upper limits: the mean over the bars, and the single worst bar.
    double meanDeltaE, worstDeltaE;
  } cases[] = {
      {Fixture::sdr, 1.0, 1.5},
      {Fixture::hlg, 4.5, 6.0},
      {Fixture::pq, 3.0, 4.0},
      {Fixture::displayP3, 1.0, 1.5},
  };
  for (const Case& c : cases) {
    const auto path = dir / (std::string(colour::testing::fixtureName(c.fixture)) + ".mov");
    colour::testing::makeColourMovie(path, c.fixture);
    const Asset asset = Asset::open(path);
    FrameExtractor extractor(asset);
    const VideoFrame frame = extractor.frameAt(MediaTime::zero());
    // Stops the test here, since the sampling below takes a picture 320 pixels wide for granted.
    ASSERT_EQ(frame.width, 320);
    const auto got = colour::testing::barMeans(frame.pixels.data(), 320, 240, 4, std::size_t(frame.stride));
    const auto [mean, worst] = colour::testing::barDeltaE(want, got);
    EXPECT_LT(mean, c.meanDeltaE) << colour::testing::fixtureName(c.fixture);
    EXPECT_LT(worst, c.worstDeltaE) << colour::testing::fixtureName(c.fixture);
    // Only the HDR transfers go through a tone map, so only they have an ffmpeg result to be held
    // against.
    if (c.fixture == Fixture::hlg || c.fixture == Fixture::pq) {
      const auto reference = colour::testing::referencePicture(path);
      const auto [refMean, refWorst] =
          colour::testing::barDeltaE(want, colour::testing::barMeans(reference.data(), 320, 240, 3, 320 * 3));
      // Only the mean is compared with ffmpeg's; the worst bar is held by the fixed limit above
      // and printed for reading.
      EXPECT_LE(mean, refMean) << colour::testing::fixtureName(c.fixture);
      std::printf("%s: bars ΔE2000 mean %.2f, worst %.2f; ffmpeg zscale+hable %.2f, %.2f\n",
                  colour::testing::fixtureName(c.fixture), mean, worst, refMean, refWorst);
    } else {
      std::printf("%s: bars ΔE2000 mean %.2f, worst %.2f\n", colour::testing::fixtureName(c.fixture), mean, worst);
    }
  }
}

// Follows an HLG movie through exportPreview and reads the written copy back, so the measured
// error includes the export's encoding as well as the colour conversion.
TEST(FrameColour, PreviewCopiesOfHdrMoviesAreStandardRange) {
  TempDir dir;
  const auto original = colour::testing::originalPicture(dir.path());
  const auto want = colour::testing::barMeans(original.data(), 320, 240, 3, 320 * 3);
  colour::testing::makeColourMovie(dir / "hlg.mov", Fixture::hlg);
  exportPreview(Asset::open(dir / "hlg.mov"), dir / "preview.mp4");
  const Asset preview = Asset::open(dir / "preview.mp4");
  FrameExtractor extractor(preview);
  const VideoFrame frame = extractor.frameAt(MediaTime::zero());
  ASSERT_EQ(frame.width, 320);
  const auto [mean, worst] =
      colour::testing::barDeltaE(want, colour::testing::barMeans(frame.pixels.data(), 320, 240, 4, std::size_t(frame.stride)));
  EXPECT_LT(mean, 4.5);
  // Half a unit looser than the 6.0 that HLG gets when it is read directly; the mean limit is the
  // same.
  EXPECT_LT(worst, 6.5);
}

// A composed picture (BT.709 limited-range 4:2:0) as RGB24 rows.
std::vector<std::uint8_t> pictureRgb(const Picture& p) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(p.width) * p.height * 3);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // Limited-range luma puts black at 16 and white at 235, so 235 gives 219 / 219 = 1.
      const double l = (p.row(0, y)[x] - 16) / 219.0;
      // One chroma sample serves a 2 × 2 block: pixels (2, 0) to (3, 1) all read sample (1, 0).
      // Chroma spans 224 steps around 128, so 240 gives 0.5.
      const double cb = (p.row(1, y / 2)[x / 2] - 128) / 224.0, cr = (p.row(2, y / 2)[x / 2] - 128) / 224.0;
      // The factors are 2 · (1 - 0.2126) and 2 · (1 - 0.0722). Green is what remains of the luma
      // sum once red and blue are known, so they must be worked out first; with neutral chroma all
      // three equal l.
      const double r = l + 1.5748 * cr, b = l + 1.8556 * cb, g = (l - 0.2126 * r - 0.0722 * b) / 0.7152;
      std::uint8_t* out = rgb.data() + (static_cast<std::size_t>(y) * p.width + x) * 3;
      // Rounded YCbCr of a saturated colour can land just outside 0 to 255, and without the clamp
      // -1 would wrap to 255. The bounds are long to match what lround returns.
      out[0] = static_cast<std::uint8_t>(std::clamp(std::lround(r * 255), 0L, 255L));
      out[1] = static_cast<std::uint8_t>(std::clamp(std::lround(g * 255), 0L, 255L));
      out[2] = static_cast<std::uint8_t>(std::clamp(std::lround(b * 255), 0L, 255L));
    }
  }
  return rgb;
}

// Takes the same movies through CompositionReader as the single layer of a collage. It hands out
// YCbCr pictures, so they go through pictureRgb before the bars are measured. The limits equal
// those of direct reading except for Display P3, which gets half a unit more.
TEST(FrameColour, CollageLayersOfHdrMoviesAreToneMappedAndStandardOnesUnchanged) {
  TempDir dir;
  const auto original = colour::testing::originalPicture(dir.path());
  const auto want = colour::testing::barMeans(original.data(), 320, 240, 3, 320 * 3);
  struct Case {
    Fixture fixture;
    double meanDeltaE, worstDeltaE;
  } cases[] = {
      {Fixture::sdr, 1.0, 1.5},
      {Fixture::hlg, 4.5, 6.0},
      {Fixture::pq, 3.0, 4.0},
      {Fixture::displayP3, 1.5, 2.0},
  };
  for (const Case& c : cases) {
    const auto path = dir / (std::string(colour::testing::fixtureName(c.fixture)) + ".mov");
    colour::testing::makeColourMovie(path, c.fixture);
    const Asset asset = Asset::open(path);
    Composition composition;
    composition.width = 320;
    composition.height = 240;
    // A tenth of a second is enough, as only the first picture is read.
    composition.duration = MediaTime{1, 10};
    composition.layers.push_back({asset, asset.firstTrack(MediaType::video)->index, MediaTime::zero(), MediaTime{1, 10}, {}, {}});
    CompositionReader reader(composition);
    const Picture* picture = reader.next();
    // A null picture ends the test before the dereference below.
    ASSERT_TRUE(picture);
    const auto rgb = pictureRgb(*picture);
    const auto gotBars = colour::testing::barMeans(rgb.data(), 320, 240, 3, 320 * 3);
    const auto [mean, worst] = colour::testing::barDeltaE(want, gotBars);
    EXPECT_LT(mean, c.meanDeltaE) << colour::testing::fixtureName(c.fixture);
    EXPECT_LT(worst, c.worstDeltaE) << colour::testing::fixtureName(c.fixture);
    std::printf("collage %s: bars ΔE2000 mean %.2f, worst %.2f\n", colour::testing::fixtureName(c.fixture), mean, worst);
  }
}

}  // namespace
}  // namespace tessel::av
