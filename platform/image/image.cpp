/*
 * Recognises JPEG, HEIF, PNG and TIFF data by its leading bytes, then reads its properties,
 * decodes it to 8-bit RGB or BGRA, or encodes a bitmap as JPEG. A decode runs in a fixed order:
 * size limits are checked before pixel memory is taken, the codec fills a bitmap, the colour is
 * converted to the output gamut, and the upright variants turn the result last. PNG and TIFF
 * pictures whose colour is stated by code points take a separate path through 16-bit pixels. HEIF
 * pictures arrive already turned by libheif, so no orientation is applied to a primary picture
 * here. Failures surface as ImageError, while unreadable EXIF or colour profiles mostly count as
 * absent.
 */
#include "platform/image/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "platform/colour/colour.h"
#include "platform/files/files.h"

namespace tessel::image {

namespace {

// The size reported for the open descriptor is checked against the limit before the buffer is
// allocated, and exactly that many bytes are then read. An empty regular file gives an empty
// result, which none of the signature tests below accepts.
Bytes readFile(const std::filesystem::path& path, const Limits& limits) {
  // Non-blocking and checked on what was opened, so a FIFO or device put in the file's place
  // cannot hold the reader.
  const tessel::files::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw ImageError(fmt::format("{} is not a readable file", path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw ImageError(fmt::format("{} is not a readable file", path.string()));
  }
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > limits.maxFileBytes) {
    throw ImageError(fmt::format("{} is too large ({} bytes)", path.string(), size));
  }
  Bytes bytes(size);
  // read() may return fewer bytes than asked, so the loop goes on from `done`. A signal before any
  // data is retried. A return of 0 means the file became shorter than its reported size, and that
  // is an error, because the rest of the buffer would otherwise pass as zero bytes of picture.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ImageError(fmt::format("cannot read {}", path.string()));
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The product is taken in 64 bits, so two large sides cannot wrap round and slip under the pixel
// limit. Decoders call this on the header's dimensions before they allocate, which is what bounds
// their memory use.
void checkSize(int width, int height, const Limits& limits) {
  if (width <= 0 || height <= 0 || width > limits.maxSide || height > limits.maxSide ||
      std::int64_t(width) * height > limits.maxPixels) {
    throw ImageError(fmt::format("picture of {}x{} is outside the limits", width, height));
  }
}

// The third byte is the 0xFF that opens the first marker after the start-of-image pair, which
// jpegSegments expects at offset 2.
bool isJpeg(ByteView b) { return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

bool isPng(ByteView b) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return b.size() >= 8 && std::memcmp(b.data(), kSignature, 8) == 0;
}

// The first box's four-byte size comes before "ftyp". The brand is not looked at, so other files
// of the same container family match too and it is left to libheif to refuse them.
bool isHeif(ByteView b) { return b.size() >= 12 && std::memcmp(b.data() + 4, "ftyp", 4) == 0; }

// The number 42 must be stored in the byte order that the first two letters announce. BigTIFF
// carries 43 there and so is not recognised.
bool isTiff(ByteView b) {
  return b.size() >= 8 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42));
}

// ---- JPEG segments ------------------------------------------------------------------

struct Segment {
  std::uint8_t marker;
  // Where fill bytes precede the marker code, this is the first of the 0xFF bytes, so copying from
  // here takes the fill along.
  std::size_t start;    // the 0xFF of the marker
  std::size_t payload;  // first byte after the length field
  // The two bytes of the length field are not counted, so the segment ends at payload + length.
  std::size_t length;   // payload bytes
};

// The marker segments before the scan data.
std::vector<Segment> jpegSegments(ByteView b) {
  if (!isJpeg(b)) {
    throw ImageError("not a JPEG");
  }
  std::vector<Segment> out;
  // Skips the two start-of-image bytes, which isJpeg has just confirmed.
  std::size_t p = 2;
  while (true) {
    if (p >= b.size() || b[p] != 0xFF) {
      throw ImageError("JPEG marker expected");
    }
    // Any number of 0xFF bytes may stand before a marker code. `start` keeps the first of them
    // while p moves on to the code itself.
    std::size_t start = p;
    while (p < b.size() && b[p] == 0xFF) {
      ++p;  // fill bytes
    }
    if (p >= b.size()) {
      throw ImageError("JPEG ends inside a marker");
    }
    std::uint8_t marker = b[p++];
    // An end-of-image marker before any scan ends the walk without an error. The caller then finds
    // no frame or scan segment in the list and decides what that means.
    if (marker == 0xD9) {
      break;
    }
    // The temporary marker and the eight restart markers stand alone. Reading a length after them
    // would take the next marker's bytes for a size.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      continue;  // markers without a length
    }
    if (p + 2 > b.size()) {
      throw ImageError("JPEG segment length truncated");
    }
    // The stored length includes its own two bytes. Bytes 00 10 give 16, so the payload is 14
    // bytes from p + 2 and the next marker is expected 16 bytes after p. A value below 2 would
    // make the payload length wrap round, hence the check.
    std::size_t length = std::size_t(b[p] << 8 | b[p + 1]);
    if (length < 2 || p + length > b.size()) {
      throw ImageError("JPEG segment runs past the end");
    }
    out.push_back({marker, start, p + 2, length - 2});
    p += length;
    // The scan header itself is in the list as its last entry. encodeJpeg relies on that to find
    // where the compressed data begins.
    if (marker == 0xDA) {
      break;  // entropy-coded data follows
    }
  }
  return out;
}

// Codes C0 to CF start a frame, except for three that share the range: C4 holds Huffman tables, C8
// is reserved and CC sets arithmetic coding conditions.
bool isFrameMarker(std::uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

constexpr char kExifId[] = "Exif\0";      // 6 bytes with the second zero
constexpr char kIccId[] = "ICC_PROFILE";  // 12 bytes with its zero

// ---- TurboJPEG and libheif owners ---------------------------------------------------

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// Holds the output that TurboJPEG allocates during compression. Such memory has to go back through
// tjFree, and the destructor does so on the error paths as well.
struct TjBuffer {
  unsigned char* data = nullptr;
  ~TjBuffer() { tjFree(data); }
};

struct HeifContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
using HeifContext = std::unique_ptr<heif_context, HeifContextDeleter>;
using HeifHandle = std::unique_ptr<heif_image_handle, HeifHandleDeleter>;
using HeifImage = std::unique_ptr<heif_image, HeifImageDeleter>;

// libheif reports by value instead of throwing. The message pointer is tested because formatting a
// null string would itself fail.
void heifCheck(heif_error e, const char* what) {
  if (e.code != heif_error_Ok) {
    throw ImageError(fmt::format("{}: {}", what, e.message ? e.message : "libheif error"));
  }
}

// Members are destroyed in reverse order, so the handle is released before the context it came
// from. Keep the context declared first.
struct OpenHeif {
  HeifContext context;
  HeifHandle handle;
};

// `bytes` must outlive the result (libheif reads it without copying).
OpenHeif openHeif(const Bytes& bytes, const Limits& limits) {
  OpenHeif h;
  h.context.reset(heif_context_alloc());
  if (!h.context) {
    throw ImageError("libheif context unavailable");
  }
  // The limit is set before the data is read, so it already applies while libheif parses the file.
  heif_context_set_maximum_image_size_limit(h.context.get(), limits.maxSide);
  heifCheck(heif_context_read_from_memory_without_copy(h.context.get(), bytes.data(), bytes.size(), nullptr), "HEIF");
  heif_image_handle* handle = nullptr;
  heifCheck(heif_context_get_primary_image_handle(h.context.get(), &handle), "HEIF primary image");
  // Ownership is taken only after the check. When the call fails, the exception leaves h.handle
  // null and the context is freed on the way out.
  h.handle.reset(handle);
  return h;
}

// Every failure in here gives nothing instead of an exception, because a picture without usable
// EXIF can still be shown. Only the first "Exif" block is read, whatever the count.
std::optional<ExifFields> heifExif(heif_image_handle* handle) {
  int count = heif_image_handle_get_number_of_metadata_blocks(handle, "Exif");
  if (count <= 0) {
    return std::nullopt;
  }
  std::vector<heif_item_id> ids(std::size_t(std::min(count, 16)));
  heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", ids.data(), int(ids.size()));
  std::size_t size = heif_image_handle_get_metadata_size(handle, ids[0]);
  // Four bytes are needed for the offset field read below. The upper bound of 16 MiB keeps a
  // stated size from driving a huge allocation.
  if (size < 4 || size > (16u << 20)) {
    return std::nullopt;
  }
  Bytes block(size);
  if (heif_image_handle_get_metadata(handle, ids[0], block.data()).code != heif_error_Ok) {
    return std::nullopt;
  }
  // The block starts with the offset of the TIFF header after these four bytes.
  std::size_t tiff = 4 + (std::size_t(block[0]) << 24 | std::size_t(block[1]) << 16 | std::size_t(block[2]) << 8 | block[3]);
  // With a stored offset of 6, the room taken by "Exif" and two zeros, the TIFF header lies at 4 +
  // 6 = 10. An offset reaching the end of the block leaves nothing to parse.
  if (tiff >= size) {
    return std::nullopt;
  }
  try {
    return parseExif(ByteView(block).subspan(tiff));
  } catch (const ExifError&) {
    return std::nullopt;
  }
}

// The width and height are the coded ones, before any rotation the file asks for, and the
// orientation is reported beside them. A caller that wants the displayed size has to combine the
// two.
ImageProperties heifProperties(const Bytes& bytes, const Limits& limits) {
  auto heif = openHeif(bytes, limits);
  ImageProperties p;
  p.format = ImageFormat::heif;
  p.pixelWidth = heif_image_handle_get_ispe_width(heif.handle.get());
  p.pixelHeight = heif_image_handle_get_ispe_height(heif.handle.get());
  checkSize(p.pixelWidth, p.pixelHeight, limits);
  if (auto exif = heifExif(heif.handle.get())) {
    // EXIF without an orientation counts as 1, which means stored upright.
    p.orientation = exif->orientation.value_or(1);
    p.appleMakerNote = std::move(exif->appleMakerNote);
  }
  std::size_t icc = heif_image_handle_get_raw_color_profile_size(heif.handle.get());
  if (icc > 0 && icc < (16u << 20)) {
    p.iccProfile.resize(icc);
    // The buffer was sized before the call, so after a failure it is emptied. Otherwise its zero
    // bytes would be handed on as a profile.
    if (heif_image_handle_get_raw_color_profile(heif.handle.get(), p.iccProfile.data()).code != heif_error_Ok) {
      p.iccProfile.clear();
    }
  }
  return p;
}

// The whole picture; or, with `coverSide`, the picture at the smallest of TurboJPEG's scales
// (1/8, 1/4, ... decoded from the DCT coefficients, far less work) whose longer side still
// reaches coverSide, for a picture shown small.
Bitmap decodeJpeg(const Bytes& bytes, PixelFormat format, const Limits& limits, int coverSide = 0) {
  TjHandle tj(tjInitDecompress());
  if (!tj) {
    throw ImageError("TurboJPEG unavailable");
  }
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colorspace) != 0) {
    throw ImageError(fmt::format("JPEG header: {}", tjGetErrorStr2(tj.get())));
  }
  // The limits apply to the full size in the header even when a reduced picture is wanted, and
  // before the bitmap is allocated.
  checkSize(width, height, limits);
  int outWidth = width, outHeight = height;
  int factorCount = 0;
  // With coverSide at 0 the pointer stays null, the loop below does not run and the picture is
  // decoded at full size.
  const tjscalingfactor* factors = coverSide > 0 ? tjGetScalingFactors(&factorCount) : nullptr;
  for (int i = 0; factors && i < factorCount; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;  // enlarging
    const int w = TJSCALED(width, f), h = TJSCALED(height, f);
    // Among the scales that still reach coverSide, the one with the fewest pixels wins. For
    // 4000x3000 and a coverSide of 600, 1/8 gives 500 and is too small, so 1/4 is taken and
    // 1000x750 is decoded. A picture already smaller than coverSide keeps its own size.
    if (std::max(w, h) >= coverSide && std::int64_t(w) * h < std::int64_t(outWidth) * outHeight) {
      outWidth = w, outHeight = h;
    }
  }
  Bitmap out = Bitmap::make(outWidth, outHeight, format);
  int pixelFormat = format == PixelFormat::bgra ? TJPF_BGRA : TJPF_RGB;
  // A reduced picture is usually averaged down again afterwards, so the faster, less exact
  // transform is used for it. Full decodes use the accurate one.
  const int flags = coverSide > 0 ? TJFLAG_FASTDCT : TJFLAG_ACCURATEDCT;
  // TurboJPEG also returns an error for mere warnings, such as data that ends early. The pixels
  // decoded up to then are kept in that case, and only a fatal error throws.
  if (tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), out.pixels.data(), outWidth,
                    int(out.stride()), outHeight, pixelFormat, flags) != 0 &&
      tjGetErrorCode(tj.get()) == TJERR_FATAL) {
    throw ImageError(fmt::format("JPEG data: {}", tjGetErrorStr2(tj.get())));
  }
  return out;
}

// Colour premultiplied by alpha, in place (8-bit BGRA or RGBA): the colour laid over black,
// the coverage kept in alpha.
void premultiply(Bitmap& bitmap) {
  for (std::size_t i = 0; i + 3 < bitmap.pixels.size(); i += 4) {
    const unsigned a = bitmap.pixels[i + 3];
    if (a == 255) continue;
    // Adding 127 rounds to the nearest value: 200 at alpha 128 gives (25600 + 127) / 255 = 100. At
    // alpha 0 the result is 0. Running this twice over the same bitmap would darken it, so each
    // decoder does it at most once.
    for (int c = 0; c < 3; ++c) bitmap.pixels[i + c] = std::uint8_t((bitmap.pixels[i + c] * a + 127) / 255);
  }
}

// BGRA (premultiplied) into RGB: the colour over black.
Bitmap withoutAlpha(const Bitmap& bgra) {
  Bitmap out = Bitmap::make(bgra.width, bgra.height, PixelFormat::rgb);
  for (std::size_t i = 0, n = std::size_t(bgra.width) * std::size_t(bgra.height); i < n; ++i) {
    out.pixels[i * 3 + 0] = bgra.pixels[i * 4 + 2];
    out.pixels[i * 3 + 1] = bgra.pixels[i * 4 + 1];
    out.pixels[i * 3 + 2] = bgra.pixels[i * 4 + 0];
  }
  return out;
}

// PNG pictures carry no maker note; their orientation comes from an eXIf chunk.
Bitmap decodePng(const Bytes& bytes, PixelFormat format, const Limits& limits) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Frees libpng's state on every way out, exceptions included. It is declared before the read
  // begins, so a failed header is covered too.
  struct Release {
    png_image* image;
    ~Release() { png_image_free(image); }
  } release{&image};
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    throw ImageError(fmt::format("PNG header: {}", image.message));
  }
  // The sides are unsigned here and are compared as such before the cast to int. A value above the
  // int range would otherwise turn negative or arbitrary, and the message would show the wrong
  // size.
  if (image.width > std::uint32_t(limits.maxSide) || image.height > std::uint32_t(limits.maxSide)) {
    throw ImageError(fmt::format("picture of {}x{} is outside the limits", image.width, image.height));
  }
  const int width = int(image.width), height = int(image.height);
  checkSize(width, height, limits);
  // 8-bit output with alpha comes unpremultiplied from libpng.
  image.format = PNG_FORMAT_BGRA;
  // Untagged 16-bit pictures are sRGB like untagged 8-bit ones (libpng would take them as
  // linear light and brighten them).
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  Bitmap bgra = Bitmap::make(width, height, PixelFormat::bgra);
  if (!png_image_finish_read(&image, nullptr, bgra.pixels.data(), int(bgra.stride()), nullptr)) {
    throw ImageError(fmt::format("PNG data: {}", image.message));
  }
  // Alpha is multiplied in before the reduction to RGB, so a half-transparent pixel has the same
  // colour in both output formats. Dropping alpha first would bring out colour hidden under
  // transparent areas.
  premultiply(bgra);
  return format == PixelFormat::bgra ? bgra : withoutAlpha(bgra);
}

// The transform a HEIF picture needs: from its nclx code points or its ICC profile.
// Untagged pictures are sRGB: nothing to do for an sRGB output, re-expressed for Display P3.
std::shared_ptr<const colour::Transform> untagged(colour::Gamut into) {
  // A null transform means "leave the pixels alone" to the callers, not a failure.
  if (into == colour::Gamut::bt709) return nullptr;
  // These code points describe sRGB at full range: BT.709 primaries with the sRGB curve.
  return colour::Transform::make(colour::Description::fromCodePoints(1, 13, 1, true), colour::Output::still, into);
}

// The transform for a picture's ICC profile. A profile with nothing to do for the output is
// the output's own space; one that is sRGB under another name, or unreadable, counts as sRGB.
std::shared_ptr<const colour::Transform> iccInto(ByteView icc, colour::Gamut into) {
  // A null result can mean that the profile already is the output space, that it is sRGB, or that
  // it cannot be read. The next line separates the first case from the other two.
  if (auto t = colour::Transform::fromIcc(icc, into)) return t;
  // For a BT.709 output all of those cases need no work. For Display P3, a profile that does give
  // a transform under the default output is neither sRGB nor unreadable, so the first null meant
  // it already matches. What remains is treated as sRGB and goes through untagged().
  if (into == colour::Gamut::bt709 || (!icc.empty() && colour::Transform::fromIcc(icc))) return nullptr;
  return untagged(into);
}

std::shared_ptr<const colour::Transform> heifColour(heif_image_handle* handle, colour::Gamut into) {
  switch (heif_image_handle_get_color_profile_type(handle)) {
    case heif_color_profile_type_nclx: {
      heif_color_profile_nclx* nclx = nullptr;
      if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code != heif_error_Ok || !nclx) return untagged(into);
      const auto d = colour::Description::fromCodePoints(nclx->color_primaries, nclx->transfer_characteristics,
                                                         nclx->matrix_coefficients, nclx->full_range_flag);
      // The description has been built from the four values by now, so libheif's structure can be
      // released before the transform is made.
      heif_nclx_color_profile_free(nclx);
      return colour::Transform::make(d, colour::Output::still, into);
    }
    case heif_color_profile_type_rICC:
    case heif_color_profile_type_prof: {
      const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
      // An absent or oversized profile is treated like a missing one, so the picture still
      // decodes, as sRGB.
      if (size == 0 || size >= (16u << 20)) return untagged(into);
      Bytes icc(size);
      if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code != heif_error_Ok) return untagged(into);
      return iccInto(icc, into);
    }
    default: return untagged(into);
  }
}

// One picture of a HEIF file (the primary, or a thumbnail stored with it), its colour as
// `transform` says.
Bitmap decodeHeifItem(heif_image_handle* handle, const std::shared_ptr<const colour::Transform>& transform,
                      PixelFormat format, const Limits& limits) {
  // Checked before decoding, because libheif allocates the picture itself. The decoded size is
  // checked again below, since rotation or cropping can make it differ from the coded size.
  checkSize(heif_image_handle_get_ispe_width(handle), heif_image_handle_get_ispe_height(handle), limits);
  // Deeper pictures that need converting (HDR ones above all) keep their depth until then.
  const bool deep = transform && heif_image_handle_get_luma_bits_per_pixel(handle) > 8;
  heif_image* raw = nullptr;
  // libheif has no BGRA layout to ask for, so RGBA is requested and red and blue change places
  // during the copy below.
  heif_chroma chroma = deep ? heif_chroma_interleaved_RRGGBB_LE
                       : format == PixelFormat::bgra ? heif_chroma_interleaved_RGBA
                                                     : heif_chroma_interleaved_RGB;
  heifCheck(heif_decode_image(handle, &raw, heif_colorspace_RGB, chroma, nullptr), "HEIF decode");
  HeifImage image(raw);
  int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  checkSize(width, height, limits);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane || stride <= 0) {
    throw ImageError("HEIF decode gave no pixels");
  }
  Bitmap out = Bitmap::make(width, height, format);
  const int bpp = out.bytesPerPixel();
  if (deep) {
    // The depth is clamped so that the shift and the division below keep sensible values: at least
    // 9 bits, as this branch handles deep pictures, and at most the 16 bits a sample occupies.
    const int bits = std::clamp(heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved), 9, 16);
    const std::uint32_t top = (1u << bits) - 1;
    std::vector<std::uint16_t> row(std::size_t(width) * 3);
    std::vector<std::uint8_t> bgra(std::size_t(width) * 4);
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* src = plane + std::size_t(y) * std::size_t(stride);
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Samples are two bytes, low byte first, as the requested layout says, and are put
        // together by hand so that the machine's byte order does not matter. Values above the
        // stated depth are cut to its maximum.
        const std::uint32_t v = std::min<std::uint32_t>(src[i * 2] | (src[i * 2 + 1] << 8), top);
        // Stretches the sample to the full 16-bit range with rounding. At 10 bits top is 1023, so
        // 1023 becomes 65535 and 512 becomes (512 * 65535 + 511) / 1023 = 32800. Even at 16 bits
        // the sum stays below 2^32.
        row[i] = static_cast<std::uint16_t>((v * 65535 + top / 2) / top);
      }
      // The transform writes BGRA, so each row goes through a scratch buffer and is then copied or
      // reduced to the requested format.
      transform->rgb48ToBgra(row.data(), bgra.data(), width);
      std::uint8_t* dst = out.pixels.data() + std::size_t(y) * out.stride();
      for (int x = 0; x < width; ++x) {
        if (format == PixelFormat::bgra) {
          std::memcpy(dst + x * 4, bgra.data() + x * 4, 4);
        } else {
          dst[x * 3 + 0] = bgra[x * 4 + 2], dst[x * 3 + 1] = bgra[x * 4 + 1], dst[x * 3 + 2] = bgra[x * 4 + 0];
        }
      }
    }
    return out;
  }
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = plane + std::size_t(y) * std::size_t(stride);
    std::uint8_t* dst = out.pixels.data() + std::size_t(y) * out.stride();
    // Rows are copied one at a time because libheif may pad its rows, so its stride can be larger
    // than the bitmap's.
    if (format == PixelFormat::rgb) {
      std::memcpy(dst, src, std::size_t(width) * 3);
      continue;
    }
    for (int x = 0; x < width; ++x) {
      dst[x * bpp + 0] = src[x * 4 + 2];
      dst[x * bpp + 1] = src[x * 4 + 1];
      dst[x * bpp + 2] = src[x * 4 + 0];
      dst[x * bpp + 3] = src[x * 4 + 3];
    }
  }
  // Premultiplying happens only when the file has alpha and libheif does not report the colour as
  // premultiplied already. A second multiplication would leave dark fringes round transparent
  // parts.
  if (format == PixelFormat::bgra && heif_image_handle_has_alpha_channel(handle) &&
      !heif_image_is_premultiplied_alpha(image.get())) {
    premultiply(out);
  }
  if (transform) transform->convert8(out.pixels.data(), width * height, bpp, format == PixelFormat::bgra);
  return out;
}

// The file buffer and the opened context both stay alive until the pixels have been copied out, as
// the handle depends on them.
Bitmap decodeHeif(const Bytes& bytes, PixelFormat format, const Limits& limits, colour::Gamut into) {
  auto heif = openHeif(bytes, limits);
  return decodeHeifItem(heif.handle.get(), heifColour(heif.handle.get(), into), format, limits);
}

// The ICC profile of a PNG file (its iCCP chunk, deflated), or nothing.
Bytes pngProfile(ByteView b) {
  // Chunks start after the eight signature bytes. Each has a four-byte length, a four-byte type,
  // the data and a four-byte checksum, which makes 12 bytes around the data. Checksums are not
  // verified.
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::uint32_t length = (std::uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
    // Written as a subtraction, which the loop condition keeps from going below zero. Adding an
    // untrusted length to `at` instead could wrap where sizes are 32 bits wide.
    if (length > b.size() - at - 12) break;
    const ByteView type = b.subspan(at + 4, 4), data = b.subspan(at + 8, length);
    // A profile has to come before the picture data, so the search need not walk through the IDAT
    // chunks of a large file.
    if (std::memcmp(type.data(), "IDAT", 4) == 0 || std::memcmp(type.data(), "IEND", 4) == 0) break;
    if (std::memcmp(type.data(), "iCCP", 4) == 0) {
      const auto name = std::find(data.begin(), data.end(), std::uint8_t{0});
      // After the zero that ends the profile's name comes one byte for the compression method,
      // where 0 is deflate. Both have to be there before the compressed bytes can start, at name +
      // 2.
      if (name == data.end() || name + 2 > data.end() || name[1] != 0) return {};
      const ByteView deflated = data.subspan(std::size_t(name - data.begin()) + 2);
      Bytes profile(std::size_t{4} << 20);
      // uncompress takes the capacity through this variable and returns the actual size in it. A
      // profile that expands beyond 4 MiB makes the call fail and so counts as none.
      uLongf size = profile.size();
      if (uncompress(profile.data(), &size, deflated.data(), deflated.size()) != Z_OK) return {};
      profile.resize(size);
      return profile;
    }
    // The step is at least 12 bytes, so the walk ends even on empty chunks. A 13-byte IHDR at
    // offset 8 leads to 8 + 12 + 13 = 33.
    at += 12 + length;
  }
  return {};
}

// Pictures with a profile other than sRGB come into sRGB, the canvas's standard range.
void manageColour(Bitmap& bitmap, ByteView icc, colour::Gamut into) {
  // Without a transform the bitmap is left untouched. Otherwise it is converted in place, so this
  // must run just once per decoded bitmap.
  if (auto transform = iccInto(icc, into)) {
    transform->convert8(bitmap.pixels.data(), bitmap.width * bitmap.height, bitmap.bytesPerPixel(),
                        bitmap.format == PixelFormat::bgra);
  }
}

// ---- PNG properties -----------------------------------------------------------------

// The chunk of a type before the picture data, or nothing.
std::optional<ByteView> pngChunk(ByteView b, const char type[4]) {
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::uint32_t length = (std::uint32_t(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
    if (length > b.size() - at - 12) break;
    const ByteView kind = b.subspan(at + 4, 4);
    // The wanted type is compared before the stop condition. The view returned points into b and
    // is valid only as long as b's bytes are.
    if (std::memcmp(kind.data(), type, 4) == 0) return b.subspan(at + 8, length);
    if (std::memcmp(kind.data(), "IDAT", 4) == 0 || std::memcmp(kind.data(), "IEND", 4) == 0) break;
    at += 12 + length;
  }
  return std::nullopt;
}

// A PNG's EXIF (its eXIf chunk holds the TIFF block itself), for the orientation.
std::optional<ExifFields> pngExif(ByteView b) {
  const auto chunk = pngChunk(b, "eXIf");
  if (!chunk) return std::nullopt;
  try {
    // Parsing errors are turned into "no EXIF", as in heifExif, so a damaged chunk costs the
    // orientation and not the picture.
    return parseExif(*chunk);
  } catch (const ExifError&) {
    return std::nullopt;
  }
}

// Works from the chunks alone, without libpng and without inflating any pixels. decodePngDeep
// later compares libpng's dimensions with the ones found here.
ImageProperties pngProperties(const Bytes& bytes, const Limits& limits) {
  const auto header = pngChunk(bytes, "IHDR");
  // The first eight bytes of the header are the two sides, read below in big-endian order.
  if (!header || header->size() < 8) throw ImageError("PNG without a header");
  const ByteView h = *header;
  const std::uint32_t width = (std::uint32_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
  const std::uint32_t height = (std::uint32_t(h[4]) << 24) | (h[5] << 16) | (h[6] << 8) | h[7];
  // Compared while still unsigned, for the same reason as in decodePng: the casts to int below are
  // then in range.
  if (width > std::uint32_t(limits.maxSide) || height > std::uint32_t(limits.maxSide)) {
    throw ImageError(fmt::format("picture of {}x{} is outside the limits", width, height));
  }
  ImageProperties p;
  p.format = ImageFormat::png;
  p.pixelWidth = int(width);
  p.pixelHeight = int(height);
  checkSize(p.pixelWidth, p.pixelHeight, limits);
  if (auto exif = pngExif(bytes)) {
    p.orientation = exif->orientation.value_or(1);
    p.appleMakerNote = std::move(exif->appleMakerNote);
  }
  p.iccProfile = pngProfile(bytes);
  return p;
}

// ---- TIFF (libtiff, read from memory) --------------------------------------------------

struct TiffMemory {
  // Borrowed, not owned. The buffer must stay in place while a TIFF handle uses this object.
  const Bytes* bytes;
  toff_t position = 0;
  std::string error;
};

// Stands in for read() on the memory buffer. A request running past the end is shortened to what
// is left, and one starting at or after the end gives 0, which libtiff takes as the end of the
// file.
tmsize_t tiffRead(thandle_t handle, void* buffer, tmsize_t size) {
  auto* m = static_cast<TiffMemory*>(handle);
  if (size < 0 || m->position >= m->bytes->size()) return 0;
  const std::size_t n = std::min<std::size_t>(std::size_t(size), m->bytes->size() - std::size_t(m->position));
  std::memcpy(buffer, m->bytes->data() + m->position, n);
  m->position += n;
  return tmsize_t(n);
}
// Files are opened for reading only, so a write reports that nothing was written.
tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return 0; }
// Moving past the end is allowed here. The bounds are enforced in tiffRead, which then returns 0.
toff_t tiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* m = static_cast<TiffMemory*>(handle);
  const toff_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->bytes->size() : 0;
  m->position = base + offset;
  return m->position;
}
// Nothing is released on close, since the bytes belong to the caller.
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t handle) { return static_cast<TiffMemory*>(handle)->bytes->size(); }
// Returning 0 tells libtiff that no mapping is available, so data comes through tiffRead.
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// libtiff's complaints become the error text instead of lines on standard error.
int tiffError(TIFF*, void* user, const char*, const char* format, va_list args) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  // The first message is kept and later ones do not replace it. Longer texts have been cut to fit
  // the buffer.
  if (user && static_cast<TiffMemory*>(user)->error.empty()) static_cast<TiffMemory*>(user)->error = text;
  // A non-zero return tells libtiff that the message has been dealt with, so its global handler is
  // not called as well.
  return 1;
}
// Warnings are swallowed the same way. They do not reach the error text, so they cannot be
// mistaken for the cause of a failure.
int tiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// `memory` must outlive the handle.
TiffHandle openTiff(TiffMemory& memory, const Limits& limits) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) throw ImageError("libtiff unavailable");
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &memory);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, &memory);
  // Bounds any single allocation libtiff makes to four bytes per permitted pixel plus 1 MiB, so a
  // stated strip size alone cannot claim more memory than that.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(limits.maxPixels) * 4 + (1 << 20));
  // In the mode string, "r" opens for reading and "m" turns memory mapping off.
  TiffHandle tiff(TIFFClientOpenExt("tiff", "rm", &memory, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize,
                                    tiffMap, tiffUnmap, options));
  // libtiff takes over the settings while opening, so the options can be freed at once, before the
  // result is tested. This way the failure path does not leak them.
  TIFFOpenOptionsFree(options);
  if (!tiff) throw ImageError(fmt::format("TIFF header: {}", memory.error));
  return tiff;
}

ImageProperties tiffProperties(const Bytes& bytes, const Limits& limits) {
  TiffMemory memory{&bytes, 0, {}};
  TiffHandle tiff = openTiff(memory, limits);
  // A missing size tag leaves its zero in place, and checkSize below refuses that.
  std::uint32_t width = 0, height = 0;
  std::uint16_t orientation = 1;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
  if (width > std::uint32_t(limits.maxSide) || height > std::uint32_t(limits.maxSide)) {
    throw ImageError(fmt::format("picture of {}x{} is outside the limits", width, height));
  }
  ImageProperties p;
  p.format = ImageFormat::tiff;
  p.pixelWidth = int(width);
  p.pixelHeight = int(height);
  checkSize(p.pixelWidth, p.pixelHeight, limits);
  // Values outside 1 to 8 have no meaning in EXIF or TIFF and are read as upright, so later code
  // can rely on the range.
  p.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  // A layout libtiff cannot turn into pixels (16-bit CMYK, odd sample formats) is refused here
  // already, so inspection does not accept what rendering would then fail on.
  char why[1024] = {};
  TIFFRGBAImage probe{};
  // The first call judges the layout from the tags, and the second really sets up the conversion,
  // which can fail for further reasons. Either one leaves its explanation in `why`.
  if (!TIFFRGBAImageOK(tiff.get(), why) || !TIFFRGBAImageBegin(&probe, tiff.get(), 0, why)) {
    throw ImageError(fmt::format("TIFF layout: {}", why));
  }
  // Begin allocates working memory that has to be released even though no pixels are read.
  TIFFRGBAImageEnd(&probe);
  std::uint32_t iccSize = 0;
  void* icc = nullptr;
  // The pointer refers to memory inside the TIFF handle, so the bytes are copied before the handle
  // closes at the end of this function.
  if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0 && iccSize < (16u << 20)) {
    const auto* data = static_cast<const std::uint8_t*>(icc);
    p.iccProfile.assign(data, data + iccSize);
  }
  return p;
}

// The first picture as stored (the file's orientation not applied), 8 bits per channel,
// colour premultiplied by alpha like PNG's.
Bitmap decodeTiff(const Bytes& bytes, PixelFormat format, const Limits& limits) {
  // Reading the properties first also applies the size limits and the layout check, so both have
  // passed before the raster below is allocated.
  const ImageProperties p = tiffProperties(bytes, limits);
  // Each opening gets a state of its own. The position and error text from the properties pass do
  // not carry over.
  TiffMemory memory{&bytes, 0, {}};
  TiffHandle tiff = openTiff(memory, limits);
  const std::size_t count = std::size_t(p.pixelWidth) * std::size_t(p.pixelHeight);
  std::vector<std::uint32_t> raster(count);
  // Asking for the file's own orientation leaves the rows and columns as stored.
  if (!TIFFReadRGBAImageOriented(tiff.get(), std::uint32_t(p.pixelWidth), std::uint32_t(p.pixelHeight), raster.data(),
                                 p.orientation, 0)) {
    throw ImageError(fmt::format("TIFF data: {}", memory.error));
  }
  Bitmap out = Bitmap::make(p.pixelWidth, p.pixelHeight, format);
  const int bpp = out.bytesPerPixel();
  for (std::size_t i = 0; i < count; ++i) {
    // libtiff hands out colour premultiplied by alpha: that is the colour laid over black.
    const std::uint32_t v = raster[i];
    // Each raster entry packs the four channels into one 32-bit number, and libtiff's macros take
    // them out by value, so the machine's byte order plays no part.
    const std::uint8_t r = std::uint8_t(TIFFGetR(v)), g = std::uint8_t(TIFFGetG(v)), b = std::uint8_t(TIFFGetB(v));
    std::uint8_t* dst = out.pixels.data() + i * std::size_t(bpp);
    if (format == PixelFormat::bgra) {
      dst[0] = b, dst[1] = g, dst[2] = r, dst[3] = std::uint8_t(TIFFGetA(v));
    } else {
      dst[0] = r, dst[1] = g, dst[2] = b;
    }
  }
  return out;
}

// ---- Colour stated by code points, and full-depth PNG and TIFF ------------------------

std::uint32_t bigEndian32(ByteView b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The 'cicp' tag of an ICC profile (coding-independent code points), or nothing.
std::optional<CodePoints> iccCodePoints(ByteView icc) {
  // An ICC profile has a 128-byte header followed by a four-byte tag count, so the tag table
  // begins at byte 132.
  if (icc.size() < 132) return std::nullopt;
  const std::uint32_t count = bigEndian32(icc, 128);
  // Dividing the space left by the 12 bytes of an entry avoids multiplying a count taken from the
  // file. Once it passes, each entry read in the loop lies inside the profile.
  if (count > (icc.size() - 132) / 12) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 132 + std::size_t(i) * 12;
    if (std::memcmp(icc.data() + entry, "cicp", 4) != 0) continue;
    // An entry is a signature, an offset from the start of the profile and a size, four bytes
    // each.
    const std::size_t offset = bigEndian32(icc, entry + 4), size = bigEndian32(icc, entry + 8);
    // The size is compared with what is left after the offset, so their sum is not formed and
    // cannot overflow. Twelve bytes are the least that holds the four code points.
    if (size < 12 || offset > icc.size() || size > icc.size() - offset) return std::nullopt;
    const ByteView tag = icc.subspan(offset, size);
    // The tag's data opens with its own type signature and four reserved bytes, so the code points
    // are at 8 to 11: primaries, transfer, matrix and range.
    if (std::memcmp(tag.data(), "cicp", 4) != 0) return std::nullopt;
    return CodePoints{tag[8], tag[9], tag[10], tag[11] != 0};
  }
  return std::nullopt;
}

// The enum values are compared directly with numbers read from files, so they must stay equal to
// the standard's transfer codes.
bool isHdrTransfer(int transfer) {
  return transfer == int(colour::Transfer::pq) || transfer == int(colour::Transfer::hlg);
}

// A picture as coded, at full depth: 16-bit R, G, B, A per pixel, colour premultiplied.
struct DeepPicture {
  int width = 0, height = 0;
  int orientation = 1;  // EXIF orientation of the stored rows
  // Rows follow each other without padding: pixel (x, y) starts at (y * width + x) * 4.
  std::vector<std::uint16_t> rgba;
};

void premultiply(std::vector<std::uint16_t>& rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const std::uint32_t a = rgba[i + 3];
    if (a == 65535) continue;
    // The arithmetic is unsigned and 32 bits wide, and 65535 * 65534 + 32767 still fits. A value
    // of 40000 at alpha 32768 becomes 20000.
    for (int c = 0; c < 3; ++c) rgba[i + c] = std::uint16_t((rgba[i + c] * a + 32767) / 65535);
  }
}

// libpng reports failures by a long jump back into the function that set it up; these
// functions keep no object of their own alive across one.
struct PngInput {
  const Bytes* bytes;
  std::size_t at = 8;  // past the signature, which is checked before
  std::string error;
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // `at` does not pass the end of the data, so the subtraction cannot wrap. png_error does not
  // return, which is why the copy below needs no else branch.
  if (length > in->bytes->size() - in->at) png_error(png, "picture data cut short");
  std::memcpy(out, in->bytes->data() + in->at, length);
  in->at += length;
}

// The message is stored before the jump, because the caller only sees `false` afterwards and takes
// the text from PngInput. libpng requires that this handler does not return.
void pngFail(png_structp png, png_const_charp message) {
  static_cast<PngInput*>(png_get_error_ptr(png))->error = message ? message : "libpng error";
  png_longjmp(png, 1);
}

void pngWarn(png_structp, png_const_charp) {}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Runs during normal returns and exceptions alike, and accepts pointers that are still null when
  // creation failed half way.
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// The header, and libpng set to hand out 16-bit RGBA rows of the coded values (no curve).
bool pngHeader(PngReader& r, png_uint_32& width, png_uint_32& height) {
  // A failure in any libpng call below lands here a second time and makes the function return
  // false. The jump target is valid only while this function runs, so pngRows sets its own.
  if (setjmp(png_jmpbuf(r.png))) return false;
  // Tells libpng that the signature has been consumed, matching the starting offset of 8 in
  // PngInput. Without it the first chunk would be read as a signature.
  png_set_sig_bytes(r.png, 8);
  png_read_info(r.png, r.info);
  width = png_get_image_width(r.png, r.info);
  height = png_get_image_height(r.png, r.info);
  png_set_expand_16(r.png);  // palette and low depths expanded, tRNS into alpha, 8 bits to 16
  png_set_gray_to_rgb(r.png);
  // Pictures without transparency get a fully opaque fourth channel, so the rows have four samples
  // whatever the colour type.
  png_set_add_alpha(r.png, 0xFFFF, PNG_FILLER_AFTER);
  // On a little-endian machine the low byte of this number comes first in memory. Only then do the
  // samples need their bytes swapped.
  const std::uint16_t one = 1;
  if (*reinterpret_cast<const std::uint8_t*>(&one) == 1) png_set_swap(r.png);  // PNG is big-endian
  png_set_interlace_handling(r.png);
  // Makes the settings above take effect, so the row size asked for next describes the converted
  // rows.
  png_read_update_info(r.png, r.info);
  // Four 16-bit samples take 8 bytes per pixel, so a width of 100 must give 800. The row pointers
  // in decodePngDeep are spaced on that assumption, and a larger row would write into the next
  // one.
  return png_get_rowbytes(r.png, r.info) == png_size_t(width) * 8;
}

bool pngRows(PngReader& r, png_bytepp rows) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_image(r.png, rows);
  return true;
}

DeepPicture decodePngDeep(const Bytes& bytes, const Limits& limits) {
  const ImageProperties properties = pngProperties(bytes, limits);
  PngInput input{&bytes, 8, {}};
  // Declared after `input`, so libpng's structures are destroyed while the state they point to
  // still exists.
  PngReader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &input, pngFail, pngWarn);
  if (!r.png) throw std::bad_alloc();
  r.info = png_create_info_struct(r.png);
  if (!r.info) throw std::bad_alloc();
  png_set_read_fn(r.png, &input, pngRead);
  png_uint_32 width = 0, height = 0;
  if (!pngHeader(r, width, height)) throw ImageError(fmt::format("PNG header: {}", input.error));
  // The size in `properties` has passed the limits, so requiring libpng to agree carries that
  // check over to the allocation below.
  if (int(width) != properties.pixelWidth || int(height) != properties.pixelHeight) throw ImageError("PNG header");
  DeepPicture out{int(width), int(height), properties.orientation, {}};
  out.rgba.resize(std::size_t(width) * std::size_t(height) * 4);
  // One pointer per row into a single buffer, which lets libpng fill the picture in place and
  // handle interlaced files over several passes.
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    rows[y] = reinterpret_cast<png_bytep>(out.rgba.data() + std::size_t(y) * width * 4);
  }
  if (!pngRows(r, rows.data())) throw ImageError(fmt::format("PNG data: {}", input.error));
  premultiply(out.rgba);  // PNG alpha is straight
  return out;
}

// Plain RGB(A) strips of 8 or 16 bits are read as coded; any other layout libtiff draws at
// 8 bits, which is what it holds anyway.
DeepPicture decodeTiffDeep(const Bytes& bytes, const Limits& limits) {
  const ImageProperties properties = tiffProperties(bytes, limits);
  DeepPicture out{properties.pixelWidth, properties.pixelHeight, properties.orientation, {}};
  out.rgba.resize(std::size_t(out.width) * std::size_t(out.height) * 4);
  TiffMemory memory{&bytes, 0, {}};
  TiffHandle tiff = openTiff(memory, limits);
  std::uint16_t bits = 8, samples = 1, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT, photometric = 0;
  std::uint16_t extraCount = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
  TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  // These conditions are what the loop below can index directly: unsigned RGB samples stored side
  // by side, in strips, one or two bytes each.
  const bool plain = photometric == PHOTOMETRIC_RGB && planar == PLANARCONFIG_CONTIG && format == SAMPLEFORMAT_UINT &&
                     (bits == 8 || bits == 16) && (samples == 3 || samples == 4) && !TIFFIsTiled(tiff.get());
  if (!plain) {
    // decodeTiff has already multiplied by alpha, so this branch returns without calling
    // premultiply again.
    const Bitmap shallow = decodeTiff(bytes, PixelFormat::bgra, limits);
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
      // Multiplying by 257 repeats the byte in both halves: 0 stays 0 and 255 becomes 65535. The
      // indices also turn BGRA into RGBA.
      out.rgba[i] = std::uint16_t(shallow.pixels[i + 2] * 257);
      out.rgba[i + 1] = std::uint16_t(shallow.pixels[i + 1] * 257);
      out.rgba[i + 2] = std::uint16_t(shallow.pixels[i] * 257);
      out.rgba[i + 3] = std::uint16_t(shallow.pixels[i + 3] * 257);
    }
    return out;
  }
  const tmsize_t lineSize = TIFFScanlineSize(tiff.get());
  // The tags and libtiff's own row size have to agree before a row is indexed. A width of 100 with
  // four 16-bit samples needs at least 800 bytes.
  if (lineSize < tmsize_t(out.width) * samples * (bits / 8)) throw ImageError("TIFF layout");
  std::vector<std::uint8_t> line(static_cast<std::size_t>(lineSize));
  for (int y = 0; y < out.height; ++y) {
    // Rows are requested strictly from top to bottom, since compressed strips can only be read
    // forward.
    if (TIFFReadScanline(tiff.get(), line.data(), std::uint32_t(y), 0) < 0) {
      throw ImageError(fmt::format("TIFF data: {}", memory.error));
    }
    std::uint16_t* row = out.rgba.data() + std::size_t(y) * std::size_t(out.width) * 4;
    for (int x = 0; x < out.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        // A picture with three samples keeps this value for the fourth channel, which makes it
        // opaque.
        std::uint16_t v = 65535;
        if (c < samples) {
          const std::size_t at = std::size_t(x) * samples + std::size_t(c);
          // libtiff hands out 16-bit samples in the machine's byte order.
          if (bits == 16) {
            // Copied as bytes because the line buffer is an array of bytes, not of 16-bit numbers.
            std::memcpy(&v, line.data() + at * 2, 2);
          } else {
            v = std::uint16_t(line[at] * 257);
          }
        }
        row[x * 4 + c] = v;
      }
    }
  }
  // Associated alpha means the file's colour is already premultiplied. A fourth sample of any
  // other or no stated kind is treated as straight alpha.
  if (samples == 4 && !(extraCount > 0 && extra && extra[0] == EXTRASAMPLE_ASSOCALPHA)) premultiply(out.rgba);
  return out;
}

// A PNG or TIFF picture at full depth, rows as stored.
DeepPicture decodeDeep(const Bytes& bytes, const Limits& limits) {
  if (isPng(bytes)) return decodePngDeep(bytes, limits);
  if (isTiff(bytes)) return decodeTiffDeep(bytes, limits);
  // Reached for JPEG and HEIF as well as for unknown data, so decodeDeepUpright fails on those
  // with this message.
  throw ImageError("only PNG and TIFF pictures are read at full depth");
}

// A still whose colour its code points decide, at 8 bits: read at full depth, then through
// the colour module as a HEIF of those code points would be.
Bitmap decodeStated(const Bytes& bytes, const CodePoints& stated, PixelFormat format, const Limits& limits,
                    colour::Gamut into) {
  const DeepPicture deep = decodeDeep(bytes, limits);
  Bitmap bgra = Bitmap::make(deep.width, deep.height, PixelFormat::bgra);
  const int count = deep.width * deep.height;
  const auto transform = colour::Transform::make(
      colour::Description::fromCodePoints(stated.primaries, stated.transfer, stated.matrix, stated.fullRange),
      colour::Output::still, into);
  // Converts colour from the full 16 bits in one step. Reducing to 8 bits first would lose steps
  // that the HDR curves need.
  if (transform) transform->rgba64ToBgra(deep.rgba.data(), bgra.pixels.data(), count);
  for (std::size_t i = 0; i < std::size_t(count); ++i) {
    const std::uint16_t* in = deep.rgba.data() + i * 4;
    std::uint8_t* out = bgra.pixels.data() + i * 4;
    if (!transform) {
      // The inverse of multiplying by 257, rounded: 65535 gives 255 and 32768 gives (32768 + 128)
      // / 257 = 128. Red and blue change places here too, as the source is RGBA.
      out[0] = std::uint8_t((in[2] + 128) / 257), out[1] = std::uint8_t((in[1] + 128) / 257);
      out[2] = std::uint8_t((in[0] + 128) / 257);
    }
    // Alpha is written in both cases, so it comes from the picture whatever the transform left in
    // that byte.
    out[3] = std::uint8_t((in[3] + 128) / 257);
  }
  return format == PixelFormat::bgra ? bgra : withoutAlpha(bgra);
}

// Picks the codec and its colour handling. `path` serves only the error message, so callers
// without a file may pass any name. JPEG, PNG and TIFF rows stay as stored, and turning them is up
// to the caller.
Bitmap decodeBytes(const Bytes& bytes, PixelFormat format, const Limits& limits, const std::filesystem::path& path,
                   colour::Gamut into = colour::Gamut::bt709) {
  if (isJpeg(bytes)) {
    Bitmap bitmap = decodeJpeg(bytes, format, limits);
    manageColour(bitmap, readJpegMetadata(bytes).iccProfile, into);
    return bitmap;
  }
  if (isHeif(bytes)) {
    return decodeHeif(bytes, format, limits, into);
  }
  if (isPng(bytes)) {
    // Code points are asked for first and replace the profile altogether. Running manageColour
    // after decodeStated would convert the colour twice.
    if (auto stated = statedCodePoints(bytes, limits)) return decodeStated(bytes, *stated, format, limits, into);
    Bitmap bitmap = decodePng(bytes, format, limits);
    manageColour(bitmap, pngProfile(bytes), into);
    return bitmap;
  }
  if (isTiff(bytes)) {
    if (auto stated = statedCodePoints(bytes, limits)) return decodeStated(bytes, *stated, format, limits, into);
    Bitmap bitmap = decodeTiff(bytes, format, limits);
    manageColour(bitmap, tiffProperties(bytes, limits).iccProfile, into);
    return bitmap;
  }
  throw ImageError(fmt::format("{} is neither JPEG, HEIF, PNG nor TIFF", path.filename().string()));
}

}  // namespace

// Decides between the full-depth path and the ordinary profile path. JPEG and HEIF always get
// nothing here, and HEIF handles its own code points in heifColour.
std::optional<CodePoints> statedCodePoints(const Bytes& file, const Limits& limits) {
  if (isPng(file)) {
    // A cICP chunk counts whatever transfer it names and comes before the ICC profile. One that is
    // not exactly four bytes long is passed over, and the profile is tried instead.
    if (const auto chunk = pngChunk(file, "cICP"); chunk && chunk->size() == 4) {
      return CodePoints{(*chunk)[0], (*chunk)[1], (*chunk)[2], (*chunk)[3] != 0};
    }
    const auto icc = iccCodePoints(pngProfile(file));
    // Code points inside a profile count only for the PQ and HLG curves. With other curves the
    // profile itself is used by manageColour.
    return icc && isHdrTransfer(icc->transfer) ? icc : std::nullopt;
  }
  if (isTiff(file)) {
    const auto icc = iccCodePoints(tiffProperties(file, limits).iccProfile);
    return icc && isHdrTransfer(icc->transfer) ? icc : std::nullopt;
  }
  return std::nullopt;
}

DeepBitmap decodeDeepUpright(const Bytes& file, const Limits& limits) {
  // The data did not come through readFile here, so its size limit is applied again.
  if (file.size() > limits.maxFileBytes) throw ImageError("picture data too large");
  const DeepPicture stored = decodeDeep(file, limits);
  // Orientations 5 to 8 include a quarter turn or a flip across a diagonal, which exchanges the
  // sides.
  const bool sideways = stored.orientation >= 5 && stored.orientation <= 8;
  DeepBitmap out;
  out.width = sideways ? stored.height : stored.width;
  out.height = sideways ? stored.width : stored.height;
  out.rgba.resize(stored.rgba.size());
  // Works on whole pixels of 8 bytes, so the four 16-bit samples move together and the byte view
  // needs no regard for their order.
  orientPixels(reinterpret_cast<const std::uint8_t*>(stored.rgba.data()), std::size_t(stored.width) * 8, stored.width,
               stored.height, 8, stored.orientation, reinterpret_cast<std::uint8_t*>(out.rgba.data()),
               std::size_t(out.width) * 8);
  return out;
}

// stride() is called only after the fields are set, since it takes no arguments and works from
// them. The pixels start at zero, which is transparent black in BGRA. Sizes are not checked, so
// callers do that first.
Bitmap Bitmap::make(int width, int height, PixelFormat format) {
  Bitmap b;
  b.width = width;
  b.height = height;
  b.format = format;
  b.pixels.assign(b.stride() * std::size_t(height), 0);
  return b;
}

// Goes through the segments once and keeps the first frame header, the first EXIF block that
// parses, and the ICC chunks, which are joined at the end. Only a missing or short frame header,
// or broken segments, make it throw.
JpegMetadata readJpegMetadata(ByteView jpeg) {
  JpegMetadata out;
  // Ordered by chunk number, so the parts join correctly even when the file stores them out of
  // order. A repeated number replaces the earlier chunk.
  std::map<int, Bytes> iccChunks;
  int iccCount = 0;
  bool sawFrame = false;
  for (const Segment& s : jpegSegments(jpeg)) {
    ByteView payload = jpeg.subspan(s.payload, s.length);
    if (isFrameMarker(s.marker) && !sawFrame) {
      if (payload.size() < 5) {
        throw ImageError("JPEG frame header too short");
      }
      // Byte 0 is the sample precision, then height comes before width, each high byte first: 0B
      // B8 is 3000.
      out.height = payload[1] << 8 | payload[2];
      out.width = payload[3] << 8 | payload[4];
      sawFrame = true;
    } else if (s.marker == 0xE1 && !out.exif && payload.size() >= 6 && std::memcmp(payload.data(), kExifId, 6) == 0) {
      try {
        // The TIFF block starts after the six identifying bytes. When parsing fails out.exif stays
        // empty, so a later EXIF segment still gets its chance.
        out.exif = parseExif(payload.subspan(6));
      } catch (const ExifError&) {
        // Unreadable EXIF counts as none; the picture itself is still good.
      }
    } else if (s.marker == 0xE2 && payload.size() >= 14 && std::memcmp(payload.data(), kIccId, 12) == 0) {
      // After the 12-byte name come this chunk's number, counted from 1, and the total. The
      // profile data starts at byte 14.
      iccCount = payload[13];
      iccChunks[payload[12]].assign(payload.begin() + 14, payload.end());
    }
  }
  if (!sawFrame) {
    throw ImageError("JPEG without a frame header");
  }
  // As many different numbers as the total, with 1 the lowest and the total the highest, leaves no
  // room for a gap. Chunks 1 and 3 of 3 fail on the count. An incomplete profile is dropped and
  // the picture is treated as having none.
  if (iccCount > 0 && int(iccChunks.size()) == iccCount && iccChunks.begin()->first == 1 &&
      iccChunks.rbegin()->first == iccCount) {
    for (auto& [index, chunk] : iccChunks) {
      out.iccProfile.insert(out.iccProfile.end(), chunk.begin(), chunk.end());
    }
  }
  return out;
}

namespace {

// A secondary image that is a gain map: Apple's auxiliary HDR gain map (its XMP names the
// type "urn:com:apple:photo:2020:aux:hdrgainmap"), an ISO 21496-1 gain map (APP2 with the
// standard's URN), or the Adobe/Android form of the same (XMP in the "hdrgm" namespace).
bool isGainMapImage(ByteView image) {
  std::vector<Segment> segments;
  // The bytes come from an offset stored in the file and need not be a JPEG at all. In that case
  // the answer is simply no.
  try {
    segments = jpegSegments(image);
  } catch (const ImageError&) {
    return false;
  }
  // The explicit length leaves out the terminating zero, so the comparison below covers only the
  // visible text.
  static constexpr std::string_view kIsoUrn("urn:iso:std:iso:ts:21496:-1", 27);
  for (const Segment& s : segments) {
    const std::string_view payload(reinterpret_cast<const char*>(image.data() + s.payload), s.length);
    if (s.marker == 0xE2 && payload.substr(0, kIsoUrn.size()) == kIsoUrn) return true;
    // XMP shares its marker with EXIF, so the identifier at the start is tested before the text is
    // searched.
    if (s.marker == 0xE1 && payload.find("http://ns.adobe.com/xap/1.0/") == 0 &&
        (payload.find("urn:com:apple:photo:2020:aux:hdrgainmap") != std::string_view::npos ||
         payload.find("hdrgm:") != std::string_view::npos)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool jpegHasGainMap(ByteView b) {
  // Finds the secondary images through the index in the primary's header and tests each one's own
  // segments. Damaged data gives false, not an exception.
  std::vector<Segment> segments;
  try {
    segments = jpegSegments(b);
  } catch (const ImageError&) {
    return false;
  }
  for (const Segment& s : segments) {
    // The Multi-Picture Format index: a TIFF structure after "MPF\0" whose MP entries give
    // each image's size and offset (from the TIFF header; the primary's offset is 0).
    if (s.marker != 0xE2 || s.length < 12 || std::memcmp(b.data() + s.payload, "MPF", 4) != 0) continue;
    // Offsets in the index count from this point, the TIFF header after the four identifying
    // bytes, and not from the start of the file. The length check above guarantees 8 bytes here,
    // enough for the header.
    const std::size_t base = s.payload + 4;
    const ByteView tiff = b.subspan(base, s.length - 4);
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) continue;
    // The two readers do no bounds checking, so each use below follows a test that the bytes are
    // there.
    auto u16 = [&](std::size_t at) -> std::uint32_t {
      return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t { return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2); };
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory, which starts with a
    // two-byte entry count.
    const std::size_t ifd = u32(4);
    if (ifd + 2 > tiff.size()) continue;
    const std::size_t count = u16(ifd);
    // The count comes from the file, so the loop also stops at the last 12-byte entry that fits
    // completely.
    for (std::size_t i = 0; i < count && ifd + 2 + (i + 1) * 12 <= tiff.size(); ++i) {
      const std::size_t entry = ifd + 2 + i * 12;
      if (u16(entry) != 0xB002) continue;  // MPEntry
      // The entry's count field gives the length of the image list in bytes, and its value field
      // says where the list lies.
      const std::size_t bytes = u32(entry + 4), at = u32(entry + 8);
      if (bytes > tiff.size() || at > tiff.size() - bytes) break;
      // Each image takes 16 bytes: attributes in the first four, then size and offset, then four
      // bytes not needed here. A 48-byte list describes three images.
      for (std::size_t e = 0; e + 16 <= bytes; e += 16) {
        const std::size_t size = u32(at + e + 4), offset = u32(at + e + 8);
        if (offset == 0 || size == 0) continue;  // the primary image
        // The offset is checked first, so the subtraction for the size cannot go below zero. A bad
        // entry is skipped and the others are still tried.
        if (offset > b.size() - base || size > b.size() - base - offset) continue;
        if (isGainMapImage(b.subspan(base + offset, size))) return true;
      }
    }
  }
  return false;
}

// Reports the size as stored, with the orientation beside it, for JPEG, PNG, TIFF and HEIF alike.
// A JPEG is read from its segments without decoding the scan, so damage there goes unnoticed.
ImageProperties readProperties(const std::filesystem::path& path, const Limits& limits) {
  Bytes bytes = readFile(path, limits);
  if (isJpeg(bytes)) {
    auto meta = readJpegMetadata(bytes);
    checkSize(meta.width, meta.height, limits);
    ImageProperties p;
    p.format = ImageFormat::jpeg;
    p.pixelWidth = meta.width;
    p.pixelHeight = meta.height;
    if (meta.exif) {
      p.orientation = meta.exif->orientation.value_or(1);
      p.appleMakerNote = std::move(meta.exif->appleMakerNote);
    }
    p.iccProfile = std::move(meta.iccProfile);
    return p;
  }
  if (isHeif(bytes)) {
    return heifProperties(bytes, limits);
  }
  if (isPng(bytes)) {
    return pngProperties(bytes, limits);
  }
  if (isTiff(bytes)) {
    return tiffProperties(bytes, limits);
  }
  throw ImageError(fmt::format("{} is neither JPEG, HEIF, PNG nor TIFF", path.filename().string()));
}

// Applies no orientation, so a JPEG, PNG or TIFF comes out as its rows are stored, while a HEIF is
// already turned. The colour goes to the default BT.709 gamut.
Bitmap decode(const std::filesystem::path& path, PixelFormat format, const Limits& limits) {
  return decodeBytes(readFile(path, limits), format, limits, path);
}

Bitmap decodeUpright(const std::filesystem::path& path, PixelFormat format, const Limits& limits, OutputGamut gamut) {
  return decodeUprightData(readFile(path, limits), format, limits, gamut);
}

// Decodes first and turns last, with the orientation read again from the same bytes. The word
// passed as the path appears only in the message for an unknown format.
Bitmap decodeUprightData(const Bytes& bytes, PixelFormat format, const Limits& limits, OutputGamut gamut) {
  if (bytes.size() > limits.maxFileBytes) throw ImageError("picture data too large");
  Bitmap bitmap = decodeBytes(bytes, format, limits, "picture",
                              gamut == OutputGamut::displayP3 ? colour::Gamut::displayP3 : colour::Gamut::bt709);
  if (isJpeg(bytes)) {
    const JpegMetadata meta = readJpegMetadata(bytes);
    return orient(bitmap, meta.exif ? meta.exif->orientation.value_or(1) : 1);
  }
  if (isPng(bytes)) {
    const auto exif = pngExif(bytes);
    return orient(bitmap, exif ? exif->orientation.value_or(1) : 1);
  }
  // The range was already reduced to 1 to 8 by tiffProperties.
  if (isTiff(bytes)) return orient(bitmap, tiffProperties(bytes, limits).orientation);
  return bitmap;  // HEIF comes turned by libheif
}

// Shrinks by averaging the block of source pixels under each output pixel, and does not enlarge: a
// picture that fits is returned as a copy. Colour premultiplied by alpha averages correctly, so
// transparent pixels do not tint their neighbours.
Bitmap fitWithin(const Bitmap& in, int maxSide) {
  if (maxSide < 1) throw ImageError("fitWithin: the side limit must be positive");
  const int longest = std::max(in.width, in.height);
  if (longest <= maxSide) return in;
  const double factor = double(maxSide) / double(longest);
  // Very thin pictures keep at least one pixel. 10000x3 fitted to 100 would give a height of 0.03,
  // which rounds to 0.
  const int width = std::max(1, int(std::lround(in.width * factor)));
  const int height = std::max(1, int(std::lround(in.height * factor)));
  Bitmap out = Bitmap::make(width, height, in.format);
  const int bpp = in.bytesPerPixel();
  // Source columns and rows each output pixel covers: [start, end).
  auto span = [](int index, int outSize, int inSize) {
    // Neighbouring spans share their boundary, so no source pixel is skipped or counted twice. Ten
    // columns onto four give 0-2, 2-5, 5-7 and 7-10. The product is 64 bits wide because index
    // times size can exceed an int.
    const int start = int(std::int64_t(index) * inSize / outSize);
    const int end = std::max(start + 1, int(std::int64_t(index + 1) * inSize / outSize));
    return std::pair{start, std::min(end, inSize)};
  };
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(bpp));
  for (int y = 0; y < height; ++y) {
    const auto [y0, y1] = span(y, height, in.height);
    for (int x = 0; x < width; ++x) {
      const auto [x0, x1] = span(x, width, in.width);
      std::fill(sums.begin(), sums.end(), 0u);
      for (int sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = in.pixels.data() + std::size_t(sy) * in.stride();
        for (int sx = x0; sx < x1; ++sx) {
          for (int c = 0; c < bpp; ++c) sums[std::size_t(c)] += row[std::size_t(sx) * std::size_t(bpp) + std::size_t(c)];
        }
      }
      const std::uint32_t count = std::uint32_t(y1 - y0) * std::uint32_t(x1 - x0);
      std::uint8_t* dst = out.pixels.data() + std::size_t(y) * out.stride() + std::size_t(x) * std::size_t(bpp);
      // Half the count is added to round to nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4
      // = 3. The count is at least 1, as each span holds at least one pixel.
      for (int c = 0; c < bpp; ++c) dst[c] = std::uint8_t((sums[std::size_t(c)] + count / 2) / count);
    }
  }
  return out;
}

namespace {

// Whether a picture of width × height shows the shape of one of shapeWidth × shapeHeight, to
// within the rounding of a small picture's whole pixels.
bool sameShape(int width, int height, int shapeWidth, int shapeHeight) {
  // The tolerance is 3 percent of the expected ratio. For 4000x3000, about 1.333, a 160x120
  // thumbnail matches exactly, while 120x160 with 0.75 is far outside.
  const double ratio = double(width) / height, shape = double(shapeWidth) / shapeHeight;
  return std::abs(ratio - shape) <= 0.03 * shape;
}

// A HEIF's picture for a thumbnail: the smallest thumbnail stored with the primary picture
// that still reaches maxSide, else the primary itself. libheif turns a picture by the rotation
// and mirroring its own item states; phones state them on the primary only, keeping the
// photo's EXIF orientation equal to them, and store the thumbnail as the sensor saw it. So a
// stored thumbnail is turned by the EXIF orientation, unless its shape shows it needs no
// quarter turn where the orientation says one (it states its own turn, or the primary was
// stored upright); a half turn or a mirror does not show in the shape and is taken as stated.
// A stored thumbnail that then does not show the primary's shape, or does not decode, is
// passed over.
Bitmap heifThumbnail(const Bytes& bytes, int maxSide, PixelFormat format, const Limits& limits) {
  const OpenHeif heif = openHeif(bytes, limits);
  heif_image_handle* primary = heif.handle.get();
  checkSize(heif_image_handle_get_ispe_width(primary), heif_image_handle_get_ispe_height(primary), limits);
  // These are the dimensions after the primary's own rotation, unlike the coded ones checked
  // above. The thumbnails are compared with this shape.
  const int shownWidth = heif_image_handle_get_width(primary), shownHeight = heif_image_handle_get_height(primary);
  std::vector<heif_item_id> ids(std::size_t(std::clamp(heif_image_handle_get_number_of_thumbnails(primary), 0, 16)));
  // Shrinks the list to the number of entries libheif really filled in, so no zero left over is
  // used as an item.
  ids.resize(std::size_t(std::max(0, heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), int(ids.size())))));
  // Declared after `heif`, so the thumbnail handles are released before the context they belong
  // to.
  std::vector<std::pair<int, HeifHandle>> stored;  // longer side, thumbnail
  for (const heif_item_id id : ids) {
    heif_image_handle* raw = nullptr;
    if (heif_image_handle_get_thumbnail(primary, id, &raw).code != heif_error_Ok || !raw) continue;
    HeifHandle thumbnail(raw);
    const int side = std::max(heif_image_handle_get_width(raw), heif_image_handle_get_height(raw));
    // Smaller thumbnails are left out, because they would have to be enlarged or shown below the
    // size asked for.
    if (side >= maxSide) stored.emplace_back(side, std::move(thumbnail));
  }
  // The smallest sufficient one comes first, so the least decoding is tried first and larger ones
  // serve only when it fails.
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!stored.empty()) {
    const auto exif = heifExif(primary);
    const int orientation = exif ? exif->orientation.value_or(1) : 1;
    const bool quarter = orientation >= 5 && orientation <= 8;
    for (const auto& [side, thumbnail] : stored) {
      // A thumbnail stating no colour of its own has the primary's.
      heif_image_handle* colourOf = heif_image_handle_get_color_profile_type(thumbnail.get()) ==
                                            heif_color_profile_type_not_present
                                        ? primary
                                        : thumbnail.get();
      try {
        Bitmap picture = decodeHeifItem(thumbnail.get(), heifColour(colourOf, colour::Gamut::bt709), format, limits);
        // Take orientation 6 and a primary shown as 3000x4000. A 240x320 thumbnail already has
        // that shape and is left alone, while 320x240 matches only when turned. A square matches
        // both ways, so the second test fails and the EXIF orientation applies.
        const bool roundAlready = quarter && sameShape(picture.width, picture.height, shownWidth, shownHeight) &&
                                  !sameShape(picture.height, picture.width, shownWidth, shownHeight);
        picture = orient(picture, roundAlready ? 1 : orientation);
        if (sameShape(picture.width, picture.height, shownWidth, shownHeight)) return picture;
      } catch (const ImageError&) {
        // A broken thumbnail leaves the primary picture.
      }
    }
  }
  // The primary is turned by libheif during decoding, so no orient() follows.
  return decodeHeifItem(primary, heifColour(primary, colour::Gamut::bt709), format, limits);
}

}  // namespace

// Each format takes its cheapest way to a picture at least maxSide long, and fitWithin then brings
// it down to the exact size. The result can be smaller when the original is.
Bitmap decodeThumbnail(const std::filesystem::path& path, int maxSide, PixelFormat format, const Limits& limits) {
  if (maxSide < 1) throw ImageError("decodeThumbnail: the side limit must be positive");
  const Bytes bytes = readFile(path, limits);
  if (isJpeg(bytes)) {
    const JpegMetadata meta = readJpegMetadata(bytes);
    // The scale can be chosen before the picture is turned, since a quarter turn exchanges the
    // sides but leaves the longer one the same.
    Bitmap bitmap = decodeJpeg(bytes, format, limits, maxSide);
    manageColour(bitmap, meta.iccProfile, colour::Gamut::bt709);
    return fitWithin(orient(bitmap, meta.exif ? meta.exif->orientation.value_or(1) : 1), maxSide);
  }
  if (isHeif(bytes)) return fitWithin(heifThumbnail(bytes, maxSide, format, limits), maxSide);
  // PNG and TIFF have no reduced decode here, so the whole picture is read first. Unknown formats
  // are refused inside this call.
  return fitWithin(decodeUprightData(bytes, format, limits), maxSide);
}

namespace {

// Where displayed pixel (x, y) is stored: (sx0 + x·sxX + y·sxY, sy0 + x·syX + y·syY).
struct StoredAt {
  int sx0, sxX, sxY, sy0, syX, syY;
};

// Takes the stored width and height, not the displayed ones. For orientation 6 and a stored 4x3
// picture, h is 2 and the row reads {0, 0, 1, 2, -1, 0}: displayed (0, 0) comes from stored (0,
// 2), the bottom left, and displayed (2, 0) from stored (0, 0).
StoredAt storedAt(int orientation, int width, int height) {
  const int w = width - 1, h = height - 1;
  switch (orientation) {
    case 2: return {w, -1, 0, 0, 0, 1};
    case 3: return {w, -1, 0, h, 0, -1};
    case 4: return {0, 1, 0, h, 0, -1};
    case 5: return {0, 0, 1, 0, 1, 0};
    case 6: return {0, 0, 1, h, -1, 0};
    case 7: return {w, 0, -1, h, -1, 0};
    case 8: return {w, 0, -1, 0, 1, 0};
    default: return {0, 1, 0, 0, 0, 1};
  }
}

// Each displayed row gathers its pixels along one straight walk through the stored picture.
template <int N>
void orientRows(const std::uint8_t* src, std::ptrdiff_t srcStride, int outWidth, int outHeight, const StoredAt& at,
                int bytesPerPixel, std::uint8_t* dst, std::size_t dstStride) {
  // A non-zero N fixes the pixel size at compile time, so the copy in the inner loop becomes a
  // plain move. N of 0 falls back to the size given at run time.
  const int bpp = N > 0 ? N : bytesPerPixel;
  // Distance in bytes between the sources of two neighbouring displayed pixels. It is negative
  // when the walk goes left or up, hence the signed type: orientation 6 steps back by one whole
  // stored row.
  const std::ptrdiff_t step = std::ptrdiff_t(at.sxX) * bpp + std::ptrdiff_t(at.syX) * srcStride;
  for (int y = 0; y < outHeight; ++y) {
    const std::uint8_t* from = src + std::ptrdiff_t(at.sy0 + y * at.syY) * srcStride +
                               std::ptrdiff_t(at.sx0 + y * at.sxY) * bpp;
    std::uint8_t* to = dst + std::size_t(y) * dstStride;
    // The source and destination must not overlap, as pixels are written in a different order from
    // the one they are read in.
    for (int x = 0; x < outWidth; ++x, from += step, to += bpp) std::memcpy(to, from, std::size_t(N > 0 ? N : bpp));
  }
}

}  // namespace

// The caller provides the destination with the sides already exchanged for orientations 5 to 8,
// and dstStride has to suit that width. Both strides are in bytes and may include padding.
void orientPixels(const std::uint8_t* src, std::size_t srcStride, int width, int height, int bytesPerPixel,
                  int orientation, std::uint8_t* dst, std::size_t dstStride) {
  if (width <= 0 || height <= 0) return;
  // Upright or out-of-range values mean a plain copy, done row by row because the two strides may
  // differ.
  if (orientation <= 1 || orientation > 8) {
    for (int y = 0; y < height; ++y) {
      std::memcpy(dst + std::size_t(y) * dstStride, src + std::size_t(y) * srcStride,
                  std::size_t(width) * std::size_t(bytesPerPixel));
    }
    return;
  }
  const bool swap = orientation >= 5;
  const int outWidth = swap ? height : width, outHeight = swap ? width : height;
  const StoredAt at = storedAt(orientation, width, height);
  const auto stride = std::ptrdiff_t(srcStride);
  // The common sizes get their own instance: 3 for RGB, 4 for BGRA and 8 for four 16-bit samples.
  // Other sizes work the same way through the general one.
  switch (bytesPerPixel) {
    case 3: orientRows<3>(src, stride, outWidth, outHeight, at, 3, dst, dstStride); break;
    case 4: orientRows<4>(src, stride, outWidth, outHeight, at, 4, dst, dstStride); break;
    case 8: orientRows<8>(src, stride, outWidth, outHeight, at, 8, dst, dstStride); break;
    default: orientRows<0>(src, stride, outWidth, outHeight, at, bytesPerPixel, dst, dstStride); break;
  }
}

Bitmap orient(const Bitmap& in, int orientation) {
  // The same values that orientPixels copies unchanged are returned directly, without building a
  // second bitmap by rows.
  if (orientation <= 1 || orientation > 8) {
    return in;
  }
  const bool swap = orientation >= 5;
  Bitmap out = Bitmap::make(swap ? in.height : in.width, swap ? in.width : in.height, in.format);
  orientPixels(in.pixels.data(), in.stride(), in.width, in.height, in.bytesPerPixel(), orientation, out.pixels.data(),
               out.stride());
  return out;
}

// Lets TurboJPEG compress the pixels, then builds a new file around its output: start marker,
// EXIF, ICC chunks, and after them the encoder's tables, frame and scan. The orientation is only
// recorded in the EXIF, and the pixels are not turned.
Bytes encodeJpeg(const Bitmap& bitmap, const JpegOptions& options) {
  checkSize(bitmap.width, bitmap.height, Limits{});
  // TurboJPEG reads height rows of stride bytes without knowing the buffer's size, so a bitmap
  // whose fields were changed by hand is refused here.
  if (bitmap.pixels.size() != bitmap.stride() * std::size_t(bitmap.height)) {
    throw ImageError("bitmap size does not match its pixels");
  }
  if (options.quality < 1 || options.quality > 100) {
    throw ImageError(fmt::format("JPEG quality {} is not 1...100", options.quality));
  }
  TjHandle tj(tjInitCompress());
  if (!tj) {
    throw ImageError("TurboJPEG unavailable");
  }
  // The null pointer makes TurboJPEG allocate the output itself. `frame` below is only a view of
  // it, so this object has to live until the last copy.
  TjBuffer encoded;
  unsigned long size = 0;
  int pixelFormat = bitmap.format == PixelFormat::bgra ? TJPF_BGRA : TJPF_RGB;
  if (tjCompress2(tj.get(), bitmap.pixels.data(), bitmap.width, int(bitmap.stride()), bitmap.height, pixelFormat,
                  &encoded.data, &size, TJSAMP_420, options.quality, TJFLAG_ACCURATEDCT) != 0) {
    throw ImageError(fmt::format("JPEG encoding: {}", tjGetErrorStr2(tj.get())));
  }
  ByteView frame(encoded.data, size);

  Bytes out = {0xFF, 0xD8};
  auto segment = [&](std::uint8_t marker, std::initializer_list<ByteView> parts) {
    // Starts at 2 because the stored length counts its own two bytes. The field has 16 bits, so a
    // larger total would be cut off and the file could not be walked.
    std::size_t length = 2;
    for (auto p : parts) {
      length += p.size();
    }
    if (length > 0xFFFF) {
      throw ImageError("JPEG segment too large");
    }
    out.insert(out.end(), {0xFF, marker, std::uint8_t(length >> 8), std::uint8_t(length)});
    for (auto p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
  };
  ExifWrite exif;
  exif.orientation = options.orientation;
  exif.pixelWidth = std::uint32_t(bitmap.width);
  exif.pixelHeight = std::uint32_t(bitmap.height);
  exif.appleMakerNote = options.appleMakerNote;
  // A picture with a profile of its own is not marked as sRGB in the EXIF, so readers look to the
  // profile.
  exif.uncalibrated = !options.iccProfile.empty();
  Bytes tiff = buildExif(exif);
  segment(0xE1, {ByteView(reinterpret_cast<const std::uint8_t*>(kExifId), 6), tiff});
  if (!options.iccProfile.empty()) {
    // The most profile data one segment can hold: 65535 less 2 for the length and 14 for the chunk
    // header.
    constexpr std::size_t kChunk = 65519;
    // Rounds up, so 70000 bytes make two chunks, of 65519 and 4481 bytes.
    std::size_t chunks = (options.iccProfile.size() + kChunk - 1) / kChunk;
    // The number and the total are stored in one byte each.
    if (chunks > 255) {
      throw ImageError("ICC profile too large for JPEG");
    }
    for (std::size_t i = 0; i < chunks; ++i) {
      std::uint8_t head[14];
      std::memcpy(head, kIccId, 12);
      // Numbering starts at 1, which readJpegMetadata requires before it joins the chunks.
      head[12] = std::uint8_t(i + 1);
      head[13] = std::uint8_t(chunks);
      ByteView part = ByteView(options.iccProfile).subspan(i * kChunk, std::min(kChunk, options.iccProfile.size() - i * kChunk));
      segment(0xE2, {ByteView(head, 14), part});
    }
  }
  // Copy TurboJPEG's segments after its SOI, leaving out its JFIF APP0.
  for (const Segment& s : jpegSegments(frame)) {
    // JFIF and EXIF each expect to be the first segment, and the EXIF has already been written
    // there. The fifth byte compared is the zero after the name.
    bool jfif = s.marker == 0xE0 && s.length >= 5 && std::memcmp(frame.data() + s.payload, "JFIF", 5) == 0;
    if (jfif) {
      continue;
    }
    // The scan header is the last segment listed, so everything from it to the end, with the
    // compressed data and the end marker, is copied in one piece.
    if (s.marker == 0xDA) {
      out.insert(out.end(), frame.begin() + std::ptrdiff_t(s.start), frame.end());
      return out;
    }
    out.insert(out.end(), frame.begin() + std::ptrdiff_t(s.start), frame.begin() + std::ptrdiff_t(s.payload + s.length));
  }
  throw ImageError("JPEG encoder gave no scan");
}

void writeImageFile(const std::filesystem::path& path, ByteView bytes) {
  // O_NONBLOCK keeps open() from waiting for a FIFO's reader; the type check refuses it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) throw ImageError(fmt::format("cannot write {}", path.string()));
  struct stat info {};
  // Old contents are cut off only once the descriptor is known to be a regular file, which is why
  // open() is not asked to truncate.
  bool written = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) == 0;
  // write() may take only part of the data, so the loop goes on from `done`. A failure sets the
  // flag instead of throwing, so that the descriptor is still closed below.
  for (std::size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
    } else {
      done += std::size_t(n);
    }
  }
  // Closing can report an error from a delayed write, so its result counts too. It runs whatever
  // happened before, and only then is the exception thrown.
  if (::close(fd) != 0) written = false;
  if (!written) throw ImageError(fmt::format("cannot write {}", path.string()));
}

void writeJpeg(const std::filesystem::path& path, const Bitmap& bitmap, const JpegOptions& options) {
  // The picture is encoded completely before the file is opened, so an encoding error leaves an
  // existing file as it was.
  writeImageFile(path, encodeJpeg(bitmap, options));
}

}  // namespace tessel::image
