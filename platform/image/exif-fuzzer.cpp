// Feeds arbitrary bytes to the EXIF reader, the Apple maker-note reader and the JPEG
// metadata reader. Any input may be refused with ExifError or ImageError; nothing else may
// happen.
#include <cstddef>
#include <cstdint>

#include "platform/image/image.h"

using namespace tessel::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(data, size);
  try {
    (void)parseExif(bytes);
  } catch (const ExifError&) {
  }
  try {
    (void)parseAppleMakerNote(bytes);
  } catch (const ExifError&) {
  }
  try {
    (void)readJpegMetadata(bytes);
  } catch (const ImageError&) {
  }
  return 0;
}
