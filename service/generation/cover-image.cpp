/*
 * Puts the image library behind the service's own terms for the cover: decoding and JPEG writing
 * turn a std::exception into a ServiceError with a fixed user text, while the readability check
 * turns it into false.
 */
#include "service/generation/cover-image.h"

#include <iostream>

#include "service/generation/generation-texts.h"
#include "service/runtime/service-error.h"

namespace image = tessel::image;
namespace texts = kestrel::generation::texts;

namespace kestrel {

Bitmap loadCoverImage(const std::string& path) {
  try {
    return image::decodeUpright(path, image::PixelFormat::bgra);
  } catch (const std::exception&) {
    throw ServiceError("COVER_IMAGE_FAILED", texts::kCoverUnreadable, texts::kCoverUnreadableRecovery);
  }
}

void writeCoverJpeg(const Bitmap& picture, const std::filesystem::path& path, const std::string& contentIdentifier) {
  image::JpegOptions options;
  options.quality = 95;
  // The pixels are stored upright, so the orientation tag tells viewers to show them as they are.
  options.orientation = 1;
  options.appleMakerNote[image::kAppleContentIdentifierTag] = contentIdentifier;
  try {
    image::writeJpeg(path, picture, options);
  } catch (const std::exception& e) {
    // The ServiceError carries only the fixed text, so the library's reason is logged before it is
    // lost.
    std::cerr << "[LivePhotoPipeline] " << e.what() << '\n' << std::flush;
    throw ServiceError("LIVE_METADATA_FAILED", texts::kCoverPairingWriteFailed, texts::kRetryRecovery);
  }
}

bool coverImageReadable(const std::filesystem::path& path) {
  try {
    const image::ImageProperties p = image::readProperties(path);
    return p.pixelWidth > 0 && p.pixelHeight > 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kestrel
