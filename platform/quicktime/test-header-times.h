// Test support: checks that a written movie's header times (movie, and every track's track and
// media header) say when it was written, read back with our own atom reader. Header-only, for
// the tests of every road that writes movies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/quicktime/movie.h"

namespace tessel::quicktime::testing {

// The wall-clock span around a piece of work, in QuickTime's seconds since 1904 (whole
// seconds, as the headers hold them).
struct WallClockSpan {
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  static std::uint64_t now() {
    const auto unix = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(unix.count()) + kSecondsFrom1904To1970;
  }
  static WallClockSpan startingNow() { return {now(), 0}; }
  void end() { to = now(); }
};

// Every creation and modification time of `movie`'s headers lies within `span`.
inline void expectHeaderTimesWithin(const std::filesystem::path& movie, const WallClockSpan& span) {
  const ByteSource source = ByteSource::openFile(movie);
  const Movie read = readMovie(source);
  const auto within = [&](const HeaderTimes& times, const std::string& header) {
    for (const std::uint64_t t : {times.created, times.modified}) {
      EXPECT_GE(t, span.from) << header;
      EXPECT_LE(t, span.to) << header;
    }
  };
  within(read.times, "mvhd");
  ASSERT_FALSE(read.tracks.empty());
  for (const Track& track : read.tracks) {
    within(track.times, "tkhd of track " + std::to_string(track.trackId));
    within(track.mediaTimes, "mdhd of track " + std::to_string(track.trackId));
  }
}

}  // namespace tessel::quicktime::testing
