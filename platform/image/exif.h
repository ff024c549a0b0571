// Our own EXIF (TIFF) reader and writer, with the Apple maker note.
//
// The reader takes the TIFF structure that follows "Exif\0\0" in a JPEG's APP1 segment (or
// a HEIF item's Exif block) and returns the few fields this application uses: the
// orientation, the stated pixel dimensions and the Apple maker note ("Apple iOS" header,
// its own IFD with offsets counted from the maker note's start). It follows only IFD0 and
// the Exif IFD, checks every offset and count against the buffer, and never visits an IFD
// twice, so hostile input fails with ExifError or yields fewer fields, never a crash.
//
// The writer produces a minimal, standard-conforming TIFF block (big-endian) with the tags
// a JPEG's EXIF must carry, the orientation, the pixel dimensions and an Apple maker note.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tessel::image {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class ExifError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The Apple maker note's tag that holds a Live Photo's content identifier.
inline constexpr std::uint16_t kAppleContentIdentifierTag = 17;

// A maker-note entry's value: text (ASCII), a whole number (one integer of any width), a
// number (one rational or float) or raw bytes (anything else, arrays included).
using MakerNoteValue = std::variant<std::string, std::int64_t, double, Bytes>;
using AppleMakerNote = std::map<std::uint16_t, MakerNoteValue>;

// The text under `tag`, or nothing when it is absent or not text.
std::optional<std::string> makerNoteString(const AppleMakerNote& note, std::uint16_t tag);

struct ExifFields {
  std::optional<int> orientation;  // 1...8
  std::optional<std::uint32_t> pixelXDimension;
  std::optional<std::uint32_t> pixelYDimension;
  std::optional<AppleMakerNote> appleMakerNote;  // present when an Apple maker note parses
};

// Reads a TIFF block ("II*\0" or "MM\0*" first).
ExifFields parseExif(ByteView tiff);
// Reads an Apple maker note (the value of the MakerNote tag, "Apple iOS\0" first).
AppleMakerNote parseAppleMakerNote(ByteView makerNote);

struct ExifWrite {
  int orientation = 1;
  std::uint32_t pixelWidth = 0;
  std::uint32_t pixelHeight = 0;
  // Written as an Apple maker note when not empty. Text entries only carry text; numbers
  // are written as signed 32-bit integers or signed rationals; bytes as undefined.
  AppleMakerNote appleMakerNote;
  // The colour space tag says sRGB (1) unless the picture's colour is another, told by its
  // ICC profile or colour code points: then "uncalibrated" (65535), so readers go by those.
  bool uncalibrated = false;
};

// A TIFF block (big-endian) for the given fields.
Bytes buildExif(const ExifWrite& fields);
// An Apple maker note ("Apple iOS" header, version 1, big-endian IFD).
Bytes buildAppleMakerNote(const AppleMakerNote& note);

}  // namespace tessel::image
