/*
 * Converts 128-bit identifiers between sixteen raw bytes and hyphenated hexadecimal text, and
 * fills new ones from random words. Parsing packs two digits into each byte, high half first, and
 * `text()` unpacks them in the same order, so text that parses comes back unchanged except for
 * letter case.
 */
#include "core/model/uuid.h"

#include <random>

namespace tessel::core {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int d = hexDigit(text[i]);
    if (d < 0) return std::nullopt;
    // The first digit of a pair lands in the high half: "A3" gives 0xA0, then 0xA3. Length 36 less
    // four hyphens leaves 32 digits, so the byte index stays within 0...15.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? d << 4 : d));
    ++nibble;
  }
  return Uuid(bytes);
}

Uuid Uuid::random() {
  // random_device reads the kernel's random source; a fresh one per call keeps this
  // free of shared state.
  std::random_device device;
  Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  // The version and variant bits overwrite random ones, leaving 122 random bits: 0xFF becomes 0x4F
  // here and 0xBF on the next line.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::string Uuid::text() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0F]);
  }
  return out;
}

}  // namespace tessel::core

std::size_t std::hash<tessel::core::Uuid>::operator()(const tessel::core::Uuid& id) const noexcept {
  // FNV-1a over the bytes: random identifiers spread well under any simple mix.
  std::size_t h = 1469598103934665603ull;
  for (std::uint8_t b : id.bytes()) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}
