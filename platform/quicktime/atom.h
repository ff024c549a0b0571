// Bounds-checked reading of QuickTime atoms (the box structure of ISO base media files).
//
// A ByteSource is a read-only byte range, in memory or in a file read on demand, so that a
// movie's moov can be walked without loading its media data. Every read is checked against
// the source; an atom that claims more bytes than its parent holds, a table whose count does
// not fit its atom, or a tree nested deeper than kMaxDepth is a QuickTimeError, never a crash
// or an allocation larger than the input. Atoms are values describing where they lie; their
// payloads are read from the source when asked for.
//
// Thread-safety: a ByteSource may be shared between threads (reads are positional and the
// object is immutable); everything else here is a plain value or a pure function.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::quicktime {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Any malformed, truncated or unsupported input, and any failed file operation.
class QuickTimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deepest atom nesting the walkers follow; QuickTime files need about ten levels.
inline constexpr int kMaxDepth = 32;
// Most sibling atoms one parse returns; real movies have a handful per level.
inline constexpr std::size_t kMaxSiblings = 1'000'000;

// A four-character code held as its big-endian 32-bit value.
struct FourCC {
  std::uint32_t value = 0;

  constexpr FourCC() = default;
  constexpr explicit FourCC(std::uint32_t v) : value(v) {}
  // From a four-letter literal: FourCC("moov").
  consteval FourCC(const char (&text)[5])
      : value(std::uint32_t(std::uint8_t(text[0])) << 24 | std::uint32_t(std::uint8_t(text[1])) << 16 |
              std::uint32_t(std::uint8_t(text[2])) << 8 | std::uint32_t(std::uint8_t(text[3]))) {}
  static FourCC fromText(std::string_view text);  // exactly four bytes, else QuickTimeError

  // The four bytes as text; bytes outside printable ASCII are written as \xNN.
  std::string text() const;
  friend constexpr bool operator==(FourCC, FourCC) = default;
};

// A read-only byte range. Copies share the underlying data or file.
class ByteSource {
 public:
  class Impl;

  // Keeps its own copy of the bytes.
  static ByteSource fromBytes(Bytes bytes);
  // Refers to bytes the caller keeps alive for as long as the source is used.
  static ByteSource view(ByteView bytes);
  // Opens a regular file for reading; its size is fixed when opened.
  static ByteSource openFile(const std::filesystem::path& path);

  std::uint64_t size() const;
  // Fills `out` from `offset`; fails unless the whole range lies inside the source.
  void read(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Reads `length` bytes at `offset`; fails (before allocating) unless they lie inside.
  Bytes read(std::uint64_t offset, std::uint64_t length) const;

 private:
  explicit ByteSource(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Where one atom lies in its source.
struct Atom {
  FourCC type;
  std::uint64_t offset = 0;  // first byte of the header
  std::uint64_t size = 0;    // header and payload
  std::uint32_t headerSize = 8;  // 8, 16 with an extended size, +16 for a 'uuid' user type
  std::optional<std::array<std::uint8_t, 16>> userType;

  std::uint64_t payloadOffset() const { return offset + headerSize; }
  std::uint64_t payloadSize() const { return size - headerSize; }
  std::uint64_t end() const { return offset + size; }
};

// Splits [begin, end) of the source into sibling atoms in file order. Size 1 announces a
// 64-bit size, size 0 runs to `end`. Trailing bytes that do not form a whole atom, or an
// atom that runs past `end`, fail the whole call.
std::vector<Atom> parseAtoms(const ByteSource& source, std::uint64_t begin, std::uint64_t end);
// The atoms of the whole source.
std::vector<Atom> topLevelAtoms(const ByteSource& source);
// The whole atoms from the source's start up to the first one it holds only part of: what a
// copy cut short still holds in full. An atom whose size is impossible still fails the call.
std::vector<Atom> topLevelAtomsBeforeCut(const ByteSource& source);

// The bytes of an atom's payload before its first child, for the containers this toolkit
// knows (moov, trak, mdia, minf, stbl, dinf, edts, udta, tref, gmhd, ilst, meta, stsd,
// wave ...), or nothing for an atom it treats as a leaf. 'meta' is told apart by content:
// QuickTime's has no version field, the ISO form has four bytes of version and flags.
std::optional<std::uint32_t> childrenOffset(const ByteSource& source, const Atom& atom);

// The children of a container atom, `skip` bytes into its payload.
std::vector<Atom> childAtoms(const ByteSource& source, const Atom& parent, std::uint32_t skip);
// The children of a known container (childrenOffset); a leaf has none.
std::vector<Atom> childAtoms(const ByteSource& source, const Atom& parent);

// All atoms reached from `roots` by a path of types separated by '/', e.g.
// "moov/trak/mdia/hdlr", in file order, descending only through known containers.
std::vector<Atom> findAll(const ByteSource& source, const std::vector<Atom>& roots, std::string_view path);
std::vector<Atom> findAll(const ByteSource& source, const Atom& root, std::string_view path);
// The first match of the path, or nothing.
std::optional<Atom> findFirst(const ByteSource& source, const std::vector<Atom>& roots, std::string_view path);
std::optional<Atom> findFirst(const ByteSource& source, const Atom& root, std::string_view path);
// The one match of the path; none or several fail.
Atom findOne(const ByteSource& source, const Atom& root, std::string_view path);

// Visits every atom of the tree under `roots` depth-first (known containers only); the
// visitor gets each atom and its depth (0 for the roots). Deeper than kMaxDepth fails.
template <class Visitor>
void walk(const ByteSource& source, const std::vector<Atom>& roots, Visitor&& visit, int depth = 0);

// The payload of an atom as bytes (fails for payloads larger than `limit`).
Bytes payload(const ByteSource& source, const Atom& atom, std::uint64_t limit = 64u << 20);

// A cursor over bytes in memory that checks every read.
class Reader {
 public:
  explicit Reader(ByteView bytes, std::string_view what = "atom") : bytes_(bytes), what_(what) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u24();
  std::uint32_t u32();
  std::uint64_t u64();
  std::int32_t i32() { return std::int32_t(u32()); }
  std::int64_t i64() { return std::int64_t(u64()); }
  FourCC fourcc() { return FourCC(u32()); }
  ByteView take(std::size_t n);
  void skip(std::size_t n) { take(n); }
  void seek(std::size_t position);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  // Fails unless `count` entries of `entrySize` bytes fit in what remains: checked before
  // a table is allocated, so a lying count never allocates.
  void requireEntries(std::uint64_t count, std::uint64_t entrySize) const;
  [[noreturn]] void fail(std::string_view why) const;

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
  std::string what_;
};

template <class Visitor>
void walk(const ByteSource& source, const std::vector<Atom>& roots, Visitor&& visit, int depth) {
  if (depth > kMaxDepth) {
    throw QuickTimeError("atoms nested too deeply");
  }
  for (const Atom& atom : roots) {
    visit(atom, depth);
    if (childrenOffset(source, atom)) {
      walk(source, childAtoms(source, atom), visit, depth + 1);
    }
  }
}

}  // namespace tessel::quicktime
