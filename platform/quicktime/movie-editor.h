// Rewriting a QuickTime movie with a changed 'moov' and added tracks.
//
// An added track carries the movie header's creation and modification times in its track
// and media headers, as if it had been written with the movie.
// The editor loads the movie's moov into an editable tree; callers change it (metadata
// items, new tracks built with timedMetadataTrack) and save. Saving copies every other
// top-level atom unchanged and in order, writes the new moov in the old one's place, and
// appends the added tracks' samples in one new 'mdat' at the end. When the moov grows or
// shrinks in front of the media data, every chunk offset of the existing tracks is moved by
// the same amount, so the samples are still found. A final atom that ran "to the end of the
// file" gets its explicit size, as it no longer ends the file.
//
// Saving writes a new file next to the output and renames it into place, so the output may
// be the input itself and a failed save leaves the output as it was. One editor is used
// from one thread at a time.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/quicktime/atom-writer.h"
#include "platform/quicktime/metadata.h"
#include "platform/quicktime/movie.h"

namespace tessel::quicktime {

// One sample of a track to add: its bytes and how long it lasts, in seconds.
struct NewSample {
  Bytes data;
  double duration = 0;
};

// What timedMetadataTrack builds: a 'meta' track whose samples are shown back to back from
// `start` seconds (an empty edit covers the time before it).
struct TimedMetadataTrackSpec {
  std::vector<TimedMetadataKey> keys;
  std::vector<NewSample> samples;
  double start = 0;
  std::uint32_t mediaTimescale = 30000;
};

class MovieEditor {
 public:
  explicit MovieEditor(const std::filesystem::path& input);

  const Movie& movie() const { return movie_; }
  const ByteSource& source() const { return source_; }
  Node& moov() { return moov_; }

  // Sets one text item of the movie metadata (moov/meta, 'mdta' keys).
  void setMetadataText(const std::string& key, const std::string& value);
  // Adds a timed metadata track; returns its track id. The movie's duration grows to
  // cover the track when it ends later than the movie.
  std::uint32_t addTimedMetadataTrack(const TimedMetadataTrackSpec& spec);

  // Writes the edited movie to `output` (which may be the input).
  void save(const std::filesystem::path& output);

 private:
  struct AddedTrack {
    std::size_t moovChild;  // index of its 'trak' in moov_.children
    Bytes data;             // its samples, one chunk
  };

  ByteSource source_;
  Movie movie_;
  Node moov_;
  std::vector<AddedTrack> added_;
};

}  // namespace tessel::quicktime
