/*
 * Turns the atoms of a movie into plain structs, then resolves one track's tables into a list of
 * samples and maps that list onto the movie's timeline. readMovie comes first and fills the Movie
 * and its Tracks from headers alone; readSamples goes back to the track's 'trak' atom for the
 * sample table, and presentedSamples combines its result with the edits and time scales that
 * readMovie stored. No state is kept between calls, so the same source has to be passed along with
 * the structs read from it. Malformed input ends in an exception, not in a partial result.
 */
#include "platform/quicktime/movie.h"

#include <algorithm>

#include <fmt/format.h>

namespace tessel::quicktime {

namespace {

// Table atoms are small next to media data; this bounds a single table read.
constexpr std::uint64_t kMaxTableBytes = 256u << 20;

Bytes tablePayload(const ByteSource& source, const Atom& atom) { return payload(source, atom, kMaxTableBytes); }

// The times, time scale and duration that open an mvhd or mdhd: after version and flags, the
// creation and modification times and the duration in 64 bits (version 1) or 32.
void readScaleAndDuration(Reader& r, HeaderTimes& times, std::uint32_t& timescale, std::uint64_t& duration) {
  // The version decides the width of the fields that follow, so it must be read first; any value
  // other than 1 is read with the 32-bit layout.
  const std::uint8_t version = r.u8();
  r.skip(3);
  times.created = version == 1 ? r.u64() : r.u32();
  times.modified = version == 1 ? r.u64() : r.u32();
  timescale = r.u32();
  duration = version == 1 ? r.u64() : r.u32();
  // Durations are later divided by this scale, in durationSeconds and presentedSamples, so a zero
  // is refused here for both the movie and the media header.
  if (timescale == 0) {
    r.fail("time scale 0");
  }
}

void readMovieHeader(const ByteSource& source, const Atom& moov, Movie& movie) {
  Atom mvhd = findOne(source, moov, "mvhd");
  Bytes p = tablePayload(source, mvhd);
  Reader r(p, "mvhd");
  readScaleAndDuration(r, movie.times, movie.timescale, movie.duration);
  // Passes over rate, volume, reserved bytes, matrix and the predefined fields, 76 bytes in all,
  // to reach the next track id at the end of the header.
  r.skip(4 + 2 + 10 + 36 + 24);
  movie.nextTrackId = r.u32();
}

Track readTrack(const ByteSource& source, const Atom& trak) {
  Track track;
  track.trak = trak;
  {
    Bytes p = tablePayload(source, findOne(source, trak, "tkhd"));
    Reader r(p, "tkhd");
    std::uint8_t version = r.u8();
    r.skip(3);
    // The track header can't go through readScaleAndDuration: it has the track id and four
    // reserved bytes where the other two headers have their time scale. Its duration counts in the
    // movie's time scale.
    if (version == 1) {
      track.times.created = r.u64();
      track.times.modified = r.u64();
      track.trackId = r.u32();
      r.skip(4);
      track.duration = r.u64();
    } else {
      track.times.created = r.u32();
      track.times.modified = r.u32();
      track.trackId = r.u32();
      r.skip(4);
      track.duration = r.u32();
    }
    // Skips reserved bytes, the layer, group and volume fields, and the matrix. Width and height
    // are 16.16 fixed point, so a raw 0x07800000 becomes 1920.0.
    r.skip(8 + 8 + 36);
    track.width = r.u32() / 65536.0;
    track.height = r.u32() / 65536.0;
  }
  Atom mdia = findOne(source, trak, "mdia");
  {
    Bytes p = tablePayload(source, findOne(source, mdia, "mdhd"));
    Reader r(p, "mdhd");
    readScaleAndDuration(r, track.mediaTimes, track.mediaTimescale, track.mediaDuration);
  }
  {
    Bytes p = tablePayload(source, findOne(source, mdia, "hdlr"));
    Reader r(p, "hdlr");
    // Version, flags and the component type come before the handler type.
    r.skip(8);
    track.handler = r.fourcc();
  }
  if (auto elst = findFirst(source, trak, "edts/elst")) {
    Bytes p = tablePayload(source, *elst);
    Reader r(p, "elst");
    std::uint8_t version = r.u8();
    r.skip(3);
    std::uint32_t count = r.u32();
    // An entry takes 8 + 8 + 4 bytes in version 1 and 4 + 4 + 4 otherwise. The count is checked
    // before the reserve, so a false count can't cause a huge allocation.
    r.requireEntries(count, version == 1 ? 20 : 12);
    track.edits.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      EditSegment e;
      if (version == 1) {
        e.duration = r.u64();
        e.mediaTime = r.i64();
      } else {
        e.duration = r.u32();
        // Read as signed so that the -1 of an empty edit stays negative; read unsigned it would
        // become 4294967295 and look like a real media time.
        e.mediaTime = r.i32();
      }
      e.rate = r.i32();
      track.edits.push_back(e);
    }
  }
  return track;
}

}  // namespace

// The pointers refer into this Movie's `tracks`, so they hold only while the Movie lives and that
// vector isn't changed.
std::vector<const Track*> Movie::tracksOf(FourCC handler) const {
  std::vector<const Track*> out;
  for (const auto& t : tracks) {
    if (t.handler == handler) {
      out.push_back(&t);
    }
  }
  return out;
}

Movie readMovie(const ByteSource& source) {
  Movie movie;
  movie.topLevel = topLevelAtoms(source);
  std::vector<Atom> moovs;
  for (const auto& a : movie.topLevel) {
    if (a.type == FourCC("moov")) {
      moovs.push_back(a);
    }
  }
  if (moovs.size() != 1) {
    throw QuickTimeError(fmt::format("expected one 'moov' atom, found {}", moovs.size()));
  }
  movie.moov = moovs.front();
  readMovieHeader(source, movie.moov, movie);
  for (const Atom& trak : findAll(source, movie.moov, "trak")) {
    movie.tracks.push_back(readTrack(source, trak));
  }
  return movie;
}

namespace {

std::vector<Atom> sampleDescriptions(const ByteSource& source, const Atom& trak) {
  Atom stsd = findOne(source, trak, "mdia/minf/stbl/stsd");
  // The entries start after 8 bytes of version, flags and count. The announced count is then
  // compared with the atoms found, so readSamples can use the number of entries as the upper bound
  // for description indexes.
  auto entries = childAtoms(source, stsd, 8);
  std::array<std::uint8_t, 8> head{};
  if (stsd.payloadSize() < 8) {
    throw QuickTimeError("stsd too short");
  }
  source.read(stsd.payloadOffset(), head);
  Reader r(head, "stsd");
  r.skip(4);
  const std::uint32_t count = r.u32();
  if (count != entries.size()) {
    throw QuickTimeError(fmt::format("stsd announces {} entries, holds {}", count, entries.size()));
  }
  return entries;
}

}  // namespace

std::vector<Atom> sampleDescriptions(const ByteSource& source, const Track& track) {
  return sampleDescriptions(source, track.trak);
}

std::vector<Sample> readSamples(const ByteSource& source, const Track& track) {
  return readSamples(source, track.trak, source.size());
}

std::vector<Sample> readSamples(const ByteSource& source, const Atom& trak, std::uint64_t movieSize) {
  Atom stbl = findOne(source, trak, "mdia/minf/stbl");
  auto stblChildren = childAtoms(source, stbl);
  // Finds the single child whose type is one of the alternatives. Two matches fail even when their
  // types differ, such as an stsz beside an stz2, because nothing would say which table applies.
  auto only = [&](std::initializer_list<FourCC> types, const char* what) {
    std::optional<Atom> found;
    for (const auto& a : stblChildren) {
      if (std::find(types.begin(), types.end(), a.type) != types.end()) {
        if (found) {
          throw QuickTimeError(fmt::format("stbl holds more than one {}", what));
        }
        found = a;
      }
    }
    if (!found) {
      throw QuickTimeError(fmt::format("stbl holds no {}", what));
    }
    return *found;
  };
  const std::uint64_t fileSize = movieSize;
  std::uint32_t descriptionCount = std::uint32_t(sampleDescriptions(source, trak).size());

  // Sizes.
  std::vector<std::uint32_t> sizes;
  {
    Atom sz = only({FourCC("stsz"), FourCC("stz2")}, "sample size table");
    Bytes p = tablePayload(source, sz);
    Reader r(p, sz.type.text());
    r.skip(4);
    if (sz.type == FourCC("stsz")) {
      std::uint32_t fixed = r.u32();
      std::uint32_t count = r.u32();
      if (fixed != 0) {
        // Samples of a real file do not overlap, so together they fit in the file.
        if (std::uint64_t(fixed) * count > fileSize) {
          r.fail(fmt::format("{} samples of {} bytes exceed the file", count, fixed));
        }
        sizes.assign(count, fixed);
      } else {
        r.requireEntries(count, 4);
        sizes.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          sizes.push_back(r.u32());
        }
      }
    } else {
      r.skip(3);
      std::uint8_t bits = r.u8();
      std::uint32_t count = r.u32();
      if (bits != 4 && bits != 8 && bits != 16) {
        r.fail(fmt::format("field size {}", bits));
      }
      // Compared in bits so that an odd number of 4-bit sizes is covered: three of them need 12
      // bits, which one remaining byte can't hold.
      if (std::uint64_t(count) * bits > std::uint64_t(r.remaining()) * 8) {
        r.fail("table does not fit");
      }
      sizes.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        if (bits == 16) {
          sizes.push_back(r.u16());
        } else if (bits == 8) {
          sizes.push_back(r.u8());
        } else {
          // Two sizes share a byte, high half first: 0x3A gives 3, then 10. The byte is looked at
          // without moving the reader, which advances only after the low half is taken.
          std::uint8_t b = p[r.position()];
          sizes.push_back(i % 2 == 0 ? b >> 4 : b & 0x0f);
          if (i % 2 == 1) {
            r.skip(1);
          }
        }
      }
    }
  }
  // From here on the size table's count is the reference that the durations and chunks have to
  // match.
  const std::size_t count = sizes.size();

  // Chunk offsets.
  std::vector<std::uint64_t> chunks;
  {
    Atom co = only({FourCC("stco"), FourCC("co64")}, "chunk offset table");
    Bytes p = tablePayload(source, co);
    Reader r(p, co.type.text());
    r.skip(4);
    std::uint32_t n = r.u32();
    bool wide = co.type == FourCC("co64");
    r.requireEntries(n, wide ? 8 : 4);
    chunks.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      chunks.push_back(wide ? r.u64() : r.u32());
    }
  }

  // Sample-to-chunk runs.
  struct Run {
    std::uint32_t firstChunk, samplesPerChunk, descriptionIndex;
  };
  std::vector<Run> runs;
  {
    Bytes p = tablePayload(source, only({FourCC("stsc")}, "sample-to-chunk table"));
    Reader r(p, "stsc");
    r.skip(4);
    std::uint32_t n = r.u32();
    r.requireEntries(n, 12);
    runs.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Braced initialisation evaluates its reads from left to right, so the three fields are
      // taken in file order.
      Run run{r.u32(), r.u32(), r.u32()};
      std::uint32_t previous = runs.empty() ? 0 : runs.back().firstChunk;
      // Chunk numbers are 1-based and must rise strictly from 1. The walk over the chunks below
      // relies on this, since it only ever moves forward through the runs.
      if (run.firstChunk <= previous || (runs.empty() && run.firstChunk != 1)) {
        r.fail("chunk runs out of order");
      }
      if (run.descriptionIndex == 0 || run.descriptionIndex > descriptionCount) {
        r.fail(fmt::format("sample description {} of {}", run.descriptionIndex, descriptionCount));
      }
      runs.push_back(run);
    }
  }

  // Durations.
  std::vector<std::uint32_t> durations;
  durations.reserve(count);
  {
    Bytes p = tablePayload(source, only({FourCC("stts")}, "time-to-sample table"));
    Reader r(p, "stts");
    r.skip(4);
    std::uint32_t n = r.u32();
    r.requireEntries(n, 8);
    for (std::uint32_t i = 0; i < n && durations.size() < count; ++i) {
      std::uint32_t runCount = r.u32();
      std::uint32_t delta = r.u32();
      // Clamps the run to the samples still without a duration, so a run claiming billions for a
      // 100-sample track adds at most 100. Entries left over after that are ignored.
      std::uint64_t take = std::min<std::uint64_t>(runCount, count - durations.size());
      durations.insert(durations.end(), take, delta);
    }
    if (durations.size() < count) {
      r.fail(fmt::format("times for {} of {} samples", durations.size(), count));
    }
  }

  std::vector<Sample> samples;
  samples.reserve(count);
  std::uint64_t time = 0;
  std::size_t run = 0;
  std::size_t chunkEnd = 0;  // one past the last chunk read
  for (std::size_t c = 0; c < chunks.size() && samples.size() < count; ++c, chunkEnd = c) {
    // `c` counts from 0 and firstChunk from 1, hence the + 1. With runs starting at chunks 1 and
    // 4, c = 0 to 2 stay in the first run and c = 3 moves to the second.
    while (run + 1 < runs.size() && runs[run + 1].firstChunk <= c + 1) {
      ++run;
    }
    if (runs.empty()) {
      throw QuickTimeError("stsc: no chunk runs");
    }
    std::uint64_t position = chunks[c];
    for (std::uint32_t k = 0; k < runs[run].samplesPerChunk && samples.size() < count; ++k) {
      Sample s;
      s.offset = position;
      s.size = sizes[samples.size()];
      s.duration = durations[samples.size()];
      s.decodeTime = time;
      s.descriptionIndex = runs[run].descriptionIndex;
      // Testing the offset first keeps the subtraction from wrapping, and subtracting avoids an
      // offset + size sum that could overflow on a 64-bit offset.
      if (s.offset > fileSize || s.size > fileSize - s.offset) {
        throw QuickTimeError(fmt::format("sample {} lies outside the file", samples.size()));
      }
      // Samples within a chunk lie back to back, so only the chunk's start is stored and the rest
      // follows from the sizes. Decode time, in contrast, runs on across chunks.
      position += s.size;
      time += s.duration;
      samples.push_back(s);
    }
  }
  if (samples.size() != count) {
    throw QuickTimeError(fmt::format("chunks hold {} of {} samples", samples.size(), count));
  }
  // Chunks past the last sample that still claim samples: the tables disagree.
  for (std::size_t c = chunkEnd; count != 0 && c < chunks.size(); ++c) {
    while (run + 1 < runs.size() && runs[run + 1].firstChunk <= c + 1) {
      ++run;
    }
    if (runs[run].samplesPerChunk != 0) {
      throw QuickTimeError(fmt::format("chunks hold more than the {} samples sized", count));
    }
  }
  return samples;
}

Bytes readSampleData(const ByteSource& source, const Sample& sample, std::uint32_t limit) {
  // An oversized sample is refused before the read, not cut short.
  if (sample.size > limit) {
    throw QuickTimeError(fmt::format("sample of {} bytes is too large", sample.size));
  }
  return source.read(sample.offset, sample.size);
}

std::vector<PresentedSample> presentedSamples(const Movie& movie, const Track& track,
                                              const std::vector<Sample>& samples) {
  std::vector<PresentedSample> out;
  const double mediaScale = track.mediaTimescale;
  // Without an edit list the media starts at movie time 0 and plays straight through.
  if (track.edits.empty()) {
    out.reserve(samples.size());
    for (const auto& s : samples) {
      out.push_back({s, s.decodeTime / mediaScale, s.duration / mediaScale});
    }
    return out;
  }
  // Each edit shows a window of the media; a window may show any number of samples, but
  // hostile lists could multiply them, so the output is bounded.
  const std::size_t limit = samples.size() * 4 + 1024;
  double movieStart = 0;
  for (const auto& edit : track.edits) {
    // Edit durations count in the movie's time scale and media times in the track's, so both are
    // turned into seconds before they are compared.
    double editSeconds = edit.duration / double(movie.timescale);
    // An empty edit shows nothing but still advances movieStart below. At a movie scale of 1000,
    // an empty edit of 1500 followed by one with media time 0 puts the first sample at 1.5
    // seconds.
    if (edit.mediaTime >= 0) {
      double mediaStart = edit.mediaTime / mediaScale;
      double mediaEnd = mediaStart + editSeconds;
      // First sample that ends after the window starts (samples are in time order).
      auto it = std::partition_point(samples.begin(), samples.end(), [&](const Sample& s) {
        // The comparison is strict, so a sample ending exactly at the window's start is kept for
        // the loop, which has to tell a zero-length sample there from one that is already over.
        return (s.decodeTime + s.duration) / mediaScale < mediaStart;
      });
      for (; it != samples.end(); ++it) {
        double s = it->decodeTime / mediaScale;
        double e = (it->decodeTime + it->duration) / mediaScale;
        // The window excludes its end, except that a zero-length edit still shows a sample
        // starting exactly at its position, with duration 0.
        if (s >= mediaEnd && !(editSeconds == 0 && s == mediaStart)) {
          break;
        }
        if (e <= mediaStart && !(it->duration == 0 && s == mediaStart)) {
          continue;
        }
        if (out.size() >= limit) {
          throw QuickTimeError("edit list shows too many samples");
        }
        // Trims the sample to the window: one covering 0 to 2 seconds, seen through a window from
        // 0.5 to 1.5, starts at movieStart and lasts 1 second. The stored Sample keeps its full
        // media duration.
        double from = std::max(s, mediaStart);
        double to = std::min(e, mediaEnd);
        out.push_back({*it, movieStart + (from - mediaStart), std::max(0.0, to - from)});
      }
    }
    movieStart += editSeconds;
  }
  return out;
}

}  // namespace tessel::quicktime
