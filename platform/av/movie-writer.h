// Encodes a paired movie: composed 4:2:0 pictures (BT.709, standard range) into H.264 (libx264, High profile)
// and 16-bit stereo PCM into AAC (FFmpeg's encoder), muxed into a QuickTime movie.
//
// Frames are given in presentation order with their frame index (time = index / fps);
// sound is given as interleaved samples in order, and the writer interleaves what it has
// with the video it is given. `finish` flushes both encoders and writes the movie header;
// until then the file is incomplete. A writer that is destroyed unfinished leaves a partial
// file for its caller to remove. The movie, track and media headers carry the moment the
// writer was made (to the second) as their creation and modification times; the movie holds
// no metadata item for it. Failures throw MediaError (kind encodeFailed or io).
// One writer belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/av/composition.h"
#include "platform/av/frame-reader.h"
#include "platform/av/geometry.h"
#include "platform/av/media-error.h"

namespace tessel::av {

struct Picture16;

// H.264 High (8-bit 4:2:0, BT.709), HEVC Main 10 through libx265 (10-bit 4:2:0, BT.2020
// primaries and matrix with the HLG transfer, sample entry 'hvc1'), or HEVC Main through
// libx265 (8-bit 4:2:0, the colour tags of VideoEncoding::colour, sample entry 'hvc1', no
// frame reordering, so presentation order is decoding order and no composition offsets;
// refused when either side is under 64).
enum class VideoCodec { h264, hevcMain10Hlg, hevcMain };

// ITU-T H.273 code points the 8-bit HEVC stream is tagged with (BT.709 by default).
struct VideoColourTags {
  int primaries = 1;
  int transfer = 1;
  int matrix = 1;
};

struct VideoEncoding {
  int width = 0;
  int height = 0;
  int fps = 30;
  int64_t averageBitRate = 0;  // bits per second
  // x264 speed preset and encoder threads (0 = the encoder's choice).
  std::string preset = "veryfast";
  int threads = 0;
  VideoCodec codec = VideoCodec::h264;
  VideoColourTags colour;  // hevcMain only
  // Movie and video track time scale (0: the muxer's choice).
  int timescale = 0;
  // HEVC: the track header's matrix, stored picture → shown picture (y downwards); none:
  // identity.
  std::optional<AffineTransform> transform;
  // One frame (by its index) to decode back from the encoded stream as it is written, so
  // that a picture of the movie as it plays is at hand before the movie is finished
  // (decodedBack). Delivered as a FrameReader on the finished movie delivers it with these
  // options (the stored picture: the transform is not applied). 8-bit pictures only.
  struct DecodeBack {
    int64_t frameIndex = 0;
    FrameReaderOptions options;
  };
  std::optional<DecodeBack> decodeBack;
};

struct AudioEncoding {
  int sampleRate = 44100;
  int channels = 2;
  int64_t bitRate = 128000;
};

class MovieWriter {
 public:
  // Creates (or replaces) the file and opens both encoders. Throws MediaError when an encoder
  // refuses its settings (kind encodeFailed, operation naming the stream) or the file cannot
  // be created (kind io).
  MovieWriter(const std::filesystem::path& output, const VideoEncoding& video,
              const std::optional<AudioEncoding>& audio);
  ~MovieWriter();
  MovieWriter(const MovieWriter&) = delete;
  MovieWriter& operator=(const MovieWriter&) = delete;

  // One frame of the movie's size, shown from frameIndex / fps: 8-bit pictures for H.264 and
  // HEVC Main, 10-bit ones for HEVC Main 10.
  void appendVideo(const Picture& picture, int64_t frameIndex);
  void appendVideo(const Picture16& picture, int64_t frameIndex);
  // Interleaved signed 16-bit samples, `frames` per channel.
  void appendAudio(const int16_t* samples, int64_t frames);
  // Flushes the encoders and completes the file. The video encoder's flush encodes the
  // frames it still holds (for HEVC a good part of a short movie), so `stop` is asked
  // between them: once it has stopped, finish returns at once and leaves the file
  // unfinished, as a destroyed writer does.
  void finish(std::stop_token stop = {});

  bool hasAudio() const;

  // The frame VideoEncoding::decodeBack asks for, once its packet has been written: true
  // and `frame` filled (the same picture a reader of the finished movie gets), false until
  // then.
  bool decodedBack(VideoFrame& frame) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessel::av
