/*
 * Reads and writes the small part of TIFF-structured EXIF that the image code needs. On the way
 * in, Tiff checks each access, readIfd turns a directory into entries whose values are known to
 * lie inside the block, and integer or valueOf decodes them. On the way out, entries hold their
 * values as big-endian bytes, and writeIfd lays them out and reports where the value fields went
 * so that buildExif can patch a pointer. A maker note is read and built as a block of its own,
 * with offsets counted from its first byte, so it can sit anywhere inside the EXIF.
 */
#include "platform/image/exif.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

namespace tessel::image {

namespace {

enum Type : std::uint16_t {
  kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSByte = 6, kUndefined = 7,
  kSShort = 8, kSLong = 9, kSRational = 10, kFloat = 11, kDouble = 12,
};

// Bytes per element. Zero marks an unknown type, which readIfd drops, so the entries it returns
// have a real size.
std::uint32_t typeSize(std::uint16_t type) {
  switch (type) {
    case kByte: case kAscii: case kSByte: case kUndefined: return 1;
    case kShort: case kSShort: return 2;
    case kLong: case kSLong: case kFloat: return 4;
    case kRational: case kSRational: case kDouble: return 8;
    default: return 0;
  }
}

// Reads integers in the block's byte order, every access checked.
class Tiff {
 public:
  Tiff(ByteView bytes, bool bigEndian) : b_(bytes), big_(bigEndian) {}
  std::size_t size() const { return b_.size(); }
  // Compares by subtraction because offset + length could wrap. With 100 bytes, a read of 4 at 98
  // throws since only 2 remain; a read of 0 at 100 passes.
  void need(std::uint64_t offset, std::uint64_t length) const {
    if (offset > b_.size() || length > b_.size() - offset) {
      throw ExifError(fmt::format("EXIF read of {} bytes at {} past {}", length, offset, b_.size()));
    }
  }
  std::uint16_t u16(std::uint64_t o) const {
    need(o, 2);
    return big_ ? std::uint16_t(b_[o] << 8 | b_[o + 1]) : std::uint16_t(b_[o + 1] << 8 | b_[o]);
  }
  std::uint32_t u32(std::uint64_t o) const {
    need(o, 4);
    return big_ ? std::uint32_t(b_[o]) << 24 | std::uint32_t(b_[o + 1]) << 16 | std::uint32_t(b_[o + 2]) << 8 | b_[o + 3]
                : std::uint32_t(b_[o + 3]) << 24 | std::uint32_t(b_[o + 2]) << 16 | std::uint32_t(b_[o + 1]) << 8 | b_[o];
  }
  // Each half is checked by u32, so no need() call of its own is required.
  std::uint64_t u64(std::uint64_t o) const {
    return big_ ? std::uint64_t(u32(o)) << 32 | u32(o + 4) : std::uint64_t(u32(o + 4)) << 32 | u32(o);
  }
  ByteView bytes(std::uint64_t o, std::uint64_t n) const {
    need(o, n);
    return b_.subspan(o, n);
  }

 private:
  ByteView b_;
  bool big_;
};

// One directory entry. readIfd has already checked that the whole value fits in the block.
struct Entry {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::uint64_t valueOffset;  // where the value lies in the block
};

// The entries of the IFD at `offset`; values of more than four bytes are found at
// `base` + their stated offset.
std::vector<Entry> readIfd(const Tiff& t, std::uint64_t offset, std::uint64_t base) {
  std::uint16_t n = t.u16(offset);
  // The table is a 16-bit count followed by 12-byte entries: tag at 0, type at 2, count at 4,
  // value or offset at 8. Checking it whole before the reserve refuses a count the block cannot
  // hold before memory is taken for it.
  t.need(offset + 2, std::uint64_t(n) * 12);
  std::vector<Entry> out;
  out.reserve(n);
  for (std::uint16_t i = 0; i < n; ++i) {
    std::uint64_t e = offset + 2 + std::uint64_t(i) * 12;
    Entry entry{t.u16(e), t.u16(e + 2), t.u32(e + 4), e + 8};
    std::uint32_t unit = typeSize(entry.type);
    if (unit == 0) {
      continue;  // unknown type: its size is unknown, skip the entry
    }
    // Worked out in 64 bits, as 8 bytes times a 32-bit count overflows 32. Two shorts make 4 bytes
    // and sit in the entry itself; three make 6 and are found through the offset.
    std::uint64_t length = std::uint64_t(unit) * entry.count;
    if (length > 4) {
      entry.valueOffset = base + t.u32(e + 8);
    }
    // One value outside the block fails the whole directory, not just its entry.
    t.need(entry.valueOffset, length);
    out.push_back(entry);
  }
  return out;
}

// The first element as a whole number, whatever the count; nothing for an empty entry or a type
// that is not an integer.
std::optional<std::int64_t> integer(const Tiff& t, const Entry& e) {
  if (e.count < 1) {
    return std::nullopt;
  }
  switch (e.type) {
    case kByte: return t.bytes(e.valueOffset, 1)[0];
    case kSByte: return std::int8_t(t.bytes(e.valueOffset, 1)[0]);
    case kShort: return t.u16(e.valueOffset);
    // Narrowed to the signed type of the same width first, so that 0xFFFF becomes -1 and not
    // 65535.
    case kSShort: return std::int16_t(t.u16(e.valueOffset));
    case kLong: return t.u32(e.valueOffset);
    case kSLong: return std::int32_t(t.u32(e.valueOffset));
    default: return std::nullopt;
  }
}

// Text is tried first, then a single number; what remains (arrays, undefined data, empty entries)
// comes back as raw bytes, still in the block's own byte order.
MakerNoteValue valueOf(const Tiff& t, const Entry& e) {
  std::uint64_t length = std::uint64_t(typeSize(e.type)) * e.count;
  if (e.type == kAscii) {
    auto b = t.bytes(e.valueOffset, length);
    // Text stops at the first zero byte, or runs to the end of the value when there is none.
    auto end = std::find(b.begin(), b.end(), std::uint8_t(0));
    return std::string(b.begin(), end);
  }
  if (e.count == 1) {
    if (auto i = integer(t, e)) {
      return *i;
    }
    switch (e.type) {
      case kRational: {
        std::uint32_t d = t.u32(e.valueOffset + 4);
        // A zero denominator reads as 0.0, so no infinity or NaN comes out of a rational.
        return d == 0 ? 0.0 : double(t.u32(e.valueOffset)) / d;
      }
      case kSRational: {
        auto d = std::int32_t(t.u32(e.valueOffset + 4));
        return d == 0 ? 0.0 : double(std::int32_t(t.u32(e.valueOffset))) / d;
      }
      case kFloat: {
        std::uint32_t bits = t.u32(e.valueOffset);
        float f;
        // Copies the bit pattern, already put in host order by u32; a numeric cast would convert
        // the integer instead.
        std::memcpy(&f, &bits, 4);
        return double(f);
      }
      case kDouble: {
        std::uint64_t bits = t.u64(e.valueOffset);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
      }
      default: break;
    }
  }
  auto b = t.bytes(e.valueOffset, length);
  return Bytes(b.begin(), b.end());
}

constexpr char kAppleHeader[] = "Apple iOS";  // then a zero byte

}  // namespace

std::optional<std::string> makerNoteString(const AppleMakerNote& note, std::uint16_t tag) {
  auto it = note.find(tag);
  if (it == note.end() || !std::holds_alternative<std::string>(it->second)) {
    return std::nullopt;
  }
  return std::get<std::string>(it->second);
}

AppleMakerNote parseAppleMakerNote(ByteView note) {
  // Ten bytes are compared so that the literal's closing zero counts too. Sixteen is the least
  // that holds the header (10), version (2), byte order (2) and entry count (2).
  if (note.size() < 16 || std::memcmp(note.data(), kAppleHeader, 10) != 0) {
    throw ExifError("not an Apple maker note");
  }
  bool big;
  if (note[12] == 'M' && note[13] == 'M') {
    big = true;
  } else if (note[12] == 'I' && note[13] == 'I') {
    big = false;
  } else {
    throw ExifError("Apple maker note without byte order");
  }
  Tiff t(note, big);
  AppleMakerNote out;
  // The directory starts right after the byte order mark. Base 0 is the note's first byte because
  // the Tiff covers the note alone.
  for (const Entry& e : readIfd(t, 14, 0)) {
    out.emplace(e.tag, valueOf(t, e));  // the first entry of a tag wins
  }
  return out;
}

ExifFields parseExif(ByteView tiff) {
  // Eight bytes hold the byte order, the number 42 and the offset of IFD0.
  if (tiff.size() < 8) {
    throw ExifError("EXIF block too short");
  }
  bool big;
  if (tiff[0] == 'M' && tiff[1] == 'M') {
    big = true;
  } else if (tiff[0] == 'I' && tiff[1] == 'I') {
    big = false;
  } else {
    throw ExifError("EXIF block without byte order");
  }
  Tiff t(tiff, big);
  if (t.u16(2) != 42) {
    throw ExifError("EXIF block is not TIFF");
  }
  ExifFields out;
  // Offsets of directories already read. With IFD0 in it, an Exif pointer that leads back there is
  // ignored and the block is not read as its own child.
  std::set<std::uint64_t> visited;
  std::uint64_t ifd0 = t.u32(4);
  visited.insert(ifd0);
  std::optional<std::uint64_t> exifIfd;
  for (const Entry& e : readIfd(t, ifd0, 0)) {
    if (e.tag == 0x0112) {
      // A value outside 1 to 8 leaves the field as it was.
      if (auto v = integer(t, e); v && *v >= 1 && *v <= 8) {
        out.orientation = int(*v);
      }
    } else if (e.tag == 0x8769) {
      if (auto v = integer(t, e)) {
        // A negative pointer turns into a huge offset here, which the bounds check in readIfd
        // refuses.
        exifIfd = std::uint64_t(*v);
      }
    }
  }
  if (exifIfd && visited.insert(*exifIfd).second) {
    for (const Entry& e : readIfd(t, *exifIfd, 0)) {
      if (e.tag == 0xA002) {
        if (auto v = integer(t, e); v && *v >= 0) {
          out.pixelXDimension = std::uint32_t(*v);
        }
      } else if (e.tag == 0xA003) {
        if (auto v = integer(t, e); v && *v >= 0) {
          out.pixelYDimension = std::uint32_t(*v);
        }
      } else if (e.tag == 0x927C && (e.type == kUndefined || e.type == kByte)) {
        // Both accepted types have one-byte elements, so the count is the length in bytes.
        auto note = t.bytes(e.valueOffset, e.count);
        // Notes without this header are passed over without an error.
        if (note.size() >= 10 && std::memcmp(note.data(), kAppleHeader, 10) == 0) {
          try {
            out.appleMakerNote = parseAppleMakerNote(note);
          } catch (const ExifError&) {
            // A broken maker note is no maker note; the rest of the EXIF still holds.
          }
        }
      }
    }
  }
  return out;
}

// ---- writing -----------------------------------------------------------------------

namespace {

// Grows a buffer at its end, high byte first. put32 is the exception: it overwrites four bytes
// that must already be there.
class BigEndian {
 public:
  void u8(std::uint8_t v) { b.push_back(v); }
  void u16(std::uint16_t v) { u8(std::uint8_t(v >> 8)), u8(std::uint8_t(v)); }
  void u32(std::uint32_t v) { u16(std::uint16_t(v >> 16)), u16(std::uint16_t(v)); }
  void bytes(ByteView v) { b.insert(b.end(), v.begin(), v.end()); }
  void put32(std::size_t at, std::uint32_t v) {
    b[at] = std::uint8_t(v >> 24), b[at + 1] = std::uint8_t(v >> 16), b[at + 2] = std::uint8_t(v >> 8), b[at + 3] = std::uint8_t(v);
  }
  Bytes b;
};

struct OutEntry {
  std::uint16_t tag, type;
  std::uint32_t count;
  Bytes value;  // big-endian bytes of the whole value
};

// Two bytes only; writeIfd adds the zeros after them, since TIFF keeps a short value at the start
// of its four-byte field.
OutEntry shortEntry(std::uint16_t tag, std::uint16_t v) { return {tag, kShort, 1, {std::uint8_t(v >> 8), std::uint8_t(v)}}; }

OutEntry longEntry(std::uint16_t tag, std::uint32_t v) {
  BigEndian w;
  w.u32(v);
  return {tag, kLong, 1, w.b};
}

OutEntry rationalEntry(std::uint16_t tag, std::uint32_t n, std::uint32_t d) {
  BigEndian w;
  w.u32(n);
  w.u32(d);
  return {tag, kRational, 1, w.b};
}

OutEntry undefinedEntry(std::uint16_t tag, ByteView v) { return {tag, kUndefined, std::uint32_t(v.size()), Bytes(v.begin(), v.end())}; }

// Writes an IFD at the end of `w`, values that do not fit in four bytes after it (word
// aligned); offsets are counted from `base` in `w`. Returns where each entry's value field
// lies, so a pointer can be patched later.
std::vector<std::size_t> writeIfd(BigEndian& w, std::size_t base, std::vector<OutEntry> entries) {
  // TIFF wants tags in ascending order, and buildExif relies on it to find its pointer in the last
  // field.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
  std::size_t start = w.b.size();
  // Where the long values will begin: after the count, the entries and the next-IFD offset. For
  // IFD0 in buildExif that is 8 + 2 + 6 × 12 + 4 = 86, so its two rationals land at 86 and 94 and
  // the block ends at 102.
  std::size_t dataAt = start + 2 + entries.size() * 12 + 4;
  w.u16(std::uint16_t(entries.size()));
  std::vector<std::size_t> fields;
  Bytes data;
  for (const auto& e : entries) {
    w.u16(e.tag);
    w.u16(e.type);
    w.u32(e.count);
    fields.push_back(w.b.size());
    if (e.value.size() <= 4) {
      Bytes padded = e.value;
      padded.resize(4, 0);
      w.bytes(padded);
    } else {
      // Taken before the value is appended, while data.size() is still its starting position.
      w.u32(std::uint32_t(dataAt + data.size() - base));
      data.insert(data.end(), e.value.begin(), e.value.end());
      // An odd length gets a filler byte so that the next value starts on an even offset; the
      // entry's count does not include it.
      if (data.size() % 2) {
        data.push_back(0);
      }
    }
  }
  w.u32(0);  // no next IFD
  w.bytes(data);
  return fields;
}

}  // namespace

// Written in a buffer of its own, so that base 0 is the note's start. The 14 bytes before the
// directory match the offset at which parseAppleMakerNote begins reading.
Bytes buildAppleMakerNote(const AppleMakerNote& note) {
  BigEndian w;
  w.bytes(ByteView(reinterpret_cast<const std::uint8_t*>(kAppleHeader), 10));
  w.u16(1);  // version
  w.u8('M');
  w.u8('M');
  std::vector<OutEntry> entries;
  for (const auto& [tag, value] : note) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      Bytes text(s->begin(), s->end());
      // The closing zero is part of the count: "abc" counts 4 and fits in the entry, "abcd" counts
      // 5 and goes to the data area.
      text.push_back(0);
      entries.push_back({tag, kAscii, std::uint32_t(text.size()), text});
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      BigEndian v;
      v.u32(std::uint32_t(std::int32_t(*i)));
      entries.push_back({tag, kSLong, 1, v.b});
    } else if (const auto* d = std::get_if<double>(&value)) {
      BigEndian v;
      // Kept in thousandths and cut off towards zero: 0.5 becomes 500/1000 and 1.2345 becomes
      // 1234/1000.
      v.u32(std::uint32_t(std::int32_t(*d * 1000)));
      v.u32(1000);
      entries.push_back({tag, kSRational, 1, v.b});
    } else {
      entries.push_back(undefinedEntry(tag, std::get<Bytes>(value)));
    }
  }
  writeIfd(w, 0, std::move(entries));
  return w.b;
}

Bytes buildExif(const ExifWrite& fields) {
  if (fields.orientation < 1 || fields.orientation > 8) {
    throw ExifError(fmt::format("orientation {} is not 1...8", fields.orientation));
  }
  BigEndian w;
  w.u8('M');
  w.u8('M');
  w.u16(42);
  // IFD0 follows this 8-byte header directly.
  w.u32(8);
  // The Exif pointer is written as 0 because its target is known only once IFD0 and its values are
  // in place.
  auto ifd0 = writeIfd(w, 0,
                       {shortEntry(0x0112, std::uint16_t(fields.orientation)), rationalEntry(0x011A, 72, 1),
                        rationalEntry(0x011B, 72, 1), shortEntry(0x0128, 2), shortEntry(0x0213, 1),
                        longEntry(0x8769, 0)});
  if (w.b.size() % 2) {
    w.u8(0);
  }
  // The Exif IFD pointer is the last IFD0 entry (tags are sorted).
  w.put32(ifd0.back(), std::uint32_t(w.b.size()));
  const std::uint8_t version[] = {'0', '2', '3', '2'};
  const std::uint8_t components[] = {1, 2, 3, 0};
  const std::uint8_t flashpix[] = {'0', '1', '0', '0'};
  std::vector<OutEntry> exif = {undefinedEntry(0x9000, version), undefinedEntry(0x9101, components),
                                undefinedEntry(0xA000, flashpix),
                                shortEntry(0xA001, fields.uncalibrated ? std::uint16_t(0xFFFF) : std::uint16_t(1)),
                                longEntry(0xA002, fields.pixelWidth), longEntry(0xA003, fields.pixelHeight)};
  if (!fields.appleMakerNote.empty()) {
    // Order of insertion does not matter: writeIfd sorts this entry in between 0x9101 and 0xA000.
    exif.push_back(undefinedEntry(0x927C, buildAppleMakerNote(fields.appleMakerNote)));
  }
  // Base 0 again, because offsets in the Exif IFD count from the start of the TIFF block and not
  // from the IFD.
  writeIfd(w, 0, std::move(exif));
  return w.b;
}

}  // namespace tessel::image
