// Feeds arbitrary bytes to decodeThumbnail as a file: for a HEIF, libheif's reading and our own
// reading of the items' rotations and mirrorings from the 'meta' box. Any input may be refused
// with ImageError; nothing else may happen.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/image/image.h"

using namespace tessel::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One file in memory for the whole run, rewritten for each input.
  static const int fd = ::memfd_create("heif-thumbnail-fuzzer", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, off_t(done));
    if (n <= 0) std::abort();
    done += std::size_t(n);
  }
  Limits small;  // pictures a seed's mutations can reach, decoded quickly
  small.maxSide = 1024;
  small.maxPixels = 1024 * 1024;
  try {
    (void)decodeThumbnail(path, 16, PixelFormat::rgb, small);
  } catch (const ImageError&) {
  }
  return 0;
}
