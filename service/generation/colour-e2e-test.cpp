// HDR and wide-gamut sources through the real kestrel: an HLG and a PQ clip, and a Display P3
// cover picture, come out of the collage movie and its cover with the colours of the
// standard-range original; a standard-range clip comes out as before; the preview copy of an
// HDR clip shows the export's colours.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/colour/test-fixtures.h"
#include "platform/image/image.h"
#include "service/runtime/kestrel-driver.h"

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using tessel::av::testing::run;
using tessel::av::testing::TempDir;
using tessel::colour::testing::Fixture;
namespace fixtures = tessel::colour::testing;

// The first picture of a file as ffmpeg shows it, as RGB24 (BT.709 for our movies).
std::vector<std::uint8_t> firstPicture(const fs::path& file, bool movie) {
  const fs::path raw = file.parent_path() / (file.filename().string() + ".rgb");
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-frames:v", "1"};
  if (movie) args.insert(args.end(), {"-vf", "scale=in_color_matrix=bt709:in_range=tv"});
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
  EXPECT_EQ(run("ffmpeg", args), 0) << file;
  return fixtures::readAll(raw);
}

struct Rendered {
  fs::path movie, photo;
};

Rendered render(KestrelProcess& service, const fs::path& source, const fs::path& out, const std::string& cover = "") {
  Json clip = clipJson(source);
  if (!cover.empty()) clip["coverPhotoPath"] = cover;
  const Json project = {{"id", "E2E-COLOUR"},
                        {"templateId", "single"},
                        {"canvas", {{"width", 320}, {"height", 240}, {"fps", 30}, {"durationMs", 1000}}},
                        {"clips", Json::array({clip})},
                        {"coverTimeMs", 500}};
  const std::string request = service.send("renderAndExport", {{"project", project}, {"directoryPath", out.string()}});
  const Json last = service.finalLine(request, 120s);
  EXPECT_TRUE(last.is_object()) << service.errorOutput();
  if (!last.is_object() || last["type"] != "result") {
    ADD_FAILURE() << last.dump();
    return {};
  }
  return {last["payload"]["videoPath"].get<std::string>(), last["payload"]["photoPath"].get<std::string>()};
}

TEST(ColourEndToEnd, HdrClipsComeOutOfTheCollageAndItsCoverInTheirColours) {
  TempDir dir;
  fs::create_directories(dir / "out");
  const auto original = fixtures::originalPicture(dir.path());
  const auto want = fixtures::barMeans(original.data(), 320, 240, 3, 320 * 3);
  KestrelProcess service(bundled());
  struct Case {
    Fixture fixture;
    double meanDeltaE;
  } cases[] = {{Fixture::sdr, 1.5}, {Fixture::hlg, 4.5}, {Fixture::pq, 3.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fixtures::fixtureName(c.fixture));
    const fs::path clip = dir / (std::string(fixtures::fixtureName(c.fixture)) + ".mov");
    fixtures::makeColourMovie(clip, c.fixture, 320, 240, 2.6);
    const Rendered r = render(service, clip, dir / "out");
    ASSERT_FALSE(r.movie.empty());
    double reference = 1e9;
    if (c.fixture != Fixture::sdr) {
      const auto ref = fixtures::referencePicture(clip);
      reference = fixtures::barDeltaE(want, fixtures::barMeans(ref.data(), 320, 240, 3, 320 * 3)).first;
    }
    for (const auto& [file, movie] : {std::pair(r.movie, true), std::pair(r.photo, false)}) {
      const auto got = firstPicture(file, movie);
      ASSERT_EQ(got.size(), 320u * 240 * 3) << file;
      const double mean = fixtures::barDeltaE(want, fixtures::barMeans(got.data(), 320, 240, 3, 320 * 3)).first;
      EXPECT_LT(mean, c.meanDeltaE) << file;
      EXPECT_LT(mean, reference) << file;
      std::printf("%s %s: bars ΔE2000 mean %.2f", fixtures::fixtureName(c.fixture), movie ? "movie" : "cover", mean);
      if (c.fixture != Fixture::sdr) std::printf(" (ffmpeg zscale + hable: %.2f)", reference);
      std::printf("\n");
    }
    fs::remove(r.movie);
    fs::remove(r.photo);
  }
}

// The web view shows HDR video pale: an HLG or PQ clip, even a small one, is previewed from a
// standard-range copy made with the export's own tone map, so the page shows the colours the
// export will hold. A standard-range clip still plays as it is.
TEST(ColourEndToEnd, HdrClipsArePreviewedInTheColoursTheExportGivesThem) {
  TempDir dir;
  fs::create_directories(dir / "out");
  KestrelProcess service(bundled());
  for (const Fixture fixture : {Fixture::sdr, Fixture::hlg, Fixture::pq}) {
    SCOPED_TRACE(fixtures::fixtureName(fixture));
    const fs::path clip = dir / (std::string(fixtures::fixtureName(fixture)) + ".mov");
    fixtures::makeColourMovie(clip, fixture, 320, 240, 2.6);
    const std::string request = service.send("preparePreview", {{"path", clip.string()}});
    const Json answer = service.finalLine(request, 120s);
    ASSERT_EQ(answer.value("type", ""), "result") << answer.dump() << service.errorOutput();
    const Json& preview = answer["payload"];
    if (fixture == Fixture::sdr) {
      EXPECT_EQ(preview["path"], clip.string());
      EXPECT_EQ(preview["transcoded"], false);
      continue;
    }
    EXPECT_EQ(preview["transcoded"], true);
    const fs::path copy = preview["path"].get<std::string>();
    EXPECT_EQ(copy.extension(), ".mp4");
    const Rendered r = render(service, clip, dir / "out");
    ASSERT_FALSE(r.movie.empty());
    const auto shown = firstPicture(copy, true);
    const auto exported = firstPicture(r.movie, true);
    ASSERT_EQ(shown.size(), 320u * 240 * 3);
    ASSERT_EQ(exported.size(), shown.size());
    const auto [mean, worst] = fixtures::barDeltaE(fixtures::barMeans(shown.data(), 320, 240, 3, 320 * 3),
                                                   fixtures::barMeans(exported.data(), 320, 240, 3, 320 * 3));
    // Two encodings of one tone-mapped picture: within what a viewer barely tells apart.
    EXPECT_LT(mean, 1.5);
    EXPECT_LT(worst, 3.0);
    std::printf("%s preview against its export: bars ΔE2000 mean %.2f, worst %.2f\n", fixtures::fixtureName(fixture), mean, worst);
    fs::remove(r.movie);
    fs::remove(r.photo);
  }
}

TEST(ColourEndToEnd, DisplayP3CoverPicturesKeepTheirColours) {
  TempDir dir;
  fs::create_directories(dir / "out");
  const auto original = fixtures::originalPicture(dir.path());
  const auto want = fixtures::barMeans(original.data(), 320, 240, 3, 320 * 3);
  // The pattern as a phone photo: Display P3 numbers with its profile.
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number curve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* tone = cmsBuildParametricToneCurve(nullptr, 4, curve);
  cmsToneCurve* tones[3] = {tone, tone, tone};
  cmsHPROFILE p3 = cmsCreateRGBProfile(&white, &primaries, tones);
  cmsFreeToneCurve(tone);
  cmsHTRANSFORM toP3 = cmsCreateTransform(srgb, TYPE_RGB_8, p3, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  tessel::image::Bitmap photo = tessel::image::Bitmap::make(320, 240, tessel::image::PixelFormat::rgb);
  cmsDoTransform(toP3, original.data(), photo.pixels.data(), 320 * 240);
  cmsDeleteTransform(toP3);
  tessel::image::JpegOptions options;
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p3, nullptr, &size);
  options.iccProfile.resize(size);
  cmsSaveProfileToMem(p3, options.iccProfile.data(), &size);
  cmsCloseProfile(p3);
  cmsCloseProfile(srgb);
  tessel::image::writeJpeg(dir / "p3.jpg", photo, options);

  fixtures::makeColourMovie(dir / "clip.mov", Fixture::sdr, 320, 240, 2.6);
  KestrelProcess service(bundled());
  const Rendered r = render(service, dir / "clip.mov", dir / "out", (dir / "p3.jpg").string());
  ASSERT_FALSE(r.photo.empty());
  const auto got = firstPicture(r.photo, false);
  ASSERT_EQ(got.size(), 320u * 240 * 3);
  // The bars are read back as sRGB (the cover has no profile): ΔE with the sRGB curve.
  const auto bars = fixtures::barMeans(got.data(), 320, 240, 3, 320 * 3);
  double mean = 0;
  for (int i = 0; i < 6; ++i) mean += tessel::colour::deltaE2000(want[i], bars[i], 0) / 6;
  EXPECT_LT(mean, 1.5);
  std::printf("display-p3 cover picture: bars ΔE2000 mean %.2f\n", mean);
}

}  // namespace
}  // namespace kestrel::testing
