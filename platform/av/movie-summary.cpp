// Asset summaries read straight from the movie's atoms: the movie and track headers and the
// first sample description of each track, never the sample tables, so the cost of opening
// an asset does not grow with the movie's length. The FFmpeg demuxer is the fallback for
// files this strict reader refuses (asset.cpp).
#include "platform/av/movie-summary.h"

#include <algorithm>
#include <cstring>

#include "platform/av/ffmpeg-support.h"
#include "platform/quicktime/metadata.h"
#include "platform/quicktime/movie.h"

namespace tessel::av::detail {

namespace qt = tessel::quicktime;

namespace {

// Seconds from 1904-01-01 (QuickTime's epoch) to 1970-01-01.
constexpr int64_t kQuickTimeEpochOffset = 2082844800;

double fixed16(uint32_t v) { return double(int32_t(v)) / 65536.0; }

MediaType typeOf(qt::FourCC handler) {
  if (handler == qt::FourCC("vide")) return MediaType::video;
  if (handler == qt::FourCC("soun")) return MediaType::audio;
  if (handler == qt::FourCC("meta") || handler == qt::FourCC("text") || handler == qt::FourCC("sbtl") ||
      handler == qt::FourCC("subt") || handler == qt::FourCC("tmcd"))
    return MediaType::metadata;
  return MediaType::other;
}

std::string codecNameOf(uint32_t code, MediaType type) {
  const uint32_t tag = (code >> 24) | ((code >> 8) & 0xff00) | ((code << 8) & 0xff0000) | (code << 24);
  const AVCodecTag* const video[] = {avformat_get_mov_video_tags(), nullptr};
  const AVCodecTag* const audio[] = {avformat_get_mov_audio_tags(), nullptr};
  AVCodecID id = AV_CODEC_ID_NONE;
  if (type == MediaType::video) id = av_codec_get_id(video, tag);
  if (type == MediaType::audio) id = av_codec_get_id(audio, tag);
  return id == AV_CODEC_ID_NONE ? std::string() : avcodec_get_name(id);
}

void readTrackHeader(const qt::ByteSource& source, const qt::Track& t, Track& track) {
  const qt::Bytes p = qt::payload(source, qt::findOne(source, t.trak, "tkhd"), 1024);
  qt::Reader r(p, "tkhd");
  const uint8_t version = r.u8();
  r.skip(3);
  r.skip(version == 1 ? 8 + 8 + 4 + 4 + 8 : 4 + 4 + 4 + 4 + 4);  // times, id, reserved, duration
  r.skip(8 + 2 + 2 + 2 + 2);                                     // reserved, layer, group, volume, reserved
  uint32_t m[9];
  for (uint32_t& v : m) v = r.u32();
  track.preferredTransform = {fixed16(m[0]), fixed16(m[1]), fixed16(m[3]), fixed16(m[4]), fixed16(m[6]), fixed16(m[7])};
}

void readSampleDescription(const qt::ByteSource& source, const qt::Track& t, Track& track) {
  const std::vector<qt::Atom> entries = qt::sampleDescriptions(source, t);
  if (entries.empty()) return;
  const qt::Atom& entry = entries.front();
  track.formatCode = entry.type.value;
  track.codecName = codecNameOf(track.formatCode, track.type);
  if (track.type == MediaType::video) {
    // The coded size, for tracks whose header states none.
    const qt::Bytes p = source.read(entry.payloadOffset(), std::min<uint64_t>(entry.payloadSize(), 28));
    qt::Reader r(p, "visual sample description");
    r.skip(6 + 2 + 2 + 2 + 4 + 4 + 4);  // reserved, reference, version, revision, vendor, qualities
    const uint16_t width = r.u16();
    const uint16_t height = r.u16();
    if (track.naturalSize.width <= 0 || track.naturalSize.height <= 0) track.naturalSize = {double(width), double(height)};
  }
  if (track.type == MediaType::audio) {
    const qt::Bytes p = qt::payload(source, entry, 64 * 1024);
    qt::Reader r(p, "sound description");
    r.skip(6 + 2);  // reserved, data reference index
    const uint16_t version = r.u16();
    r.skip(2 + 4);  // revision, vendor
    const uint16_t channels = r.u16();
    r.skip(2 + 2 + 2);  // sample size, compression id, packet size
    const uint32_t rate = r.u32();
    if (version == 2) {
      // Version 2 states the rate as a double after the structure size.
      r.skip(4);
      const uint64_t bits = r.u64();
      double asDouble;
      std::memcpy(&asDouble, &bits, sizeof asDouble);
      track.sampleRate = static_cast<int>(asDouble);
      track.channelCount = static_cast<int>(r.u32());
    } else {
      track.sampleRate = static_cast<int>(rate >> 16);
      track.channelCount = channels;
    }
  }
}

// Samples divided by the media duration: the average frame rate, from the sample size
// table's header alone.
double averageRate(const qt::ByteSource& source, const qt::Track& t) {
  if (t.mediaDuration == 0) return 0;
  std::optional<qt::Atom> table = qt::findFirst(source, t.trak, "mdia/minf/stbl/stsz");
  uint32_t count = 0;
  if (table) {
    qt::Bytes head = source.read(table->payloadOffset(), std::min<uint64_t>(table->payloadSize(), 12));
    qt::Reader r(head, "stsz");
    r.skip(4 + 4);
    count = r.u32();
  } else if ((table = qt::findFirst(source, t.trak, "mdia/minf/stbl/stz2"))) {
    qt::Bytes head = source.read(table->payloadOffset(), std::min<uint64_t>(table->payloadSize(), 12));
    qt::Reader r(head, "stz2");
    r.skip(4 + 4);
    count = r.u32();
  }
  return double(count) * t.mediaTimescale / double(t.mediaDuration);
}

std::optional<std::chrono::system_clock::time_point> movieCreationTime(const qt::ByteSource& source,
                                                                      const qt::Movie& movie) {
  const qt::Bytes p = qt::payload(source, qt::findOne(source, movie.moov, "mvhd"), 1024);
  qt::Reader r(p, "mvhd");
  const uint8_t version = r.u8();
  r.skip(3);
  const uint64_t created = version == 1 ? r.u64() : r.u32();
  if (created == 0 || created > uint64_t(INT64_MAX)) return std::nullopt;
  return clockTimeFromSeconds(int64_t(created) - kQuickTimeEpochOffset);
}

}  // namespace

std::optional<MovieSummary> summarize(const qt::ByteSource& source) {
  try {
    const qt::Movie movie = qt::readMovie(source);
    // Fragmented movies keep their length in the fragments; the demuxer measures those.
    if (movie.duration == 0 || qt::findFirst(source, movie.moov, "mvex")) return std::nullopt;
    if (movie.timescale > uint32_t(INT32_MAX)) return std::nullopt;

    MovieSummary summary;
    summary.duration = {int64_t(std::min<uint64_t>(movie.duration, INT64_MAX)), int32_t(movie.timescale)};
    for (size_t i = 0; i < movie.tracks.size(); ++i) {
      const qt::Track& t = movie.tracks[i];
      Track track;
      track.index = static_cast<int>(i);
      track.trackId = static_cast<int>(t.trackId);
      track.type = typeOf(t.handler);
      // Leading empty edits delay the track on the movie's timeline.
      int64_t delay = 0;
      for (const qt::EditSegment& e : t.edits) {
        if (e.mediaTime != -1) break;
        delay += int64_t(e.duration);
      }
      track.timeRange = {MediaTime{delay, int32_t(movie.timescale)},
                         MediaTime{int64_t(std::min<uint64_t>(t.duration, INT64_MAX)) - delay, int32_t(movie.timescale)}};
      readTrackHeader(source, t, track);
      if (track.type == MediaType::video) {
        track.naturalSize = {t.width, t.height};
        track.nominalFrameRate = averageRate(source, t);
      }
      readSampleDescription(source, t, track);
      summary.tracks.push_back(std::move(track));
    }
    // Keyed items sit in moov/meta; some writers (FFmpeg among them) put them in moov/udta/meta.
    std::vector<qt::MetadataItem> items = qt::readMovieMetadata(source, movie);
    if (auto udta = qt::findFirst(source, movie.moov, "udta")) {
      qt::Movie inner = movie;
      inner.moov = *udta;
      const std::vector<qt::MetadataItem> more = qt::readMovieMetadata(source, inner);
      items.insert(items.end(), more.begin(), more.end());
    }
    for (const qt::MetadataItem& item : items)
      if (auto text = item.stringValue()) summary.metadata.push_back({item.key, *text});
    summary.creationTime = movieCreationTime(source, movie);
    return summary;
  } catch (const qt::QuickTimeError&) {
    return std::nullopt;
  }
}

std::optional<std::chrono::system_clock::time_point> clockTimeFromSeconds(std::int64_t seconds) {
  constexpr std::int64_t kLimit = 9'000'000'000;  // about 285 years either side of 1970
  if (seconds <= -kLimit || seconds >= kLimit) return std::nullopt;
  return std::chrono::system_clock::from_time_t(static_cast<time_t>(seconds));
}

}  // namespace tessel::av::detail
