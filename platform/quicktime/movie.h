// Reading a QuickTime movie's structure: the movie header, its tracks, and each track's
// samples through its sample table (stsd, stts, stsc, stsz/stz2, stco/co64) and edit list.
//
// Every table is checked against the atom that holds it before anything is allocated, and
// every sample must lie inside the source; the number of samples a track may have is bounded
// by the size of the source, so a lying count fails instead of allocating. Composition
// offsets (ctts) are not applied: presentation times here are decode times mapped through
// the edit list, which is exact for the metadata tracks this toolkit reads.
//
// Pure functions of their source; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/quicktime/atom.h"

namespace tessel::quicktime {

// When a movie, track or media header says it was made and last changed: seconds since
// 1904-01-01 00:00 UTC (QuickTime's epoch); 0 when the writer left it unset.
struct HeaderTimes {
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  friend bool operator==(const HeaderTimes&, const HeaderTimes&) = default;
};
// Seconds from QuickTime's epoch to the Unix one.
inline constexpr std::uint64_t kSecondsFrom1904To1970 = 2082844800;

// One entry of a track's edit list.
struct EditSegment {
  std::uint64_t duration = 0;  // in the movie's time scale
  std::int64_t mediaTime = 0;  // in the media's time scale; -1 for an empty edit
  std::int32_t rate = 0x10000; // 16.16 fixed point
};

struct Track {
  Atom trak;
  std::uint32_t trackId = 0;
  FourCC handler;                   // mdia/hdlr handler type: 'vide', 'soun', 'meta' ...
  std::uint64_t duration = 0;       // tkhd, in the movie's time scale
  HeaderTimes times;                // tkhd
  std::uint32_t mediaTimescale = 0;
  std::uint64_t mediaDuration = 0;
  HeaderTimes mediaTimes;           // mdhd
  std::vector<EditSegment> edits;   // empty when the track has no edit list
  double width = 0, height = 0;     // tkhd presentation size
};

struct Movie {
  std::vector<Atom> topLevel;
  Atom moov;
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;       // mvhd, in `timescale`
  HeaderTimes times;                // mvhd
  std::uint32_t nextTrackId = 0;
  std::vector<Track> tracks;

  double durationSeconds() const { return double(duration) / double(timescale); }
  std::vector<const Track*> tracksOf(FourCC handler) const;
};

// Reads the movie header and the tracks of the one 'moov' atom. A missing or repeated
// moov, a zero time scale or a malformed header fails.
Movie readMovie(const ByteSource& source);

struct Sample {
  std::uint64_t offset = 0;  // in the source
  std::uint32_t size = 0;
  std::uint64_t decodeTime = 0;  // media time scale
  std::uint32_t duration = 0;    // media time scale
  std::uint32_t descriptionIndex = 1;  // 1-based index into the sample descriptions
};

// The track's sample descriptions (the entries of its 'stsd').
std::vector<Atom> sampleDescriptions(const ByteSource& source, const Track& track);
// The track's samples in decoding order. The chunks must hold exactly the samples the size
// table counts, and every sample must lie inside the source.
std::vector<Sample> readSamples(const ByteSource& source, const Track& track);
// The same for a 'trak' atom whose tables are read from `tables` (the atom held apart from
// its movie, as in a rebuild in memory) and whose samples lie in a movie of `movieSize` bytes.
std::vector<Sample> readSamples(const ByteSource& tables, const Atom& trak, std::uint64_t movieSize);
// The bytes of one sample (at most `limit` bytes).
Bytes readSampleData(const ByteSource& source, const Sample& sample, std::uint32_t limit = 64u << 20);

// A sample as the movie presents it: its decode time mapped through the edit list into
// the movie's timeline, in seconds. A sample shown by several edits appears once per edit;
// a sample no edit shows does not appear.
struct PresentedSample {
  Sample sample;
  double start = 0;
  double duration = 0;
};
std::vector<PresentedSample> presentedSamples(const Movie& movie, const Track& track,
                                              const std::vector<Sample>& samples);

}  // namespace tessel::quicktime
