// Still images: reading JPEG, HEIF, PNG and TIFF properties (pixel size as stored,
// orientation, ICC profile, the Apple maker note where the format carries them), decoding
// them to 8-bit pixels, and writing JPEG with our
// own EXIF block, the Apple maker note and an ICC profile.
//
// JPEG pixels go through TurboJPEG, HEIF through libheif, PNG through libpng, TIFF through
// libtiff; the EXIF and maker-note code is
// ours (exif.h). Sizes are checked against Limits from the file's headers before anything
// is decoded, so a small file that claims a huge picture fails without allocating it.
// Every failure is an ImageError (a file that cannot be opened, is not JPEG/HEIF, is
// malformed or too large). Functions are safe from any thread; each call owns its library
// objects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/image/exif.h"

namespace tessel::image {

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Limits {
  int maxSide = 16384;
  std::int64_t maxPixels = std::int64_t{8192} * 8192;
  std::uintmax_t maxFileBytes = std::uintmax_t{512} << 20;
};

enum class ImageFormat { jpeg, heif, png, tiff };

struct ImageProperties {
  ImageFormat format = ImageFormat::jpeg;
  int pixelWidth = 0;   // as stored, orientation not applied
  int pixelHeight = 0;
  int orientation = 1;  // EXIF orientation 1...8 (1 when the file states none)
  std::optional<AppleMakerNote> appleMakerNote;
  Bytes iccProfile;     // empty when there is none
};

// Reads the properties without decoding pixels. The format is told by content, not name.
ImageProperties readProperties(const std::filesystem::path& path, const Limits& limits = {});

// ITU-T H.273 colour code points (the numbers a HEIF's nclx box carries).
struct CodePoints {
  int primaries = 2;
  int transfer = 2;
  int matrix = 2;
  bool fullRange = true;
};
// Where a PNG's or TIFF's own code points decide its colour: a PNG's cICP chunk (it outranks
// the other colour chunks), or the 'cicp' tag of the ICC profile a PNG or TIFF embeds when it
// states HLG or PQ, which no ICC curve carries. Nothing for any other file (the ICC profile,
// or sRGB, decides). `file` is the whole file; a TIFF whose header does not read throws.
std::optional<CodePoints> statedCodePoints(const Bytes& file, const Limits& limits = {});

// A PNG or TIFF picture at full depth, turned upright: 16-bit R, G, B, A per pixel as coded
// (no curve applied), colour premultiplied by alpha, rows without padding. ImageError for
// other formats and broken files.
struct DeepBitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> rgba;
};
DeepBitmap decodeDeepUpright(const Bytes& file, const Limits& limits = {});

enum class PixelFormat { bgra, rgb };

struct Bitmap {
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::bgra;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, no padding

  int bytesPerPixel() const { return format == PixelFormat::bgra ? 4 : 3; }
  std::size_t stride() const { return std::size_t(width) * std::size_t(bytesPerPixel()); }
  static Bitmap make(int width, int height, PixelFormat format);
};

// Decodes the primary image. JPEG, PNG (eXIf) and TIFF pixels come as stored (apply `orient`
// for upright); HEIF pixels come with the file's rotation and mirroring applied, as libheif
// presents them. BGRA pixels carry transparency as PNG, TIFF and HEIF state it, the colour
// premultiplied by alpha (laid over black); RGB pixels are that colour, over black.
// Pixels come in standard-range sRGB: a picture with another ICC profile (Display P3 from
// phones) or colour code points (HEIF's nclx; PNG's and TIFF's as statedCodePoints tells:
// HLG, PQ, BT.2020, P3) is converted by the colour module, the code-point ones read at full
// depth first; sRGB and untagged pictures come exactly as stored.
Bitmap decode(const std::filesystem::path& path, PixelFormat format, const Limits& limits = {});
// The primaries of decoded pixels: sRGB (the standard road), or Display P3 with the sRGB
// curve, where wide-gamut pictures keep the colours sRGB cannot hold.
enum class OutputGamut { srgb, displayP3 };
// Decodes and turns the picture upright (the orientation of JPEG, PNG and TIFF applied).
Bitmap decodeUpright(const std::filesystem::path& path, PixelFormat format, const Limits& limits = {},
                     OutputGamut gamut = OutputGamut::srgb);
// The same for a picture held in memory (an icon carried in settings).
Bitmap decodeUprightData(const Bytes& bytes, PixelFormat format, const Limits& limits = {},
                         OutputGamut gamut = OutputGamut::srgb);
// The bitmap turned as the EXIF orientation says (1 leaves it as it is).
Bitmap orient(const Bitmap& bitmap, int orientation);
// The same on raw pixels of any size (video frames at 4 or 8 bytes a pixel): `width` × `height`
// pixels in rows of `srcStride` bytes, turned into `dst`, whose rows of `dstStride` bytes hold
// height × width pixels where the orientation swaps the sides (5...8). 1 (or any value out of
// 1...8) copies the picture as it is.
void orientPixels(const std::uint8_t* src, std::size_t srcStride, int width, int height, int bytesPerPixel,
                  int orientation, std::uint8_t* dst, std::size_t dstStride);
// The bitmap shrunk (each output pixel the average of the source area it covers) so that
// neither side exceeds maxSide; a bitmap that already fits is returned as it is.
Bitmap fitWithin(const Bitmap& bitmap, int maxSide);
// A photo shown small (a tile in a list of many): upright and in sRGB as decodeUpright gives
// it, shrunk to fit within maxSide × maxSide (never enlarged), read with as little work as the
// file allows. A HEIF gives the smallest thumbnail stored with its picture that reaches
// maxSide (phones store one), turned as the picture is, else its picture; a JPEG is decoded
// at the smallest TurboJPEG scale that reaches maxSide; other formats are decoded whole. The
// file is read as decode reads it, and the Limits apply to the picture it holds. ImageError
// as elsewhere, and for a maxSide below 1.
Bitmap decodeThumbnail(const std::filesystem::path& path, int maxSide, PixelFormat format, const Limits& limits = {});

struct JpegOptions {
  int quality = 95;                 // 1...100
  int orientation = 1;
  AppleMakerNote appleMakerNote;    // written when not empty
  Bytes iccProfile;                 // written when not empty (the EXIF colour space then "uncalibrated")
};

// Encodes a BGRA or RGB bitmap as a JPEG file image: SOI, our EXIF APP1, ICC APP2 segments,
// then TurboJPEG's frame (its JFIF marker left out, as EXIF takes its place).
Bytes encodeJpeg(const Bitmap& bitmap, const JpegOptions& options);
// Writes encodeJpeg's bytes to `path`, replacing a file there.
void writeJpeg(const std::filesystem::path& path, const Bitmap& bitmap, const JpegOptions& options);
// Writes `bytes` to `path`, creating or replacing a regular file. Anything else there (a FIFO,
// a device, a folder, through links too) is refused with ImageError without waiting on it.
void writeImageFile(const std::filesystem::path& path, ByteView bytes);

// Splits a JPEG's metadata out of its bytes (no pixels decoded): frame size, EXIF, ICC.
struct JpegMetadata {
  int width = 0, height = 0;
  std::optional<ExifFields> exif;
  Bytes iccProfile;
};
JpegMetadata readJpegMetadata(ByteView jpeg);

// Whether a JPEG carries an HDR gain map as a secondary image of its Multi-Picture Format
// index: Apple's auxiliary HDR gain map, or an ISO 21496-1 (or "hdrgm" XMP) gain map. Read
// from the markers only; the gain map is not applied. False for anything unreadable.
bool jpegHasGainMap(ByteView jpeg);

}  // namespace tessel::image
