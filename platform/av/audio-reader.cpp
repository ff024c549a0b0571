/*
 * Pulls decoded frames from one audio stream, resamples them to 16-bit interleaved PCM and cuts
 * the result to the requested range. The constructor checks the track and output format, and the
 * first read works out the range and seeks. Each read then loops through decoding, converting and
 * trimming until it has samples to hand over. Positions are counted in output samples, starting
 * from the first decoded frame's timestamp and advancing by what the resampler returns.
 */
#include "platform/av/audio-reader.h"

#include <algorithm>
#include <cstring>

#include "platform/av/ffmpeg-support.h"

namespace tessel::av {

namespace {

// These bound the output format a caller may ask for, not the format of the track.
constexpr int kMaxChannels = 16;
constexpr int kMaxSampleRate = 384000;

}  // namespace

struct AudioReader::Impl {
  Impl(const Asset& asset, const Track& track, TimeRange range, AudioReaderOptions options)
      : decoder(asset.source(), track.index), range(range), options(options), name(asset.path().filename().string()) {}

  detail::StreamDecoder decoder;
  TimeRange range;
  AudioReaderOptions options;
  std::string name;
  // Null until the first frame is decoded; read also takes that as the sign that position has not
  // been set yet.
  detail::SwrPtr swr;
  int64_t position = 0;  // output sample index (track time at the output rate) of the next sample
  int64_t startSample = 0;
  // The maximum stands for no end, used when the range's duration is invalid.
  int64_t endSample = INT64_MAX;
  bool positioned = false;
  bool flushed = false;
  bool done = false;
  // Scratch space overwritten by each convert. It is sized to capacity, so only the first returned
  // count × channelCount values are meaningful.
  std::vector<int16_t> converted;

  // The input side is taken from a decoded frame, so this cannot run before the decoder has
  // delivered one.
  void configure(const AVFrame& frame) {
    swr = detail::makeResampler(frame.ch_layout, static_cast<AVSampleFormat>(frame.format), frame.sample_rate,
                                options.channelCount, AV_SAMPLE_FMT_S16, options.sampleRate);
    if (!swr) detail::fail(MediaError::Kind::unsupported, "configure resampler", name);
  }

  // Converts `frame` (nullptr flushes) into `converted`; returns the sample count.
  int convert(const AVFrame* frame) {
    const int inCount = frame ? frame->nb_samples : 0;
    // Counts samples per channel, including those the resampler still holds from earlier calls,
    // with a little headroom.
    const int capacity = swr_get_out_samples(swr.get(), inCount) + 32;
    converted.resize(static_cast<size_t>(capacity) * options.channelCount);
    // Packed S16 puts all channels in one plane, so a single pointer is enough.
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(converted.data())};
    const int n = swr_convert(swr.get(), out, capacity, frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                              inCount);
    if (n < 0) detail::fail(MediaError::Kind::decodeFailed, "resample", name, n);
    return n;
  }
};

AudioReader::AudioReader(const Asset& asset, const Track& track, TimeRange range, AudioReaderOptions options) {
  if (track.type != MediaType::audio || track.index < 0 || track.index >= static_cast<int>(asset.tracks().size()))
    throw MediaError(MediaError::Kind::noTrack, "read audio: not an audio track of the asset", asset.path().filename().string());
  if (options.sampleRate <= 0 || options.sampleRate > kMaxSampleRate || options.channelCount <= 0 ||
      options.channelCount > kMaxChannels)
    throw MediaError(MediaError::Kind::invalidArgument, "read audio: unusable output format", asset.path().filename().string());
  impl_ = std::make_unique<Impl>(asset, track, range, options);
}

// Defaulted here, where Impl is complete, as unique_ptr needs in order to destroy it. A moved-from
// reader has no Impl and must not be read.
AudioReader::~AudioReader() = default;
AudioReader::AudioReader(AudioReader&&) noexcept = default;
AudioReader& AudioReader::operator=(AudioReader&&) noexcept = default;

bool AudioReader::read(AudioBuffer& buffer) {
  Impl& r = *impl_;
  const int rate = r.options.sampleRate;
  const int channels = r.options.channelCount;
  if (!r.positioned) {
    r.positioned = true;
    const MediaTime start = r.range.start.isValid() ? r.range.start : MediaTime::zero();
    // Both bounds become output sample indices: 1.5 s at 44100 is 66150.
    r.startSample = start.converted(rate).value;
    if (r.range.duration.isValid()) r.endSample = r.range.end().converted(rate).value;
    if (start > MediaTime::zero())
      r.decoder.seek(detail::toTimeBase(start, r.decoder.stream()->time_base));
  }

  while (!r.done) {
    // Frames come first, then one flush for the resampler's tail, then the end. A track that
    // yields no frame skips the flush, as there is no resampler.
    const AVFrame* frame = r.flushed ? nullptr : r.decoder.next();
    int count = 0;
    int64_t first = r.position;
    if (frame) {
      if (!r.swr) {
        r.configure(*frame);
        int64_t ts = frame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = frame->pts;
        // Anchors the count to track time: timestamp 48000 in a 1/48000 time base gives 44100 at a
        // rate of 44100. After a seek this may lie before startSample.
        r.position = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, r.decoder.stream()->time_base, AVRational{1, rate});
        // first was taken before position was known, so it is read again.
        first = r.position;
      }
      count = r.convert(frame);
    } else if (r.swr && !r.flushed) {
      r.flushed = true;
      count = r.convert(nullptr);
    } else {
      r.done = true;
      break;
    }
    r.position += count;

    // Trim to the range, to the sample.
    const int64_t from = std::max(first, r.startSample);
    const int64_t to = std::min(r.position, r.endSample);
    // Set before the chunk is returned: the caller still gets this last piece, and the next read
    // returns false.
    if (r.position >= r.endSample) r.done = true;
    // Nothing to hand over when the chunk lies outside the range or the resampler is still holding
    // its input back.
    if (to <= from) continue;
    // With first 1000, position 2024 and a range of 1500 to 1800 in stereo, skip is 1000 values
    // and keep is 300 samples per channel.
    const auto skip = static_cast<size_t>(from - first) * channels;
    const auto keep = static_cast<size_t>(to - from);
    buffer.samples.assign(r.converted.begin() + static_cast<std::ptrdiff_t>(skip),
                          r.converted.begin() + static_cast<std::ptrdiff_t>(skip + keep * channels));
    buffer.frameCount = static_cast<int>(keep);
    buffer.presentationTime = {from, rate};
    return true;
  }
  // The buffer is untouched here and still holds whatever the previous read put in it.
  return false;
}

}  // namespace tessel::av
