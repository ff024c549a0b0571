/*
 * Fills 16 bytes from the kernel, or from std::random_device when that falls short, then stamps
 * the version and variant bits and prints them.
 */
#include "service/generation/uuid.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>

#include <sys/random.h>

namespace kestrel {

std::string makeUuidString() {
  std::array<uint8_t, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    // May give fewer bytes than asked, hence the loop; an error ends it.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else break;
  }
  if (got < b.size()) {  // no kernel randomness: still unique enough per process
    std::random_device device;
    for (auto& byte : b) byte = static_cast<uint8_t>(device());
  }
  // For example, 0xAB in byte 6 becomes 0x4B.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

}  // namespace kestrel
