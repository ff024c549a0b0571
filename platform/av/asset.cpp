/*
 * Builds an Asset from the movie's headers and answers questions about it. Both factories go
 * through load, which stores the source and path. The duration, tracks, metadata and creation time
 * then come from the header summary or, when that yields nothing, from loadFromDemuxer, which
 * fills the same fields through FFmpeg. The lookups below read only those stored fields, while
 * samplesPastEnd goes back to the source.
 */
#include "platform/av/asset.h"

#include <algorithm>
#include <ctime>

#include "platform/av/ffmpeg-support.h"
#include "platform/av/movie-summary.h"
#include "platform/quicktime/atom.h"

namespace tessel::av {

namespace {

using detail::fail;

// Subtitles count as metadata along with data streams; attachments and unknown streams become
// other.
MediaType mediaType(const AVCodecParameters* par) {
  switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: return MediaType::video;
    case AVMEDIA_TYPE_AUDIO: return MediaType::audio;
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_SUBTITLE: return MediaType::metadata;
    default: return MediaType::other;
  }
}

// FFmpeg keeps the tag as it lies in the file, first byte lowest.
uint32_t formatCode(uint32_t codecTag) {
  // Reverses the bytes: 'avc1' arrives as 0x31637661 and leaves as 0x61766331.
  return ((codecTag & 0xff) << 24) | ((codecTag >> 8 & 0xff) << 16) | ((codecTag >> 16 & 0xff) << 8) | (codecTag >> 24);
}

// The track header matrix {a b u; c d v; x y w}, 16.16 fixed point except u, v, w.
AffineTransform transformOf(const AVStream* st) {
  size_t size = 0;
  const auto* matrix = reinterpret_cast<const int32_t*>(av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size));
  // Absent or short side data gives the default transform, so the nine reads below stay in bounds.
  if (!matrix || size < 9 * sizeof(int32_t)) return {};
  constexpr double kOne = 65536.0;
  // Indices 2, 5 and 8 (u, v, w) are left out because an affine transform has no place for them.
  // An entry of -65536 becomes -1.0.
  return {matrix[0] / kOne, matrix[1] / kOne, matrix[3] / kOne, matrix[4] / kOne, matrix[6] / kOne, matrix[7] / kOne};
}

std::vector<MetadataItem> metadataOf(const AVDictionary* dict) {
  std::vector<MetadataItem> items;
  // Each lookup resumes after the entry passed in, so e has to start null and carry over from call
  // to call.
  const AVDictionaryEntry* e = nullptr;
  while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) items.push_back({e->key, e->value});
  return items;
}

// "2024-05-01T10:20:30.000000Z" as written by the demuxer.
std::optional<std::chrono::system_clock::time_point> parseIsoTime(const std::string& text) {
  std::tm tm{};
  int fraction = 0;
  char micro[16] = {};
  // The fraction is optional: n is 6 without it and 7 with it. The width of 15 leaves room in
  // micro for the terminator.
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%15[0-9]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                            &tm.tm_hour, &tm.tm_min, &tm.tm_sec, micro);
  if (n < 6) return std::nullopt;
  if (n == 7) {
    std::string digits(micro);
    // Pads or cuts to microseconds: "5" becomes "500000", and "123456789" becomes "123456".
    digits.resize(6, '0');
    fraction = std::stoi(digits);
  }
  // tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const time_t seconds = timegm(&tm);
  // -1 is timegm's error value but also the true result for 1969-12-31T23:59:59, hence the
  // exception for year 69.
  if (seconds == static_cast<time_t>(-1) && tm.tm_year != 69) return std::nullopt;
  auto time = detail::clockTimeFromSeconds(seconds);
  if (!time) return std::nullopt;
  return *time + std::chrono::microseconds(fraction);
}

}  // namespace

Asset Asset::open(const std::filesystem::path& path) {
  auto source = detail::openFileSource(path.string(), path.filename().string());
  return load(std::move(source), path, false);
}

Asset Asset::openBytes(std::vector<uint8_t> bytes, std::string name) {
  auto source = detail::memorySource(bytes, name);
  // The path here is only a label, so load is told not to look for a file under it; the summary is
  // taken from the bytes instead. The source is made before the bytes are moved away.
  Asset asset = load(std::move(source), name, true);
  if (auto summary = detail::summarize(quicktime::ByteSource::fromBytes(std::move(bytes)))) {
    asset.duration_ = summary->duration;
    asset.tracks_ = std::move(summary->tracks);
    asset.metadata_ = std::move(summary->metadata);
    asset.creationTime_ = summary->creationTime;
  } else {
    asset.loadFromDemuxer();
  }
  return asset;
}

Asset Asset::load(std::shared_ptr<detail::Source> source, std::filesystem::path path, bool summarized) {
  Asset asset;
  asset.source_ = std::move(source);
  asset.path_ = std::move(path);
  if (summarized) return asset;
  // The headers alone when the movie is well formed; the demuxer (which builds the whole
  // sample index) for what the strict reader refuses.
  std::optional<detail::MovieSummary> summary;
  // A QuickTimeError leaves summary empty, so a throw and an empty result both lead to the
  // demuxer. Other exceptions reach the caller.
  try {
    summary = detail::summarize(quicktime::ByteSource::openFile(asset.path_));
  } catch (const quicktime::QuickTimeError&) {
  }
  if (summary) {
    asset.duration_ = summary->duration;
    asset.tracks_ = std::move(summary->tracks);
    asset.metadata_ = std::move(summary->metadata);
    asset.creationTime_ = summary->creationTime;
  } else {
    asset.loadFromDemuxer();
  }
  return asset;
}

// Needs source_ set and tracks_ still empty, since it appends. The demuxer lives only for this
// call, so everything kept is copied out of its context.
void Asset::loadFromDemuxer() {
  detail::Demuxer demuxer(source_);
  const AVFormatContext* format = demuxer.context();

  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* st = format->streams[i];
    const AVCodecParameters* par = st->codecpar;
    Track track;
    // Every stream is kept, even those of type other, so this index is both the place in tracks_
    // and the stream number AudioReader hands to its decoder.
    track.index = static_cast<int>(i);
    track.trackId = st->id;
    track.type = mediaType(par);
    track.formatCode = formatCode(par->codec_tag);
    track.codecName = avcodec_get_name(par->codec_id);
    const MediaTime start = detail::mediaTime(st->start_time, st->time_base);
    // A stream without a start time begins at zero; the max keeps the timescale positive.
    track.timeRange = {start.isValid() ? start : MediaTime{0, std::max(st->time_base.den, 1)},
                       detail::mediaTime(st->duration, st->time_base)};
    if (track.type == MediaType::video) {
      double width = par->width;
      const AVRational sar = par->sample_aspect_ratio;
      // Widens or narrows non-square pixels to their display width: 1440 at 4:3 becomes 1920. An
      // unset ratio leaves the width alone.
      if (sar.num > 0 && sar.den > 0 && sar.num != sar.den) width = width * sar.num / sar.den;
      track.naturalSize = {width, static_cast<double>(par->height)};
      track.preferredTransform = transformOf(st);
      if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) track.nominalFrameRate = av_q2d(st->avg_frame_rate);
    } else if (track.type == MediaType::audio) {
      track.sampleRate = par->sample_rate;
      track.channelCount = par->ch_layout.nb_channels;
    }
    tracks_.push_back(std::move(track));
  }

  // FFmpeg gives this in microseconds: 2500000 is 2.5 s. The fallback compares track ends, so a
  // late start counts too, and passes over tracks without a valid duration.
  if (format->duration != AV_NOPTS_VALUE && format->duration >= 0) {
    duration_ = {format->duration, AV_TIME_BASE};
  } else {
    // Fragmented movies state no movie duration: the longest track stands in.
    for (const Track& t : tracks_)
      if (t.timeRange.duration.isValid() && (!duration_.isValid() || t.timeRange.end() > duration_))
        duration_ = t.timeRange.end();
  }
  metadata_ = metadataOf(format->metadata);
  // metadataValue searches metadata_, so this has to follow the assignment above.
  if (const auto text = metadataValue("creation_time")) creationTime_ = parseIsoTime(*text);
}

std::vector<Track> Asset::tracks(MediaType type) const {
  std::vector<Track> out;
  std::copy_if(tracks_.begin(), tracks_.end(), std::back_inserter(out), [&](const Track& t) { return t.type == type; });
  return out;
}

// The pointer leads into tracks_ and must not outlive this Asset; null when no track has the type.
const Track* Asset::firstTrack(MediaType type) const {
  auto it = std::find_if(tracks_.begin(), tracks_.end(), [&](const Track& t) { return t.type == type; });
  return it == tracks_.end() ? nullptr : &*it;
}

// Keys must match exactly, and the first of several equal keys wins.
std::optional<std::string> Asset::metadataValue(std::string_view key) const {
  for (const MetadataItem& item : metadata_)
    if (item.key == key) return item.value;
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> Asset::creationTime() const { return creationTime_; }

// Builds a new demuxer on each call and caches nothing, so callers should keep the answer.
bool Asset::samplesPastEnd() const { return detail::Demuxer(source_).samplesPastEnd(); }

}  // namespace tessel::av
