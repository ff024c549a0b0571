// Test-only: stills carrying gain maps, made in memory with our own JPEG writer. A JPEG gain
// map is a secondary image found through the primary's Multi-Picture Format index (APP2
// "MPF"); what marks it as a gain map is a segment of its own: Apple's auxiliary-image XMP,
// or the ISO 21496-1 APP2. The HEIF form is an item of type 'tmap' in the file's item list.
#pragma once

#include <cstring>
#include <string>

#include "platform/image/image.h"

namespace tessel::image::testing {

enum class GainMapMark { none, apple, iso };

inline void put16(Bytes& out, unsigned v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
inline void put32(Bytes& out, std::uint32_t v) {
  out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

// `jpeg` with one marker segment added right after its SOI.
inline Bytes withSegment(const Bytes& jpeg, std::uint8_t marker, const Bytes& payload) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  const std::size_t length = payload.size() + 2;
  out.insert(out.end(), {0xFF, marker, std::uint8_t(length >> 8), std::uint8_t(length)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A grey JPEG followed by a secondary image marked as `mark` (none: a plain second picture).
inline Bytes jpegWithSecondaryImage(GainMapMark mark) {
  Bitmap base = Bitmap::make(32, 32, PixelFormat::rgb);
  std::fill(base.pixels.begin(), base.pixels.end(), 128);
  Bitmap map = Bitmap::make(16, 16, PixelFormat::rgb);
  std::fill(map.pixels.begin(), map.pixels.end(), 200);
  Bytes secondary = encodeJpeg(map, JpegOptions{});
  if (mark == GainMapMark::apple) {
    Bytes xmp = text("http://ns.adobe.com/xap/1.0/");
    xmp.push_back(0);
    const Bytes body = text(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description xmlns:apdi=\"http://ns.apple.com/pixeldatainfo/1.0/\">"
        "<apdi:AuxiliaryImageType>urn:com:apple:photo:2020:aux:hdrgainmap</apdi:AuxiliaryImageType>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>");
    xmp.insert(xmp.end(), body.begin(), body.end());
    secondary = withSegment(secondary, 0xE1, xmp);
  } else if (mark == GainMapMark::iso) {
    Bytes iso = text("urn:iso:std:iso:ts:21496:-1");
    iso.insert(iso.end(), {0, 0, 0, 0, 0});  // minimum and writer versions
    secondary = withSegment(secondary, 0xE2, iso);
  }
  const Bytes primary = encodeJpeg(base, JpegOptions{});

  // MPF index: "MPF\0", a little-endian TIFF header, one directory of three entries (version,
  // number of images, MP entries at offset 50), then two 16-byte MP entries.
  Bytes mpf = text("MPF");
  mpf.push_back(0);
  mpf.insert(mpf.end(), {'I', 'I', 42, 0});
  put32(mpf, 8);
  put16(mpf, 3);
  put16(mpf, 0xB000), put16(mpf, 7), put32(mpf, 4), mpf.insert(mpf.end(), {'0', '1', '0', '0'});
  put16(mpf, 0xB001), put16(mpf, 4), put32(mpf, 1), put32(mpf, 2);
  put16(mpf, 0xB002), put16(mpf, 7), put32(mpf, 32), put32(mpf, 50);
  put32(mpf, 0);
  const std::size_t indexLength = 4 + 50 + 32;
  const std::size_t primaryLength = primary.size() + 4 + indexLength;  // + marker and length field
  const std::size_t tiffStart = 2 + 4 + 4;                           // SOI, APP2 header, "MPF\0"
  put32(mpf, 0x20030000), put32(mpf, std::uint32_t(primaryLength)), put32(mpf, 0), put32(mpf, 0);
  put32(mpf, 0), put32(mpf, std::uint32_t(secondary.size())), put32(mpf, std::uint32_t(primaryLength - tiffStart)),
      put32(mpf, 0);
  Bytes file = withSegment(primary, 0xE2, mpf);
  file.insert(file.end(), secondary.begin(), secondary.end());
  return file;
}

// The box structure of an HEIF whose item list holds a 'tmap' item (the ISO gain map's
// tone-map image) beside its coded picture (boxes only: nothing to decode).
inline Bytes heifItemList(bool toneMap = true) {
  auto box = [](const char* type, const Bytes& body) {
    Bytes out;
    const std::uint32_t size = std::uint32_t(body.size() + 8);
    out.insert(out.end(), {std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8), std::uint8_t(size)});
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto infe = [&](std::uint8_t id, const char* type) {
    Bytes body = {2, 0, 0, 0, 0, id, 0, 0};  // version 2, item ID, protection index
    body.insert(body.end(), type, type + 4);
    body.push_back(0);  // empty name
    return box("infe", body);
  };
  Bytes items = {0, 0, 0, 0, 0, std::uint8_t(toneMap ? 2 : 1)};  // version 0, 16-bit count
  const Bytes picture = infe(1, "hvc1");
  items.insert(items.end(), picture.begin(), picture.end());
  if (toneMap) {
    const Bytes map = infe(2, "tmap");
    items.insert(items.end(), map.begin(), map.end());
  }
  Bytes meta = {0, 0, 0, 0};
  Bytes handler = {0, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'c', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes hdlr = box("hdlr", handler), iinf = box("iinf", items);
  meta.insert(meta.end(), hdlr.begin(), hdlr.end());
  meta.insert(meta.end(), iinf.begin(), iinf.end());
  Bytes file = box("ftyp", text(std::string("heic") + std::string(4, '\0') + "mif1heic" + (toneMap ? "tmap" : "")));
  const Bytes metaBox = box("meta", meta);
  file.insert(file.end(), metaBox.begin(), metaBox.end());
  return file;
}

}  // namespace tessel::image::testing
