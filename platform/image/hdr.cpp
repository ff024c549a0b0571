/*
 * Tells whether a still picture is HDR, decodes HLG and PQ stills to 16-bit RGBA, and writes
 * 10-bit HEVC pictures as HEIF. Both readers first split on isHeif: HEIF files go through libheif
 * by way of openPrimary, others are loaded whole by fileBytes and judged by their JPEG gain map or
 * stated code points. libheif objects are handed to a unique_ptr as soon as they are obtained, so
 * early returns and throws release them. The writer builds the complete file in memory and touches
 * the disk only at its last step.
 */
#include "platform/image/hdr.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "platform/quicktime/atom.h"

namespace tessel::image {
namespace {

struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct EncoderDeleter {
  void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct NclxDeleter {
  void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};
struct OptionsDeleter {
  void operator()(heif_encoding_options* o) const { heif_encoding_options_free(o); }
};

// Turns a libheif failure into an ImageError that begins with the step that failed.
void check(heif_error e, const char* what) {
  if (e.code != heif_error_Ok) {
    throw ImageError(std::string(what) + ": " + (e.message ? e.message : "libheif error"));
  }
}

// The members are destroyed in reverse order, so the handle is released before the context it came
// from.
struct Primary {
  std::unique_ptr<heif_context, ContextDeleter> context;
  std::unique_ptr<heif_image_handle, HandleDeleter> handle;
};

Primary openPrimary(const std::filesystem::path& path) {
  Primary p;
  p.context.reset(heif_context_alloc());
  if (!p.context) throw ImageError("libheif context unavailable");
  // Set before the read so that it holds while the file is parsed. These are the default limits;
  // decodeHdrStill applies its caller's own afterwards.
  heif_context_set_maximum_image_size_limit(p.context.get(), Limits{}.maxSide);
  check(heif_context_read_from_file(p.context.get(), path.c_str(), nullptr), "HEIF");
  heif_image_handle* handle = nullptr;
  check(heif_context_get_primary_image_handle(p.context.get(), &handle), "HEIF primary image");
  p.handle.reset(handle);
  return p;
}

// Looks for the 'ftyp' box type that follows the four-byte box size, not for a HEIF brand, so
// another ISO media file also answers true. A file that is missing or shorter than 12 bytes
// answers false.
bool isHeif(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char head[12] = {};
  const std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return n == sizeof head && std::memcmp(head + 4, "ftyp", 4) == 0;
}

}  // namespace

HeifColor readHeifColor(const std::filesystem::path& path) {
  Primary p = openPrimary(path);
  HeifColor color;
  color.lumaBits = heif_image_handle_get_luma_bits_per_pixel(p.handle.get());
  heif_color_profile_nclx* raw = nullptr;
  // Having no nclx profile is no error: primaries and transfer then keep their defaults from
  // HeifColor.
  if (heif_image_handle_get_nclx_color_profile(p.handle.get(), &raw).code == heif_error_Ok && raw) {
    std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(raw);
    color.primaries = int(nclx->color_primaries);
    color.transfer = int(nclx->transfer_characteristics);
  }
  return color;
}

// An ISO gain map in HEIF: an item of type 'tmap' (the tone-map derived image that pairs the
// primary with its gain map) among the items of the file's 'meta' box.
bool hasToneMapItem(const std::filesystem::path& path) {
  namespace qt = quicktime;
  // A file whose boxes cannot be read counts as having no tone-map item, which leaves the verdict
  // to the other checks in isHDRStill.
  try {
    const qt::ByteSource source = qt::ByteSource::openFile(path);
    for (const qt::Atom& meta : qt::topLevelAtoms(source)) {
      if (meta.type != qt::FourCC("meta")) continue;
      for (const qt::Atom& iinf : qt::childAtoms(source, meta, 4)) {  // 'meta' is a full box
        if (iinf.type != qt::FourCC("iinf") || iinf.payloadSize() < 6) continue;
        std::uint8_t version = 0;
        source.read(iinf.payloadOffset(), std::span(&version, 1));
        // The children start after version and flags (4 bytes) and the entry count, which takes 2
        // bytes in version 0 and 4 in later ones.
        for (const qt::Atom& infe : qt::childAtoms(source, iinf, version == 0 ? 6 : 8)) {
          if (infe.type != qt::FourCC("infe") || infe.payloadSize() < 12) continue;
          std::uint8_t head[14] = {};
          // Fourteen bytes reach the end of the item type in the longer layout: 4 of version and
          // flags, 4 of ID, 2 of protection index, 4 of type. A shorter payload leaves the rest
          // zero.
          source.read(infe.payloadOffset(), std::span(head, std::min<std::uint64_t>(sizeof head, infe.payloadSize())));
          // Versions 2 and 3: item ID of 16 or 32 bits, protection index, then the item type.
          if (head[0] < 2) continue;
          // Version 2 puts the type at 4 + 2 + 2 = 8, a wider ID moves it to 4 + 4 + 2 = 10. The
          // length test below keeps a 12-byte payload from being matched on bytes that were never
          // read.
          const std::size_t type = head[0] == 2 ? 8 : 10;
          if (type + 4 <= infe.payloadSize() && std::memcmp(head + type, "tmap", 4) == 0) return true;
        }
      }
    }
  } catch (const qt::QuickTimeError&) {
  }
  return false;
}

// The whole file when it is a regular one within the byte limit, else nothing.
std::optional<Bytes> fileBytes(const std::filesystem::path& path, const Limits& limits) {
  std::error_code ec;
  // Asked before fopen, which would wait on a named pipe that has no writer. The error_code
  // overloads report failure without throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > limits.maxFileBytes) return std::nullopt;
  Bytes bytes(size);
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return std::nullopt;
  // A file that shrank after its size was taken gives nothing, not a buffer with a tail of zeros.
  // An empty file passes with no bytes, so callers test the size before indexing.
  const bool read = std::fread(bytes.data(), 1, bytes.size(), in) == bytes.size();
  std::fclose(in);
  if (!read) return std::nullopt;
  return bytes;
}

// Takes the code points shared by nclx profiles and the ones statedCodePoints returns, so both
// kinds of file are judged alike.
bool isHdrTransfer(int transfer) {
  return transfer == heif_transfer_characteristic_ITU_R_BT_2100_0_HLG ||
         transfer == heif_transfer_characteristic_ITU_R_BT_2100_0_PQ;
}

// For HEIF, three signs are tried in turn: a tone-map item, an auxiliary gain map, then an HLG or
// PQ transfer on the primary picture. A HEIF that libheif cannot open throws ImageError, whereas
// another file that cannot be read is simply not HDR.
bool isHDRStill(const std::filesystem::path& path) {
  if (!isHeif(path)) {
    // A JPEG's gain map, or a PNG's or TIFF's own code points.
    const auto bytes = fileBytes(path, Limits{});
    if (!bytes) return false;
    if (bytes->size() >= 3 && (*bytes)[0] == 0xFF && (*bytes)[1] == 0xD8 && (*bytes)[2] == 0xFF) {
      return jpegHasGainMap(*bytes);
    }
    try {
      const auto stated = statedCodePoints(*bytes);
      return stated && isHdrTransfer(stated->transfer);
    } catch (const ImageError&) {
      return false;
    }
  }
  if (hasToneMapItem(path)) return true;
  Primary p = openPrimary(path);
  // Filter 0 leaves no kind out, so alpha and depth pictures are counted too and the type string
  // has to tell them apart.
  const int count = heif_image_handle_get_number_of_auxiliary_images(p.handle.get(), 0);
  if (count > 0) {
    // At most 64 are examined, however many the file states; the vector's size is also the
    // capacity given to libheif.
    std::vector<heif_item_id> ids(std::size_t(std::min(count, 64)));
    heif_image_handle_get_list_of_auxiliary_image_IDs(p.handle.get(), 0, ids.data(), int(ids.size()));
    for (heif_item_id id : ids) {
      heif_image_handle* aux = nullptr;
      if (heif_image_handle_get_auxiliary_image_handle(p.handle.get(), id, &aux).code != heif_error_Ok) continue;
      // Owned before the type is asked for, so that the continue below still releases the handle.
      std::unique_ptr<heif_image_handle, HandleDeleter> auxHandle(aux);
      const char* type = nullptr;
      if (heif_image_handle_get_auxiliary_type(aux, &type).code != heif_error_Ok || !type) continue;
      // The answer is kept in a bool because the string is freed on the next line.
      const bool gainMap = std::strstr(type, "hdrgainmap") != nullptr;
      heif_image_handle_free_auxiliary_types(aux, &type);
      if (gainMap) return true;
    }
  }
  // Without a gain map only the transfer can make the picture HDR, so a missing profile means it
  // is not.
  heif_color_profile_nclx* raw = nullptr;
  if (heif_image_handle_get_nclx_color_profile(p.handle.get(), &raw).code != heif_error_Ok || !raw) return false;
  std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(raw);
  return isHdrTransfer(nclx->transfer_characteristics);
}

// Gives pixels only for an HLG or PQ transfer. A picture that is HDR through its gain map alone
// returns nothing here, although isHDRStill says true for it. An unreadable file or a picture
// beyond the limits throws.
std::optional<HdrStill> decodeHdrStill(const std::filesystem::path& path, const Limits& limits) {
  if (!isHeif(path)) {
    const auto bytes = fileBytes(path, limits);
    if (!bytes) throw ImageError(path.filename().string() + " is not a readable file");
    const bool jpeg = bytes->size() >= 3 && (*bytes)[0] == 0xFF && (*bytes)[1] == 0xD8;
    // A JPEG is never asked for code points; it ends at the next line with no result.
    const auto stated = jpeg ? std::nullopt : statedCodePoints(*bytes, limits);
    if (!stated || !isHdrTransfer(stated->transfer)) return std::nullopt;
    DeepBitmap deep = decodeDeepUpright(*bytes, limits);
    HdrStill out;
    out.width = deep.width;
    out.height = deep.height;
    out.primaries = stated->primaries;
    out.transfer = stated->transfer;
    out.matrix = stated->matrix;
    out.rgba = std::move(deep.rgba);
    return out;
  }
  Primary p = openPrimary(path);
  heif_color_profile_nclx* raw = nullptr;
  if (heif_image_handle_get_nclx_color_profile(p.handle.get(), &raw).code != heif_error_Ok || !raw) return std::nullopt;
  std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(raw);
  if (!isHdrTransfer(nclx->transfer_characteristics)) return std::nullopt;
  // The size stored in the file, tested before decoding so that an oversized picture is refused
  // before its pixels are allocated. The product is taken in 64 bits because two ints could
  // overflow.
  const int storedW = heif_image_handle_get_ispe_width(p.handle.get());
  const int storedH = heif_image_handle_get_ispe_height(p.handle.get());
  if (storedW < 1 || storedH < 1 || storedW > limits.maxSide || storedH > limits.maxSide ||
      std::int64_t{storedW} * storedH > limits.maxPixels) {
    throw ImageError("HEIF: picture outside the limits");
  }
  heif_image* decoded = nullptr;
  // Asks for three 16-bit little-endian samples per pixel. Default options let libheif apply the
  // file's rotation and cropping, so the result can differ from the stored size and is measured
  // again below.
  check(heif_decode_image(p.handle.get(), &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RRGGBB_LE, nullptr),
        "HEIF decode");
  std::unique_ptr<heif_image, ImageDeleter> picture(decoded);
  HdrStill out;
  out.width = heif_image_get_width(picture.get(), heif_channel_interleaved);
  out.height = heif_image_get_height(picture.get(), heif_channel_interleaved);
  if (out.width < 1 || out.height < 1 || std::int64_t{out.width} * out.height > limits.maxPixels) {
    throw ImageError("HEIF: picture outside the limits");
  }
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(picture.get(), heif_channel_interleaved, &stride);
  // Rows may be padded beyond width × 6 bytes; a smaller stride would make the loop read past the
  // end of a row.
  if (!plane || stride < out.width * 6) throw ImageError("HEIF decode gave no pixels");
  const int bits = std::clamp(heif_image_get_bits_per_pixel_range(picture.get(), heif_channel_interleaved), 8, 16);
  // The largest sample at this depth, for example 1023 for 10 bits.
  const std::uint32_t top = (1u << bits) - 1;
  out.primaries = int(nclx->color_primaries);
  out.transfer = int(nclx->transfer_characteristics);
  out.matrix = int(nclx->matrix_coefficients);
  out.rgba.resize(std::size_t(out.width) * std::size_t(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    const std::uint8_t* src = plane + std::size_t(y) * std::size_t(stride);
    std::uint16_t* dst = out.rgba.data() + std::size_t(y) * std::size_t(out.width) * 4;
    for (int x = 0; x < out.width; ++x, dst += 4) {
      for (int c = 0; c < 3; ++c) {
        const std::size_t at = (std::size_t(x) * 3 + std::size_t(c)) * 2;
        // Puts the sample together from two bytes, so neither host byte order nor alignment
        // matters. Clamping to top keeps the scaled result within 16 bits.
        const std::uint32_t v = std::min<std::uint32_t>(src[at] | (src[at + 1] << 8), top);
        // Stretches 0..top over 0..65535 with rounding. At 10 bits, 1023 gives 65535 and 512 gives
        // (512 × 65535 + 511) / 1023 = 32800. Even at 16 bits the sum stays below 2^32.
        dst[c] = std::uint16_t((v * 65535 + top / 2) / top);
      }
      // Only colour was decoded, so each pixel is made fully opaque.
      dst[3] = 65535;
    }
  }
  return out;
}

// Encodes tightly packed RGB, three 16-bit samples per pixel, with the colour code points taken
// from options. The samples are not converted to another colour space, so they must already match
// those code points.
void writeHeif10(const std::filesystem::path& path, int width, int height, const std::vector<std::uint16_t>& rgb,
                 const Heif10Options& options) {
  // The row loop below indexes rgb without further checks and relies on this exact size.
  if (width < 1 || height < 1 || rgb.size() != std::size_t(width) * std::size_t(height) * 3) {
    throw ImageError("HEIF: picture size");
  }
  std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
  if (!context) throw ImageError("libheif context unavailable");
  heif_encoder* rawEncoder = nullptr;
  check(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder), "HEVC encoder");
  std::unique_ptr<heif_encoder, EncoderDeleter> encoder(rawEncoder);
  check(heif_encoder_set_lossy_quality(encoder.get(), options.quality), "HEIF quality");
  // 4:2:0 like a camera's HEIF; x265 chooses Main 10 for 10-bit input.
  heif_encoder_set_parameter_string(encoder.get(), "chroma", "420");
  // An empty preset leaves the encoder's own default in force.
  if (!options.preset.empty()) check(heif_encoder_set_parameter_string(encoder.get(), "preset", options.preset.c_str()), "HEIF preset");

  heif_image* rawImage = nullptr;
  check(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RRGGBB_LE, &rawImage),
        "HEIF image");
  std::unique_ptr<heif_image, ImageDeleter> picture(rawImage);
  check(heif_image_add_plane(picture.get(), heif_channel_interleaved, width, height, 10), "HEIF plane");
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
  if (!plane) throw ImageError("HEIF plane");
  for (int y = 0; y < height; ++y) {
    // Rows are placed by libheif's stride, which may be wider than the picture, while the source
    // rows follow one another without gaps.
    auto* row = reinterpret_cast<std::uint16_t*>(plane + std::size_t(y) * std::size_t(stride));
    const std::uint16_t* src = rgb.data() + std::size_t(y) * std::size_t(width) * 3;
    // Dropping six bits undoes the widening in decodeHdrStill: 65535 goes back to 1023 and 32800
    // to 512.
    for (int i = 0; i < width * 3; ++i) row[i] = std::uint16_t(src[i] >> 6);  // 16 → 10 bits
  }
  std::unique_ptr<heif_color_profile_nclx, NclxDeleter> nclx(heif_nclx_color_profile_alloc());
  if (!nclx) throw ImageError("HEIF colour");
  nclx->color_primaries = heif_color_primaries(options.primaries);
  nclx->transfer_characteristics = heif_transfer_characteristics(options.transfer);
  nclx->matrix_coefficients = heif_matrix_coefficients(options.matrix);
  // The samples above use the whole span from 0 to 1023, so the profile must say full range or
  // readers would stretch them.
  nclx->full_range_flag = 1;
  check(heif_image_set_nclx_color_profile(picture.get(), nclx.get()), "HEIF colour");

  std::unique_ptr<heif_encoding_options, OptionsDeleter> encoding(heif_encoding_options_alloc());
  // The options only point at the profile; nclx keeps ownership and has to outlive the encode
  // call.
  encoding->output_nclx_profile = nclx.get();
  // libheif leaves the nclx box out by default (an old viewer workaround); the HLG cover
  // is known as HDR only through it.
  encoding->macOS_compatibility_workaround_no_nclx_profile = 0;
  heif_image_handle* rawHandle = nullptr;
  // The handle names the encoded picture inside the context, which is where the EXIF block is
  // attached.
  check(heif_context_encode_image(context.get(), picture.get(), encoder.get(), encoding.get(), &rawHandle),
        "HEIF encode");
  std::unique_ptr<heif_image_handle, HandleDeleter> handle(rawHandle);

  ExifWrite exif;
  // Orientation is only recorded here: the samples were encoded as given, and the width and height
  // are those of the unrotated picture.
  exif.orientation = options.orientation;
  exif.pixelWidth = std::uint32_t(width);
  exif.pixelHeight = std::uint32_t(height);
  exif.appleMakerNote = options.appleMakerNote;
  exif.uncalibrated = !(options.primaries == 1 && options.transfer == 13);  // anything but sRGB
  const Bytes tiff = buildExif(exif);
  // Must come before heif_context_write, which serialises what the context holds at that moment.
  check(heif_context_add_exif_metadata(context.get(), handle.get(), tiff.data(), int(tiff.size())), "HEIF EXIF");
  // Written through writeImageFile, which refuses what is not a regular file instead of waiting on it.
  heif_writer writer{};
  writer.writer_api_version = 1;
  // libheif takes a plain function pointer, so the lambda captures nothing and receives its target
  // through userdata. Appending keeps the file complete even if the data comes in several calls.
  writer.write = [](heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<Bytes*>(userdata);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
  };
  Bytes file;
  check(heif_context_write(context.get(), &writer, &file), "HEIF write");
  // Reached only after encoding and serialising have succeeded, so an earlier failure leaves
  // whatever stands at path untouched.
  writeImageFile(path, file);
}

}  // namespace tessel::image
