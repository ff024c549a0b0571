// Exact media times: a count of ticks at a timescale, like a movie's own time stamps.
//
// Times from the container keep their own timescale so that durations round the same way
// the file states them; arithmetic and comparisons are exact (128-bit intermediates).
// A timescale of 0 marks an invalid or indefinite time. Plain values; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace tessel::av {

struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;

  static MediaTime invalid() { return {}; }
  static MediaTime zero() { return {0, 1}; }
  static MediaTime milliseconds(int64_t ms) { return {ms, 1000}; }

  bool isValid() const { return timescale > 0; }
  double seconds() const;
  // floor(seconds × 1000); nothing when invalid.
  std::optional<int64_t> floorMilliseconds() const;
  // The nearest tick at `scale` (halves away from zero); invalid stays invalid.
  MediaTime converted(int32_t scale) const;

  friend MediaTime operator+(MediaTime x, MediaTime y);
  friend MediaTime operator-(MediaTime x, MediaTime y);
  // Invalid times order before every valid one and equal each other.
  friend std::strong_ordering operator<=>(MediaTime x, MediaTime y);
  friend bool operator==(MediaTime x, MediaTime y) { return (x <=> y) == 0; }
};

struct TimeRange {
  MediaTime start = MediaTime::zero();
  MediaTime duration = MediaTime::invalid();

  MediaTime end() const { return start + duration; }
  bool contains(MediaTime t) const { return start <= t && t < end(); }
};

}  // namespace tessel::av
