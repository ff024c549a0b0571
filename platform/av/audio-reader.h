// The sound of an audio track as interleaved signed 16-bit PCM at a chosen rate and channel
// count, trimmed to a time range to the sample.
//
// Each reader owns its demuxer, decoder and resampler; use one per thread. Failures throw
// MediaError.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/av/asset.h"

namespace tessel::av {

struct AudioReaderOptions {
  int sampleRate = 44100;
  int channelCount = 2;
};

struct AudioBuffer {
  MediaTime presentationTime;  // of the first sample, in track time at the output rate
  int frameCount = 0;          // samples per channel
  std::vector<int16_t> samples;  // frameCount × channelCount, interleaved
};

class AudioReader {
 public:
  // `track` must be an audio track of `asset`; a range with an invalid duration runs to the
  // end of the track.
  AudioReader(const Asset& asset, const Track& track, TimeRange range = {}, AudioReaderOptions options = {});
  ~AudioReader();
  AudioReader(AudioReader&&) noexcept;
  AudioReader& operator=(AudioReader&&) noexcept;

  // Fills `buffer` with the next chunk; false at the end.
  bool read(AudioBuffer& buffer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::av
