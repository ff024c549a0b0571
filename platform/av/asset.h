// A movie file opened for reading: what it holds, without decoding any of it.
//
// Asset::open accepts only a regular file that the QuickTime/MPEG-4 family demuxer reads
// (mov, mp4, m4v, m4a, 3gp, 3g2, mj2). The file is opened once by us and handed to the
// demuxer as bytes, so nothing in it can reach another file or the network: a playlist or
// concat list named .mov is not a movie and fails. Opening reads the headers only; its
// cost does not grow with the length of the movie.
//
// An Asset is an immutable value after open and may be shared between threads; readers
// (FrameReader, AudioReader, FrameExtractor) made from it read the same opened file through
// demuxers of their own. Failures throw MediaError.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/av/geometry.h"
#include "platform/av/media-error.h"
#include "platform/av/media-time.h"

namespace tessel::av {

namespace detail {
class Source;
}

enum class MediaType { video, audio, metadata, other };

struct Track {
  int index = 0;    // position among the asset's tracks (and the demuxer's streams)
  int trackId = 0;  // the container's track id
  MediaType type = MediaType::other;
  // The sample description's four-character code, most significant byte first
  // ('avc1' is 0x61766331); 0 when the track has no sample description.
  uint32_t formatCode = 0;
  std::string codecName;  // the decoder's name for the codec ("h264", "hevc", "prores", "aac")
  TimeRange timeRange;    // where the track lies on the movie's timeline
  // Video: the picture's natural size (the track header's presentation size) and the
  // display matrix.
  Size naturalSize;
  AffineTransform preferredTransform;
  double nominalFrameRate = 0;  // average frames per second; 0 when unknown
  // Audio.
  int sampleRate = 0;
  int channelCount = 0;
};

// One metadata item of the movie. Keys are the container's own: QuickTime `mdta` keys in
// full ("com.apple.quicktime.content.identifier"), other items by their common name
// ("creation_time", "title", "encoder").
struct MetadataItem {
  std::string key;
  std::string value;
};

class Asset {
 public:
  static Asset open(const std::filesystem::path& path);
  // An asset over bytes in memory (fuzzing, tests); `name` stands in for the file name.
  static Asset openBytes(std::vector<uint8_t> bytes, std::string name = "memory");

  const std::filesystem::path& path() const { return path_; }
  // The movie's duration; invalid when the file states none.
  MediaTime duration() const { return duration_; }
  const std::vector<Track>& tracks() const { return tracks_; }
  std::vector<Track> tracks(MediaType type) const;
  const Track* firstTrack(MediaType type) const;
  bool hasAudio() const { return firstTrack(MediaType::audio) != nullptr; }
  const std::vector<MetadataItem>& metadata() const { return metadata_; }
  std::optional<std::string> metadataValue(std::string_view key) const;
  // The movie header's creation time, when it states one.
  std::optional<std::chrono::system_clock::time_point> creationTime() const;
  // Whether the file ends before sample data its index lists: a copy that stopped partway
  // through a movie whose index comes first keeps a whole index and its full duration. Reads
  // the sample index (opening reads the headers alone), never a sample; a file that ends after
  // its last sample is whole.
  bool samplesPastEnd() const;

  // For the readers in this layer.
  const std::shared_ptr<detail::Source>& source() const { return source_; }

 private:
  static Asset load(std::shared_ptr<detail::Source> source, std::filesystem::path path, bool summarized);
  void loadFromDemuxer();

  std::shared_ptr<detail::Source> source_;
  std::filesystem::path path_;
  MediaTime duration_;
  std::vector<Track> tracks_;
  std::vector<MetadataItem> metadata_;
  std::optional<std::chrono::system_clock::time_point> creationTime_;
};

// Largest picture the readers decode: checked against a track's header before any decoder
// is opened, and given to the decoder as its own limit.
inline constexpr int kMaxPictureSide = 16384;
inline constexpr int64_t kMaxPicturePixels = int64_t{8192} * 8192;

}  // namespace tessel::av
