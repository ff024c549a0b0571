// Atoms of a movie held whole in memory, as copies of their bytes, and atoms written as plain
// byte buffers.
//
// This is the strict, small road used where a movie is rebuilt into a fixed layout and then
// checked byte for byte. Its reads are conveniences over the one atom reader (atom.h: the
// sibling walk and the bounds-checked field reader) and the one sample-table reader
// (movie.h: readSamples); what it adds are the rebuild's own rules: every table bounded by
// the caller's sample limit, one sample description, samples inside a top-level 'mdat'. Any
// fault is a QuickTimeError. Written atoms always have the compact 8-byte header and 32-bit
// sizes and chunk offsets.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/quicktime/atom.h"

namespace tessel::quicktime::buffer {

struct BufferAtom {
  std::string key;           // the four type bytes as they are
  Bytes data;                // the whole atom, header included
  std::int64_t offset = 0;   // where it began in the parsed buffer
  std::int64_t header = 8;   // 8, 16 with an extended size, +16 for a 'uuid' user type
};

// Big-endian unsigned value of n ≤ 8 bytes at o; fails outside the buffer or above INT64_MAX.
std::int64_t number(ByteView d, std::int64_t o, std::int64_t n);
// The sibling atoms from `start` to the end. Size 0 runs to the end, size 1 reads a 64-bit size.
std::vector<BufferAtom> atoms(ByteView d, std::int64_t start);
// The one atom of the type among those siblings; absent or repeated fails.
Bytes child(ByteView d, std::string_view type, std::int64_t start);
// A track's samples in decoding order through its sample table (readSamples); more than
// `maxSamples` samples, none, an empty one, a second sample description, or a sample outside
// every top-level "mdat" payload of `file` fail.
std::vector<Bytes> samples(ByteView file, ByteView trak, std::int64_t maxSamples);

// v as n big-endian bytes (low bytes kept; −1 in 4 bytes is FF FF FF FF).
Bytes be(std::int64_t v, int n);
// v as n little-endian bytes (bytes past the eighth are zero).
Bytes le(std::uint64_t v, int n);
// An atom of the type (four letters) around the payload.
Bytes box(std::string_view type, ByteView payload);
// Concatenation, for building payloads.
Bytes join(std::initializer_list<ByteView> parts);

// A time-to-sample atom from sample durations, equal runs merged.
Bytes stts(const std::vector<std::int64_t>& durations);
// A sample table of the description, one chunk of all the samples at the file offset.
Bytes sampleTable(ByteView stsd, const std::vector<Bytes>& samples, const std::vector<std::int64_t>& durations,
                  std::int64_t offset);
// An edit list of one segment from media time 0, after an empty edit when `empty` ≠ 0.
Bytes edit(std::int64_t duration, std::int64_t empty);

}  // namespace tessel::quicktime::buffer
