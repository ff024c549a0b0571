// EXIF and maker-note round trips, hostile EXIF, JPEG writing checked by exiftool, HEIF
// reading of a file ImageMagick makes from our JPEG, and the size limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <fstream>
#include <optional>

#include <lcms2.h>
#include <libheif/heif.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/av/test-media.h"
#include "platform/colour/colour.h"
#include "platform/image/hdr.h"
#include "platform/image/image.h"
#include "platform/image/test-gain-maps.h"
#include "platform/image/test-stated-stills.h"
#include "platform/process/test-tools.h"

namespace tessel::image {
namespace {

namespace fs = std::filesystem;
using av::testing::TempDir;

constexpr const char* kIdentifier = "0D9B5E4C-7A21-4F0E-9C3B-5A6D7E8F9012";

using process::testing::tool;

Bitmap gradient(int width, int height) {
  Bitmap b = Bitmap::make(width, height, PixelFormat::bgra);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = b.pixels.data() + std::size_t(y) * b.stride() + std::size_t(x) * 4;
      p[0] = std::uint8_t(x * 255 / width);
      p[1] = std::uint8_t(y * 255 / height);
      p[2] = 128;
      p[3] = 255;
    }
  }
  return b;
}

// A HEIC (HEVC) picture with our EXIF block, written with libheif's encoder.
void writeHeic(const fs::path& path, int width, int height, const Bytes& tiff) {
#if defined(__SANITIZE_ADDRESS__)
  // The HEVC encoder keeps one allocation for the life of the process; it is not ours.
  __lsan::ScopedDisabler encoderAllocations;
#endif
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  heif_encoder* rawEncoder = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder).code, heif_error_Ok);
  std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder(rawEncoder, heif_encoder_release);
  heif_image* rawImage = nullptr;
  ASSERT_EQ(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &rawImage).code,
            heif_error_Ok);
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image(rawImage, heif_image_release);
  ASSERT_EQ(heif_image_add_plane(image.get(), heif_channel_interleaved, width, height, 8).code, heif_error_Ok);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y) {
    std::memset(plane + std::size_t(y) * std::size_t(stride), y * 4, std::size_t(width) * 3);
  }
  heif_image_handle* rawHandle = nullptr;
  ASSERT_EQ(heif_context_encode_image(ctx.get(), image.get(), encoder.get(), nullptr, &rawHandle).code, heif_error_Ok);
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(rawHandle, heif_image_handle_release);
  ASSERT_EQ(heif_context_add_exif_metadata(ctx.get(), handle.get(), tiff.data(), int(tiff.size())).code, heif_error_Ok);
  ASSERT_EQ(heif_context_write_to_file(ctx.get(), path.c_str()).code, heif_error_Ok);
}

Bytes srgbProfile() {
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes out(size);
  cmsSaveProfileToMem(profile, out.data(), &size);
  cmsCloseProfile(profile);
  return out;
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(Exif, RoundTripsOrientationDimensionsAndTheAppleMakerNote) {
  ExifWrite w;
  w.orientation = 6;
  w.pixelWidth = 4032;
  w.pixelHeight = 3024;
  w.appleMakerNote = {{kAppleContentIdentifierTag, std::string(kIdentifier)},
                      {1, std::int64_t(-14)},
                      {3, Bytes{1, 2, 3, 4, 5, 6}}};
  ExifFields read = parseExif(buildExif(w));
  EXPECT_EQ(read.orientation, 6);
  EXPECT_EQ(read.pixelXDimension, 4032u);
  EXPECT_EQ(read.pixelYDimension, 3024u);
  ASSERT_TRUE(read.appleMakerNote);
  EXPECT_EQ(makerNoteString(*read.appleMakerNote, kAppleContentIdentifierTag), kIdentifier);
  EXPECT_EQ(std::get<std::int64_t>(read.appleMakerNote->at(1)), -14);
  EXPECT_EQ(std::get<Bytes>(read.appleMakerNote->at(3)), (Bytes{1, 2, 3, 4, 5, 6}));
  // A number under 17 is not the identifier's text.
  EXPECT_EQ(makerNoteString({{kAppleContentIdentifierTag, std::int64_t(17)}}, kAppleContentIdentifierTag), std::nullopt);
}

TEST(Exif, ReadsLittleEndianMakerNotes) {
  // "Apple iOS\0", version 1, "II", one entry: tag 17, ASCII, count 3, value "AB\0" inline.
  Bytes note = {'A', 'p', 'p', 'l', 'e', ' ', 'i', 'O', 'S', 0, 0, 1, 'I', 'I',
                1, 0, 17, 0, 2, 0, 3, 0, 0, 0, 'A', 'B', 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(makerNoteString(parseAppleMakerNote(note), 17), "AB");
}

TEST(Exif, HostileBlocksFailOrYieldLessNeverMore) {
  Bytes good = buildExif({1, 10, 10, {{17, std::string("X")}}});
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    bool fails;  // else it parses
  };
  std::vector<Case> cases = {
      {"truncated header", [](Bytes& b) { b.resize(6); }, true},
      {"no byte order", [](Bytes& b) { b[0] = 'X'; }, true},
      {"not TIFF", [](Bytes& b) { b[3] = 43; }, true},
      {"IFD0 past the end", [](Bytes& b) { b[4] = 0x7f; }, true},
      {"entry count larger than the block", [](Bytes& b) { b[8] = 0xff, b[9] = 0xff; }, true},
      {"truncated inside the Exif IFD", [](Bytes& b) { b.resize(b.size() - 40); }, true},
      {"Exif IFD pointing back at IFD0", [](Bytes& b) {
         // IFD0's last entry is the Exif IFD pointer; aim it at IFD0 itself.
         std::size_t entries = std::size_t(b[8] << 8 | b[9]);
         std::size_t value = 10 + (entries - 1) * 12 + 8;
         b[value] = 0, b[value + 1] = 0, b[value + 2] = 0, b[value + 3] = 8;
       }, false},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.damage(b);
    if (c.fails) {
      EXPECT_THROW(parseExif(b), ExifError) << c.name;
    } else {
      ExifFields f;
      ASSERT_NO_THROW(f = parseExif(b)) << c.name;
      EXPECT_FALSE(f.appleMakerNote) << c.name;
    }
  }
  // A maker note that lies about its value offset is dropped; the rest of the EXIF stays.
  Bytes note = buildAppleMakerNote({{17, std::string(kIdentifier)}});
  note[14 + 2 + 8] = 0x7f;  // the string's offset
  EXPECT_THROW(parseAppleMakerNote(note), ExifError);
}

TEST(Jpeg, WrittenFileCarriesTheMakerNoteAndPassesExiftoolValidation) {
  TempDir dir;
  fs::path path = dir / "cover.jpg";
  JpegOptions options;
  options.quality = 95;
  options.appleMakerNote = {{kAppleContentIdentifierTag, std::string(kIdentifier)}};
  Bytes icc = srgbProfile();
  options.iccProfile = icc;
  writeJpeg(path, gradient(96, 64), options);

  auto props = readProperties(path);
  EXPECT_EQ(props.format, ImageFormat::jpeg);
  EXPECT_EQ(props.pixelWidth, 96);
  EXPECT_EQ(props.pixelHeight, 64);
  EXPECT_EQ(props.orientation, 1);
  ASSERT_TRUE(props.appleMakerNote);
  EXPECT_EQ(props.appleMakerNote->size(), 1u);
  EXPECT_EQ(makerNoteString(*props.appleMakerNote, 17), kIdentifier);
  EXPECT_EQ(props.iccProfile, icc);

  Bitmap back = decode(path, PixelFormat::bgra);
  EXPECT_EQ(back.width, 96);
  EXPECT_EQ(back.height, 64);
  const std::uint8_t* centre = back.pixels.data() + 32 * back.stride() + 48 * 4;
  EXPECT_NEAR(centre[0], 127, 6);
  EXPECT_NEAR(centre[1], 127, 6);
  EXPECT_NEAR(centre[2], 128, 6);

  // exiftool 12.57 calls tag 0x0011 of the Apple maker note MediaGroupUUID.
  auto exif = tool("exiftool", {"-G1", "-s", "-Apple:MediaGroupUUID", "-Orientation", "-ExifImageWidth",
                                "-validate", "-warning", "-error", "-a", path.string()});
  EXPECT_TRUE(exif.ok) << exif.err;
  EXPECT_NE(exif.out.find("[Apple]         MediaGroupUUID                  : " + std::string(kIdentifier)),
            std::string::npos)
      << exif.out;
  EXPECT_NE(exif.out.find("Validate                        : OK"), std::string::npos) << exif.out;
  EXPECT_EQ(exif.out.find("Warning"), std::string::npos) << exif.out;
  EXPECT_EQ(exif.out.find("Error"), std::string::npos) << exif.out;
}

// Pictures go only into regular files: a FIFO without a reader, a device or a folder (also
// behind a link) is refused at once rather than waited on or written into.
TEST(ImageFile, WritersRefuseWhatIsNotARegularFileAndReplaceOneThatIs) {
#if defined(__SANITIZE_ADDRESS__)
  // The HEVC encoder keeps one allocation for the life of the process; it is not ours.
  __lsan::ScopedDisabler encoderAllocations;
#endif
  TempDir dir;
  const fs::path fifo = dir / "fifo.jpg", folder = dir / "folder.jpg", link = dir / "link.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  fs::create_symlink(fifo, link);
  const std::vector<std::uint16_t> rgb(16 * 8 * 3, 30000);
  for (const fs::path& target : {fifo, link, folder, fs::path("/dev/null")}) {
    SCOPED_TRACE(target.string());
    EXPECT_THROW(writeJpeg(target, gradient(16, 8), JpegOptions{}), ImageError);
    EXPECT_THROW(writeHeif10(target, 16, 8, rgb, Heif10Options{}), ImageError);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_empty(folder));

  // A longer file of an earlier run is replaced whole.
  const fs::path earlier = dir / "earlier.jpg";
  std::ofstream(earlier) << std::string(1 << 20, 'x');
  writeJpeg(earlier, gradient(16, 8), JpegOptions{});
  EXPECT_EQ(readProperties(earlier).pixelWidth, 16);
  EXPECT_LT(fs::file_size(earlier), 1u << 20);
  writeHeif10(earlier, 16, 8, rgb, Heif10Options{});
  EXPECT_EQ(readProperties(earlier).format, ImageFormat::heif);
}

TEST(Jpeg, LargeIccProfilesSpanSeveralSegments) {
  Bytes icc(150000);
  for (std::size_t i = 0; i < icc.size(); ++i) {
    icc[i] = std::uint8_t(i * 7);
  }
  JpegOptions options;
  options.iccProfile = icc;
  Bytes jpeg = encodeJpeg(gradient(8, 8), options);
  EXPECT_EQ(readJpegMetadata(jpeg).iccProfile, icc);
}

TEST(Jpeg, OrientationTurnsThePicture) {
  TempDir dir;
  Bitmap b = gradient(40, 20);
  // Mark the stored top-left corner white.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      std::memset(b.pixels.data() + std::size_t(y) * b.stride() + std::size_t(x) * 4, 255, 4);
    }
  }
  JpegOptions options;
  options.orientation = 6;  // stored picture is shown turned a quarter clockwise
  writeJpeg(dir / "turned.jpg", b, options);
  EXPECT_EQ(readProperties(dir / "turned.jpg").orientation, 6);
  Bitmap upright = decodeUpright(dir / "turned.jpg", PixelFormat::rgb);
  ASSERT_EQ(upright.width, 20);
  ASSERT_EQ(upright.height, 40);
  // The white corner is now at the top right.
  EXPECT_GT(upright.pixels[2 * upright.stride() + 17 * 3], 230);
  EXPECT_LT(upright.pixels[2 * upright.stride() + 2 * 3 + 2], 100);
}

TEST(Heif, ReadsPropertiesMakerNoteAndPixels) {
  TempDir dir;
  writeHeic(dir / "photo.heic", 64, 48, buildExif({1, 64, 48, {{kAppleContentIdentifierTag, std::string(kIdentifier)}}}));
  auto exif = tool("exiftool", {"-s", "-MediaGroupUUID", (dir / "photo.heic").string()});
  EXPECT_NE(exif.out.find(kIdentifier), std::string::npos) << exif.out;
  auto props = readProperties(dir / "photo.heic");
  EXPECT_EQ(props.format, ImageFormat::heif);
  EXPECT_EQ(props.pixelWidth, 64);
  EXPECT_EQ(props.pixelHeight, 48);
  ASSERT_TRUE(props.appleMakerNote);
  EXPECT_EQ(makerNoteString(*props.appleMakerNote, 17), kIdentifier);
  Bitmap pixels = decode(dir / "photo.heic", PixelFormat::bgra);
  EXPECT_EQ(pixels.width, 64);
  EXPECT_EQ(pixels.height, 48);
}

TEST(Png, CoverPicturesDecodeWithTransparencyOverBlack) {
  TempDir dir;
  ASSERT_TRUE(tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=0x3366CC:s=40x30", "-frames:v", "1",
                              (dir / "blue.png").string()})
                  .ok);
  ASSERT_TRUE(tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=0xFF0000@0.0:s=8x6,format=rgba",
                              "-frames:v", "1", (dir / "clear.png").string()})
                  .ok);
  Bitmap blue = decodeUpright(dir / "blue.png", PixelFormat::bgra);
  ASSERT_EQ(blue.width, 40);
  ASSERT_EQ(blue.height, 30);
  const std::uint8_t* p = blue.pixels.data() + 29 * blue.stride() + 39 * 4;
  // ffmpeg's colour source passes through YUV, so the colour is near, not exact.
  EXPECT_NEAR(p[0], 0xCC, 4);
  EXPECT_NEAR(p[1], 0x66, 4);
  EXPECT_NEAR(p[2], 0x33, 4);
  EXPECT_EQ(p[3], 255);
  Bitmap clear = decode(dir / "clear.png", PixelFormat::rgb);
  EXPECT_EQ(clear.pixels, std::vector<std::uint8_t>(8 * 6 * 3, 0));

  // As BGRA the transparency stays, the colour premultiplied by it (PNG and TIFF alike), so a
  // compositor can lay the picture over what lies beneath.
  for (const std::string name : {"half.png", "half.tiff"}) {
    ASSERT_TRUE(tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=0xFF0000@0.5:s=8x6,format=rgba",
                                "-frames:v", "1", (dir / name).string()})
                    .ok);
    const Bitmap half = decode(dir / name, PixelFormat::bgra);
    const std::uint8_t* q = half.pixels.data() + 3 * half.stride() + 4 * 4;
    EXPECT_NEAR(q[3], 128, 2) << name;
    EXPECT_NEAR(q[2], q[3], 2) << name;  // red at full strength, times its alpha
    EXPECT_EQ(q[1], 0) << name;
    EXPECT_EQ(q[0], 0) << name;
  }

  // A truncated file and one that claims a huge picture fail cleanly.
  const Bytes bytes = readBytes(dir / "blue.png");
  writeBytes(dir / "cut.png", Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() / 2)));
  EXPECT_THROW(decode(dir / "cut.png", PixelFormat::bgra), ImageError);
  Bytes huge = bytes;
  huge[16] = 0x7F, huge[17] = huge[18] = huge[19] = 0xFF;  // IHDR width 2^31 - 1
  writeBytes(dir / "huge.png", huge);
  EXPECT_THROW(decode(dir / "huge.png", PixelFormat::bgra), ImageError);
}

TEST(Limits, OversizedOrForeignFilesFailBeforeDecoding) {
  TempDir dir;
  Bytes jpeg = encodeJpeg(gradient(16, 16), {});
  // Claim 60000 x 60000 in the frame header.
  auto meta = readJpegMetadata(jpeg);
  ASSERT_EQ(meta.width, 16);
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 0xEA, jpeg[i + 6] = 0x60, jpeg[i + 7] = 0xEA, jpeg[i + 8] = 0x60;
      break;
    }
  }
  writeBytes(dir / "huge.jpg", jpeg);
  EXPECT_THROW(readProperties(dir / "huge.jpg"), ImageError);
  EXPECT_THROW(decode(dir / "huge.jpg", PixelFormat::rgb), ImageError);
  av::testing::writeText(dir / "text.jpg", "plain text");
  EXPECT_THROW(readProperties(dir / "text.jpg"), ImageError);
  EXPECT_THROW(readProperties(dir / "missing.jpg"), ImageError);
  Limits small;
  small.maxPixels = 100;
  EXPECT_THROW(decode(dir / "text.jpg", PixelFormat::rgb, small), ImageError);
}

namespace colourtest {

Bytes saveProfile(cmsHPROFILE p) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(p, bytes.data(), &size);
  return bytes;
}

// Display P3 as phones tag their photos: P3 primaries, D65, the sRGB curve.
cmsHPROFILE displayP3() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return p;
}

std::array<double, 3> patchMean(const Bitmap& b, int index, int side) {
  std::array<double, 3> sum{};
  for (int y = side / 4; y < side * 3 / 4; ++y) {
    for (int x = index * side + side / 4; x < index * side + side * 3 / 4; ++x) {
      const std::uint8_t* p = b.pixels.data() + std::size_t(y) * b.stride() + std::size_t(x) * 3;
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
    }
  }
  for (double& v : sum) v /= (side / 2) * (side / 2);
  return sum;
}

}  // namespace colourtest

TEST(Colour, DisplayP3PhotosComeIntoSrgbWithTheirColours) {
  using namespace colourtest;
  TempDir dir;
  // sRGB colours, written as Display P3 numbers the way a phone stores them.
  const std::vector<std::array<std::uint8_t, 3>> originals = {
      {220, 40, 30}, {40, 180, 60}, {30, 60, 200}, {128, 128, 128}, {230, 180, 150}, {250, 250, 250}, {200, 30, 180}};
  constexpr int side = 16;
  const int n = int(originals.size()) + 1;
  Bitmap p3 = Bitmap::make(side * n, side, PixelFormat::rgb);
  cmsHPROFILE srgb = cmsCreate_sRGBProfile(), wide = displayP3();
  cmsHTRANSFORM toP3 = cmsCreateTransform(srgb, TYPE_RGB_8, wide, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
  for (int i = 0; i < n; ++i) {
    std::uint8_t value[3] = {255, 0, 0};  // the last patch: P3's own red, beyond sRGB
    if (i < n - 1) cmsDoTransform(toP3, originals[std::size_t(i)].data(), value, 1);
    for (int y = 0; y < side; ++y)
      for (int x = i * side; x < (i + 1) * side; ++x) std::memcpy(p3.pixels.data() + y * p3.stride() + x * 3, value, 3);
  }
  cmsDeleteTransform(toP3);
  JpegOptions tagged;
  tagged.iccProfile = saveProfile(wide);
  writeJpeg(dir / "p3.jpg", p3, tagged);
  writeJpeg(dir / "untagged.jpg", p3, {});
  JpegOptions srgbTagged;
  srgbTagged.iccProfile = saveProfile(srgb);
  writeJpeg(dir / "srgb.jpg", p3, srgbTagged);
  cmsCloseProfile(srgb);
  cmsCloseProfile(wide);

  const Bitmap managed = decodeUpright(dir / "p3.jpg", PixelFormat::rgb);
  const Bitmap dropped = decodeUpright(dir / "untagged.jpg", PixelFormat::rgb);
  for (int i = 0; i < n - 1; ++i) {
    const auto& o = originals[std::size_t(i)];
    const std::array<double, 3> original{double(o[0]), double(o[1]), double(o[2])};
    const double de = colour::deltaE2000(original, patchMean(managed, i, side), 0);
    EXPECT_LT(de, 1.5) << "patch " << i;
    // Read without its profile the same photo is visibly off: saturated red and green duller.
    if (i < 2) {
      EXPECT_GT(colour::deltaE2000(original, patchMean(dropped, i, side), 0), 3) << "patch " << i;
    }
  }
  // P3 red comes out as red as sRGB can show it, its hue kept by a touch of green and blue.
  const auto red = patchMean(managed, n - 1, side);
  EXPECT_GT(red[0], 245);
  EXPECT_LT(red[1], 70);
  EXPECT_LT(red[2], 70);
  // An sRGB profile changes nothing.
  EXPECT_EQ(decodeUpright(dir / "srgb.jpg", PixelFormat::rgb).pixels, dropped.pixels);

  // Into Display P3 (the wallpaper's space) the photo keeps its own numbers, P3 red included;
  // an untagged (sRGB) photo's red is re-expressed in P3 and so is no longer pure.
  const Bitmap kept = decodeUpright(dir / "p3.jpg", PixelFormat::rgb, {}, OutputGamut::displayP3);
  const auto wideRed = patchMean(kept, n - 1, side);
  EXPECT_GT(wideRed[0], 250);
  EXPECT_LT(wideRed[1], 5);
  EXPECT_LT(wideRed[2], 5);
  for (int i = 0; i < n - 1; ++i) {
    const auto stored = patchMean(dropped, i, side), decoded = patchMean(kept, i, side);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(decoded[std::size_t(c)], stored[std::size_t(c)], 2.5) << "patch " << i;
  }
  Bitmap pureRed = Bitmap::make(4, 4, PixelFormat::rgb);
  for (std::size_t i = 0; i < pureRed.pixels.size(); i += 3) pureRed.pixels[i] = 255;
  writeJpeg(dir / "red.jpg", pureRed, {});
  const auto asP3 = patchMean(decodeUpright(dir / "red.jpg", PixelFormat::rgb, {}, OutputGamut::displayP3), 0, 4);
  EXPECT_NEAR(asP3[0], 234, 4);
  EXPECT_NEAR(asP3[1], 51, 6);
  EXPECT_NEAR(asP3[2], 35, 6);
}

TEST(Bitmap, FitWithinAveragesDownToTheLimitAndLeavesSmallerPicturesAlone) {
  Bitmap wide = Bitmap::make(400, 100, PixelFormat::rgb);
  // Left half black, right half white: the halves stay apart after shrinking.
  for (int y = 0; y < 100; ++y)
    for (int x = 200; x < 400; ++x)
      for (int c = 0; c < 3; ++c) wide.pixels[std::size_t(y) * wide.stride() + std::size_t(x) * 3 + std::size_t(c)] = 255;
  Bitmap small = fitWithin(wide, 100);
  EXPECT_EQ(small.width, 100);
  EXPECT_EQ(small.height, 25);
  EXPECT_EQ(small.pixels[0], 0);
  EXPECT_EQ(small.pixels[small.stride() - 1], 255);
  Bitmap odd = fitWithin(Bitmap::make(7, 3001, PixelFormat::bgra), 1000);
  EXPECT_EQ(odd.height, 1000);
  EXPECT_EQ(odd.width, 2);
  EXPECT_EQ(fitWithin(wide, 400).pixels, wide.pixels);
  EXPECT_THROW(fitWithin(wide, 0), ImageError);
}

namespace thumbnails {

using Rgb = std::array<std::uint8_t, 3>;
constexpr Rgb kPictureColour{200, 40, 40};
constexpr Rgb kThumbnailColour{40, 40, 200};
constexpr std::uint8_t kGradedPictureBlue = 40;
constexpr std::uint8_t kGradedThumbnailBlue = 200;

// A picture of one colour with a white mark over its stored top-left quarter, so a test can
// tell which way it came out.
Bitmap marked(int width, int height, Rgb colour) {
  Bitmap b = Bitmap::make(width, height, PixelFormat::rgb);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = b.pixels.data() + std::size_t(y) * b.stride() + std::size_t(x) * 3;
      const bool mark = x < width / 4 && y < height / 4;
      for (int c = 0; c < 3; ++c) p[c] = mark ? 255 : colour[std::size_t(c)];
    }
  }
  return b;
}

// A picture graded across in red and down in green, with blue all over: a picture turned or
// mirrored differs from it in red or green nearly everywhere.
Bitmap graded(int width, int height, std::uint8_t blue) {
  Bitmap b = Bitmap::make(width, height, PixelFormat::rgb);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = b.pixels.data() + std::size_t(y) * b.stride() + std::size_t(x) * 3;
      p[0] = std::uint8_t(16 + x * 224 / width);
      p[1] = std::uint8_t(16 + y * 224 / height);
      p[2] = blue;
    }
  }
  return b;
}

// A HEIC as phones store one: its picture, turned by its rotation and mirroring (stated on
// the item, as the EXIF orientation `orientation` does; and the same EXIF orientation unless
// `exif` says another, 0 for no EXIF), and a thumbnail of another colour that fits in
// `thumbnailBox` (none when 0), stored as the sensor saw it unless `thumbnailTurned` states
// the turn on it too. `graded` pictures are graded() ones, the thumbnail with another blue.
struct Heic {
  int width = 640, height = 480;
  int thumbnailBox = 0;
  int orientation = 1;
  bool thumbnailTurned = false;
  int exif = -1;
  bool graded = false;
};

void writePhoneHeic(const fs::path& path, const Heic& made) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler encoderAllocations;  // the HEVC encoder's own, for the life of the process
#endif
  std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
  heif_encoder* rawEncoder = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder).code, heif_error_Ok);
  std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder(rawEncoder, heif_encoder_release);
  const auto image = [](const Bitmap& b) {
    heif_image* raw = nullptr;
    heif_image_create(b.width, b.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw);
    heif_image_add_plane(raw, heif_channel_interleaved, b.width, b.height, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
    for (int y = 0; y < b.height; ++y) {
      std::memcpy(plane + std::size_t(y) * std::size_t(stride), b.pixels.data() + std::size_t(y) * b.stride(), b.stride());
    }
    return std::unique_ptr<heif_image, void (*)(const heif_image*)>(raw, heif_image_release);
  };
  std::unique_ptr<heif_encoding_options, void (*)(heif_encoding_options*)> turned(heif_encoding_options_alloc(),
                                                                                  heif_encoding_options_free);
  turned->image_orientation = heif_orientation(made.orientation);
  const auto picture = image(made.graded ? graded(made.width, made.height, kGradedPictureBlue)
                                         : marked(made.width, made.height, kPictureColour));
  heif_image_handle* rawHandle = nullptr;
  ASSERT_EQ(heif_context_encode_image(ctx.get(), picture.get(), encoder.get(), turned.get(), &rawHandle).code,
            heif_error_Ok);
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle(rawHandle, heif_image_handle_release);
  if (made.exif != 0) {
    const int exif = made.exif < 0 ? made.orientation : made.exif;
    const Bytes tiff = buildExif({exif, std::uint32_t(made.width), std::uint32_t(made.height), {}});
    ASSERT_EQ(heif_context_add_exif_metadata(ctx.get(), handle.get(), tiff.data(), int(tiff.size())).code,
              heif_error_Ok);
  }
  if (made.thumbnailBox > 0) {
    const auto small = image(made.graded ? graded(made.width, made.height, kGradedThumbnailBlue)
                                         : marked(made.width, made.height, kThumbnailColour));
    heif_image_handle* thumbnail = nullptr;
    ASSERT_EQ(heif_context_encode_thumbnail(ctx.get(), small.get(), handle.get(), encoder.get(),
                                            made.thumbnailTurned ? turned.get() : nullptr, made.thumbnailBox, &thumbnail)
                  .code,
              heif_error_Ok);
    ASSERT_NE(thumbnail, nullptr);
    heif_image_handle_release(thumbnail);
  }
  ASSERT_EQ(heif_context_write_to_file(ctx.get(), path.c_str()).code, heif_error_Ok);
}

// Which of the two pictures a bitmap shows (by the colour at its middle), and which corner
// holds the mark: 0 top left, 1 top right, 2 bottom right, 3 bottom left (-1: none or several).
struct Look {
  Rgb middle{};
  int mark = -1;
};

Look look(const Bitmap& b) {
  const auto at = [&](double fx, double fy) {
    const int x = std::min(b.width - 1, int(fx * b.width)), y = std::min(b.height - 1, int(fy * b.height));
    const std::uint8_t* p = b.pixels.data() + std::size_t(y) * b.stride() + std::size_t(x) * std::size_t(b.bytesPerPixel());
    return Rgb{p[0], p[1], p[2]};
  };
  Look l;
  l.middle = at(0.55, 0.55);
  const std::pair<double, double> corners[] = {{0.05, 0.05}, {0.95, 0.05}, {0.95, 0.95}, {0.05, 0.95}};
  int white = 0;
  for (int i = 0; i < 4; ++i) {
    const Rgb c = at(corners[i].first, corners[i].second);
    if (c[0] > 220 && c[1] > 220 && c[2] > 220) l.mark = i, ++white;
  }
  if (white != 1) l.mark = -1;
  return l;
}

bool sameColour(const Rgb& a, const Rgb& b) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(int(a[std::size_t(c)]) - int(b[std::size_t(c)])) > 24) return false;
  }
  return true;
}

}  // namespace thumbnails

// A photo shown small is read with as little work as its file allows, and comes out as the
// photo itself would: upright, fitted within the side asked for, never enlarged.
TEST(Thumbnails, ReadTheStoredThumbnailOrAReducedDecodeUprightAndFitted) {
  using namespace thumbnails;
  TempDir dir;
  Bitmap turnedJpeg = marked(1600, 1200, kPictureColour);
  JpegOptions six;
  six.orientation = 6;
  writeJpeg(dir / "turned.jpg", turnedJpeg, six);
  writeJpeg(dir / "small.jpg", marked(40, 30, kPictureColour), {});
  writeJpeg(dir / "upside-down.jpg", marked(1600, 1200, kPictureColour), [] {
    JpegOptions o;
    o.orientation = 3;
    return o;
  }());
  ASSERT_TRUE(tool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "color=c=0xC82828:s=300x200", "-frames:v", "1",
                              (dir / "plain.png").string()})
                  .ok);
  struct Case {
    std::string name;
    std::optional<Heic> heic;  // else the file of that name made above
    int maxSide;
    int width, height;
    Rgb colour;
    int mark;  // the corner of the stored top left, turned; -1 where none is drawn
  };
  const Case cases[] = {
      {"no-thumbnail.heic", Heic{}, 150, 150, 113, kPictureColour, 0},
      {"thumbnail.heic", Heic{640, 480, 320}, 150, 150, 113, kThumbnailColour, 0},
      {"thumbnail-just-reaches.heic", Heic{640, 480, 150}, 150, 150, 112, kThumbnailColour, 0},  // stored 150 × 112
      {"thumbnail-one-short.heic", Heic{640, 480, 149}, 150, 150, 113, kPictureColour, 0},
      {"larger-than-both.heic", Heic{640, 480, 320}, 1000, 640, 480, kPictureColour, 0},
      {"phone-portrait.heic", Heic{640, 480, 320, 6}, 150, 113, 150, kThumbnailColour, 1},
      {"thumbnail-states-its-turn.heic", Heic{640, 480, 320, 6, true}, 150, 113, 150, kThumbnailColour, 1},
      {"phone-upside-down.heic", Heic{640, 480, 320, 3}, 150, 150, 113, kThumbnailColour, 2},
      {"portrait-without-thumbnail.heic", Heic{640, 480, 0, 6}, 150, 113, 150, kPictureColour, 1},
      {"turned.jpg", std::nullopt, 150, 113, 150, kPictureColour, 1},
      {"upside-down.jpg", std::nullopt, 150, 150, 113, kPictureColour, 2},
      {"turned.jpg", std::nullopt, 1, 1, 1, kPictureColour, -1},
      {"small.jpg", std::nullopt, 150, 40, 30, kPictureColour, 0},
      {"plain.png", std::nullopt, 150, 150, 100, kPictureColour, -1},
  };
  for (const Case& c : cases) {
    if (c.heic) writePhoneHeic(dir / c.name, *c.heic);
    const Bitmap b = decodeThumbnail(dir / c.name, c.maxSide, PixelFormat::rgb);
    EXPECT_EQ(b.width, c.width) << c.name << " " << c.maxSide;
    EXPECT_EQ(b.height, c.height) << c.name << " " << c.maxSide;
    const Look seen = look(b);
    EXPECT_TRUE(sameColour(seen.middle, c.colour)) << c.name << ": " << int(seen.middle[0]) << "," << int(seen.middle[1])
                                             << "," << int(seen.middle[2]);
    if (c.mark >= 0) {
      EXPECT_EQ(seen.mark, c.mark) << c.name;
    }
    // The picture the file holds, shown the same way round.
    if (c.mark >= 0 && c.width > 1) {
      const Bitmap whole = fitWithin(decodeUpright(dir / c.name, PixelFormat::rgb), c.maxSide);
      EXPECT_EQ(look(whole).mark, c.mark) << c.name;
    }
  }
  // BGRA as asked, opaque.
  const Bitmap bgra = decodeThumbnail(dir / "thumbnail.heic", 150, PixelFormat::bgra);
  ASSERT_EQ(bgra.format, PixelFormat::bgra);
  EXPECT_EQ(bgra.pixels[bgra.stride() * 60 + 4 * 75 + 3], 255);
}

// The mean difference of two RGB pictures of one size in the first `channels` channels.
double meanDifference(const Bitmap& a, const Bitmap& b, int channels) {
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i += 3) {
    for (std::size_t c = 0; c < std::size_t(channels); ++c) sum += std::abs(int(a.pixels[i + c]) - int(b.pixels[i + c]));
  }
  return sum / double(a.pixels.size() / 3 * std::size_t(channels));
}

double meanBlue(const Bitmap& b) {
  double sum = 0;
  for (std::size_t i = 2; i < b.pixels.size(); i += 3) sum += b.pixels[i];
  return sum / double(b.pixels.size() / 3);
}

// A stored thumbnail shows as the photo itself does, by the rotations and mirrorings the file
// states on its items in the order it lists them, never by the EXIF orientation: a thumbnail
// stating none takes the primary's, one stating its own is turned by them alone. Each tile
// matches the whole picture made upright and shrunk, in red and green; its blue tells that it
// came from the stored thumbnail.
TEST(Thumbnails, AStoredThumbnailShowsAsThePictureDoesByTheItemsTransformations) {
  using namespace thumbnails;
  TempDir dir;
  struct Case {
    std::string name;
    Heic heic;             // graded; with heifEnc, what the JPEG states
    bool heifEnc = false;  // made by heif-enc from a JPEG with the EXIF orientation heic.exif
  };
  const Case cases[] = {
      // heif-enc keeps a JPEG's EXIF and states no transformation.
      {"heif-enc, EXIF upside down", Heic{640, 480, 320, 1, false, 3}, true},
      {"heif-enc, EXIF mirrored", Heic{640, 480, 320, 1, false, 2}, true},
      {"irot 180, no EXIF", Heic{640, 480, 320, 3, false, 0}},
      {"irot 180, EXIF 1", Heic{640, 480, 320, 3, false, 1}},
      {"irot 180 on the thumbnail too", Heic{640, 480, 320, 3, true}},
      {"imir (axis 1) on the thumbnail too", Heic{640, 480, 320, 2, true}},
      {"imir (axis 0) on the thumbnail too", Heic{640, 480, 320, 4, true}},
      {"irot 270, EXIF 8", Heic{640, 480, 320, 6, false, 8}},
      {"no transformation, EXIF 6", Heic{640, 480, 320, 1, false, 6}},
      // As phones store them: the primary's transformations and an equal EXIF orientation.
      {"phone, irot 270", Heic{640, 480, 320, 6}},
      {"phone, irot 180", Heic{640, 480, 320, 3}},
      {"phone, irot 90", Heic{640, 480, 320, 8}},
      {"primary imir (axis 1)", Heic{640, 480, 320, 2}},
      {"primary imir (axis 0)", Heic{640, 480, 320, 4}},
      {"primary irot 270 then imir (axis 1)", Heic{640, 480, 320, 5}},
      {"primary irot 270 then imir (axis 0)", Heic{640, 480, 320, 7}},
  };
  int n = 0;
  for (Case c : cases) {
    c.heic.graded = true;
    const fs::path path = dir / ("case-" + std::to_string(n++) + ".heic");
    if (c.heifEnc) {
      JpegOptions options;
      options.orientation = c.heic.exif;
      writeJpeg(dir / "photo.jpg", graded(c.heic.width, c.heic.height, kGradedPictureBlue), options);
      const auto made = tool("heif-enc", {"-q", "90", "-t", std::to_string(c.heic.thumbnailBox), "-o", path.string(),
                                          (dir / "photo.jpg").string()});
      ASSERT_TRUE(made.ok) << made.err;
    } else {
      writePhoneHeic(path, c.heic);
    }
    const Bitmap tile = decodeThumbnail(path, 150, PixelFormat::rgb);
    const Bitmap whole = fitWithin(decodeUpright(path, PixelFormat::rgb), 150);
    ASSERT_EQ(std::make_pair(tile.width, tile.height), std::make_pair(whole.width, whole.height)) << c.name;
    EXPECT_LT(meanDifference(tile, whole, 2), 12) << c.name;
    EXPECT_NEAR(meanBlue(tile), c.heifEnc ? kGradedPictureBlue : kGradedThumbnailBlue, 24) << c.name;
  }
}

TEST(Thumbnails, FailAsTheLayerDoes) {
  using namespace thumbnails;
  TempDir dir;
  writePhoneHeic(dir / "photo.heic", Heic{640, 480, 0});
  const Bytes heic = readBytes(dir / "photo.heic");
  writeBytes(dir / "cut.heic", Bytes(heic.begin(), heic.begin() + std::ptrdiff_t(heic.size() / 2)));
  writeBytes(dir / "header-only.heic", Bytes(heic.begin(), heic.begin() + 200));
  Bytes huge = encodeJpeg(gradient(16, 16), {});
  for (std::size_t i = 0; i + 9 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = 0xEA, huge[i + 6] = 0x60, huge[i + 7] = 0xEA, huge[i + 8] = 0x60;  // 60000 × 60000
      break;
    }
  }
  writeBytes(dir / "huge.jpg", huge);
  av::testing::writeText(dir / "text.jpg", "plain text");
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);  // no writer: a reader that waited would hang
  for (const std::string name : {"cut.heic", "header-only.heic", "huge.jpg", "text.jpg", "fifo.jpg", "missing.jpg"}) {
    EXPECT_THROW(decodeThumbnail(dir / name, 150, PixelFormat::rgb), ImageError) << name;
  }
  Limits small;
  small.maxPixels = 640 * 480 - 1;  // the picture counts, not the thumbnail
  writePhoneHeic(dir / "with-thumbnail.heic", Heic{640, 480, 320});
  EXPECT_THROW(decodeThumbnail(dir / "with-thumbnail.heic", 150, PixelFormat::rgb, small), ImageError);
  EXPECT_THROW(decodeThumbnail(dir / "photo.heic", 0, PixelFormat::rgb), ImageError);
}

// A HEIF libheif wrote with each picture in a grid made from one coded picture, changed so
// that one of the grids (the primary's with `reference` "pitm", its thumbnail's with "thmb") is
// an 'iden' and the coded picture it is made from an item of a type that is no picture. Finds
// the boxes by their version 2 'infe' and version 0 'iref' layout, as libheif writes them.
Bytes madeFromNoPicture(Bytes file, const char* reference) {
  const auto be16 = [&](std::size_t at) { return std::uint16_t(file[at] << 8 | file[at + 1]); };
  const auto find = [&](const char* type, auto&& holds) -> std::size_t {
    for (std::size_t at = 0; at + 16 <= file.size(); ++at) {
      if (std::memcmp(file.data() + at, type, 4) == 0 && holds(at)) return at;
    }
    ADD_FAILURE() << "no '" << type << "' box as expected";
    return 0;
  };
  const auto any = [](std::size_t) { return true; };
  const std::uint16_t derived =
      std::string(reference) == "pitm" ? be16(find("pitm", any) + 8) : be16(find("thmb", any) + 4);
  const std::size_t dimg = find("dimg", [&](std::size_t at) { return be16(at + 4) == derived; });
  const std::uint16_t source = be16(dimg + 8);
  const auto typeOf = [&](std::uint16_t item) {
    return find("infe", [&](std::size_t at) { return file[at + 4] == 2 && be16(at + 8) == item; }) + 12;
  };
  std::memcpy(file.data() + typeOf(derived), "iden", 4);
  std::memcpy(file.data() + typeOf(source), "hvcX", 4);
  return file;
}

// A picture made from an item that is no picture (libheif 1.15 ends the process on one) is not
// decoded: as the primary, the picture fails as a broken one does (a stored thumbnail still
// shows); as a thumbnail, it is passed over for the primary.
TEST(Thumbnails, APictureMadeFromAnItemThatIsNoPictureIsNotDecoded) {
  using namespace thumbnails;
  TempDir dir;
  // Pictures this small libheif codes padded, each in a grid that crops it to its size.
  writePhoneHeic(dir / "photo.heic", Heic{64, 48, 32});
  const Bytes heic = readBytes(dir / "photo.heic");
  writeBytes(dir / "primary.heic", madeFromNoPicture(heic, "pitm"));
  writeBytes(dir / "thumbnail.heic", madeFromNoPicture(heic, "thmb"));
  EXPECT_THROW(decodeUpright(dir / "primary.heic", PixelFormat::rgb), ImageError);
  EXPECT_THROW(decodeThumbnail(dir / "primary.heic", 48, PixelFormat::rgb), ImageError);
  EXPECT_TRUE(sameColour(look(decodeThumbnail(dir / "primary.heic", 16, PixelFormat::rgb)).middle, kThumbnailColour));
  EXPECT_TRUE(sameColour(look(decodeThumbnail(dir / "thumbnail.heic", 16, PixelFormat::rgb)).middle, kPictureColour));
}

}  // namespace
// Gain maps are detected, not applied: a JPEG's secondary image marked as Apple's or ISO's
// gain map, and an HEIF's 'tmap' item, make the still HDR; a plain second picture does not.
TEST(GainMaps, DetectedInJpegAndHeifByTheirMarkers) {
  TempDir dir;
  using testing::GainMapMark;
  struct Case {
    std::string name;
    Bytes file;
    bool hdr;
  } cases[] = {
      {"apple.jpg", testing::jpegWithSecondaryImage(GainMapMark::apple), true},
      {"iso.jpg", testing::jpegWithSecondaryImage(GainMapMark::iso), true},
      {"second-picture.jpg", testing::jpegWithSecondaryImage(GainMapMark::none), false},
      {"tmap.heic", testing::heifItemList(), true},
  };
  for (const Case& c : cases) {
    writeBytes(dir / c.name, c.file);
    EXPECT_EQ(isHDRStill(dir / c.name), c.hdr) << c.name;
    if (c.name.ends_with(".jpg")) {
      EXPECT_EQ(jpegHasGainMap(c.file), c.hdr) << c.name;
      // The primary picture still reads and decodes as before.
      EXPECT_EQ(readProperties(dir / c.name).pixelWidth, 32) << c.name;
      EXPECT_EQ(decode(dir / c.name, PixelFormat::rgb).width, 32) << c.name;
    }
  }
  // A standard-range HEIF (BT.709, sRGB curve) has neither a tone-map item nor an HDR transfer.
  Heif10Options sdr;
  sdr.primaries = 1, sdr.transfer = 13, sdr.matrix = 6;
  {
#if defined(__SANITIZE_ADDRESS__)
    // The 10-bit HEVC encoder keeps one allocation for the life of the process; it is not ours.
    __lsan::ScopedDisabler encoderAllocations;
#endif
    writeHeif10(dir / "sdr.heic", 16, 16, std::vector<std::uint16_t>(16 * 16 * 3, 30000), sdr);
  }
  EXPECT_FALSE(isHDRStill(dir / "sdr.heic"));
  // A broken index (an MP entry pointing past the end) is no gain map and no crash.
  Bytes broken = testing::jpegWithSecondaryImage(GainMapMark::iso);
  broken.resize(broken.size() - 200);
  EXPECT_FALSE(jpegHasGainMap(broken));
}

// PNG and TIFF state HDR by code points: a PNG's cICP chunk, the 'cicp' tag of a TIFF's ICC
// profile. Such a still is HDR, reads at full depth in its own transfer, and comes into
// standard range through the tone map; the same pictures without the statement are SDR.
TEST(StatedStills, PngAndTiffSayingHlgOrPqAreHdr) {
  TempDir dir;
  const std::array<std::uint16_t, 3> signal{60000, 30000, 12000};
  const CodePoints hlg{9, 18, 0, true}, pq{9, 16, 0, true}, p3{12, 13, 0, true};
  struct Case {
    std::string name;
    Bytes file;
    std::optional<CodePoints> hdr;
  } cases[] = {
      {"hlg.png", testing::pngWithCodePoints(8, 4, signal, hlg), hlg},
      {"pq.png", testing::pngWithCodePoints(8, 4, signal, pq), pq},
      {"hlg.tiff", testing::tiffWithProfile(8, 4, signal, testing::iccWithCodePoints(hlg)), hlg},
      {"pq.tiff", testing::tiffWithProfile(8, 4, signal, testing::iccWithCodePoints(pq)), pq},
      {"plain.png", testing::pngWithCodePoints(8, 4, signal, std::nullopt), std::nullopt},
      {"p3.png", testing::pngWithCodePoints(8, 4, signal, p3), std::nullopt},
      {"plain.tiff", testing::tiffWithProfile(8, 4, signal, {}), std::nullopt},
      // A profile's code points speak only for HLG and PQ; a standard-range one is its curves' business.
      {"p3-profile.tiff", testing::tiffWithProfile(8, 4, signal, testing::iccWithCodePoints(p3)), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(dir / c.name, c.file);
    EXPECT_EQ(isHDRStill(dir / c.name), c.hdr.has_value());
    const auto still = decodeHdrStill(dir / c.name);
    ASSERT_EQ(still.has_value(), c.hdr.has_value());
    const Bitmap sdr = decode(dir / c.name, PixelFormat::bgra);
    ASSERT_EQ(sdr.width, 8);
    const std::uint8_t* shown = sdr.pixels.data() + sdr.stride() + 4 * 4;
    if (!c.hdr) {
      if (c.name != "p3.png" && c.name != "p3-profile.tiff") {
        EXPECT_NEAR(shown[2], 60000 / 257, 1);  // untagged: as stored, at 8 bits
      }
      continue;
    }
    EXPECT_EQ(still->width, 8);
    EXPECT_EQ(still->height, 4);
    EXPECT_EQ(still->primaries, 9);
    EXPECT_EQ(still->transfer, c.hdr->transfer);
    const std::uint16_t* p = still->rgba.data() + (std::size_t(1) * 8 + 4) * 4;
    EXPECT_EQ((std::array<std::uint16_t, 4>{p[0], p[1], p[2], p[3]}),
              (std::array<std::uint16_t, 4>{signal[0], signal[1], signal[2], 65535}));
    // Standard range: the documented tone map of the stated source, not the signal as it stands.
    const auto transform = colour::Transform::make(colour::Description::fromCodePoints(9, c.hdr->transfer, 0, true),
                                                   colour::Output::still);
    ASSERT_TRUE(transform);
    const colour::Rgb expected = transform->map({signal[0] / 65535.0, signal[1] / 65535.0, signal[2] / 65535.0});
    EXPECT_NEAR(shown[2], expected[0] * 255, 3);
    EXPECT_NEAR(shown[1], expected[1] * 255, 3);
    EXPECT_NEAR(shown[0], expected[2] * 255, 3);
    EXPECT_GT(std::abs(shown[1] - 30000 / 257), 10);
  }
  // The PNG's statement decides its colour: a Display P3 one converts like a P3 photo.
  const Bitmap p3png = decode(dir / "p3.png", PixelFormat::rgb);
  const auto wide =
      colour::Transform::make(colour::Description::fromCodePoints(12, 13, 0, true), colour::Output::still);
  ASSERT_TRUE(wide);
  const colour::Rgb expected = wide->map({signal[0] / 65535.0, signal[1] / 65535.0, signal[2] / 65535.0});
  EXPECT_NEAR(p3png.pixels[1], expected[1] * 255, 3);
  EXPECT_GT(std::abs(p3png.pixels[1] - 30000 / 257), 5);
}

}  // namespace tessel::image
