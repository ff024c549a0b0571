// Test support: small 16-bit RGB stills that state their colour by code points, written byte
// by byte as a camera or an editor would: a PNG with a cICP chunk, and a TIFF whose embedded
// ICC profile carries a 'cicp' tag. Nothing is compressed (stored deflate blocks, one plain
// strip), so the coded values are exactly the ones given. Header-only, test-only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/image/image.h"

namespace tessel::image::testing {

inline void putBigEndian(Bytes& out, std::uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
}
inline void putLittleEndian(Bytes& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void pngChunk(Bytes& png, const char type[4], const Bytes& data) {
  putBigEndian(png, std::uint32_t(data.size()), 4);
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  putBigEndian(png, crc32(png.data() + start, png.size() - start), 4);
}

// A width × height PNG of one 16-bit colour, with a cICP chunk when `stated`.
inline Bytes pngWithCodePoints(int width, int height, std::array<std::uint16_t, 3> rgb,
                               std::optional<CodePoints> stated) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  putBigEndian(header, std::uint32_t(width), 4);
  putBigEndian(header, std::uint32_t(height), 4);
  header.insert(header.end(), {16, 2, 0, 0, 0});  // 16 bits, truecolour, deflate, no filter, no interlace
  pngChunk(png, "IHDR", header);
  if (stated) {
    pngChunk(png, "cICP", Bytes{std::uint8_t(stated->primaries), std::uint8_t(stated->transfer),
                                std::uint8_t(stated->matrix), std::uint8_t(stated->fullRange)});
  }
  Bytes raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < width; ++x) {
      for (std::uint16_t v : rgb) putBigEndian(raw, v, 2);
    }
  }
  // zlib with stored blocks, then the Adler-32 of the data.
  Bytes z = {0x78, 0x01};
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    z.push_back(at + n == raw.size() ? 1 : 0);
    putLittleEndian(z, std::uint32_t(n), 2);
    putLittleEndian(z, std::uint32_t(~n & 0xFFFF), 2);
    z.insert(z.end(), raw.begin() + std::ptrdiff_t(at), raw.begin() + std::ptrdiff_t(at + n));
    at += n;
  }
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : raw) a = (a + v) % 65521, b = (b + a) % 65521;
  putBigEndian(z, b << 16 | a, 4);
  pngChunk(png, "IDAT", z);
  pngChunk(png, "IEND", {});
  return png;
}

// A display profile holding nothing but a 'cicp' tag (ICC.1:2022) with the code points.
inline Bytes iccWithCodePoints(const CodePoints& stated) {
  Bytes icc;
  putBigEndian(icc, 144 + 12, 4);  // size
  putBigEndian(icc, 0, 4);
  putBigEndian(icc, 0x04400000, 4);  // version 4.4
  for (const char* s : {"mntr", "RGB ", "XYZ "}) icc.insert(icc.end(), s, s + 4);
  icc.resize(36, 0);  // date
  icc.insert(icc.end(), {'a', 'c', 's', 'p'});
  icc.resize(68, 0);
  for (std::uint32_t v : {0x0000F6D6u, 0x00010000u, 0x0000D32Du}) putBigEndian(icc, v, 4);  // D50
  icc.resize(128, 0);
  putBigEndian(icc, 1, 4);  // one tag
  icc.insert(icc.end(), {'c', 'i', 'c', 'p'});
  putBigEndian(icc, 144, 4);
  putBigEndian(icc, 12, 4);
  icc.insert(icc.end(), {'c', 'i', 'c', 'p', 0, 0, 0, 0, std::uint8_t(stated.primaries), std::uint8_t(stated.transfer),
                         std::uint8_t(stated.matrix), std::uint8_t(stated.fullRange)});
  return icc;
}

// A width × height little-endian TIFF of one 16-bit colour, one uncompressed strip, with the
// ICC profile (tag 34675) when one is given.
inline Bytes tiffWithProfile(int width, int height, std::array<std::uint16_t, 3> rgb, const Bytes& icc) {
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  const std::uint32_t pixelBytes = std::uint32_t(width) * std::uint32_t(height) * 6;
  const std::uint32_t entries = icc.empty() ? 10 : 11;
  const std::uint32_t ifd = 8, ifdSize = 2 + entries * 12 + 4;
  const std::uint32_t bitsAt = ifd + ifdSize, pixelsAt = bitsAt + 6, iccAt = pixelsAt + pixelBytes;
  std::vector<Entry> table = {{256, 4, 1, std::uint32_t(width)},  {257, 4, 1, std::uint32_t(height)},
                              {258, 3, 3, bitsAt},                {259, 3, 1, 1},
                              {262, 3, 1, 2},                     {273, 4, 1, pixelsAt},
                              {277, 3, 1, 3},                     {278, 4, 1, std::uint32_t(height)},
                              {279, 4, 1, pixelBytes},            {284, 3, 1, 1}};
  if (!icc.empty()) table.push_back({34675, 7, std::uint32_t(icc.size()), iccAt});
  Bytes tiff = {'I', 'I', 42, 0};
  putLittleEndian(tiff, ifd, 4);
  putLittleEndian(tiff, entries, 2);
  for (const Entry& e : table) {
    putLittleEndian(tiff, e.tag, 2);
    putLittleEndian(tiff, e.type, 2);
    putLittleEndian(tiff, e.count, 4);
    putLittleEndian(tiff, e.value, e.type == 3 && e.count == 1 ? 2 : 4);
    if (e.type == 3 && e.count == 1) putLittleEndian(tiff, 0, 2);
  }
  putLittleEndian(tiff, 0, 4);  // no next directory
  for (int i = 0; i < 3; ++i) putLittleEndian(tiff, 16, 2);
  for (std::uint32_t i = 0; i < std::uint32_t(width) * std::uint32_t(height); ++i) {
    for (std::uint16_t v : rgb) putLittleEndian(tiff, v, 2);
  }
  tiff.insert(tiff.end(), icc.begin(), icc.end());
  return tiff;
}

}  // namespace tessel::image::testing
