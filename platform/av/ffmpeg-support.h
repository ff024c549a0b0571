// Inside the movie layer only: owners for FFmpeg objects, the byte source every demuxer
// reads from, and the demuxer opening rules. Nothing outside platform/av includes this.
//
// Every FFmpeg object lives in a unique_ptr with its library's free function, so no path
// (including a thrown MediaError) leaks one. Demuxers never open anything themselves: they
// read our already-opened file through an AVIOContext, only the QuickTime/MPEG-4 demuxer is
// allowed, and its requests to open further files (data references) are refused.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/av/media-error.h"
#include "platform/av/media-time.h"

namespace tessel::av::detail {

struct FormatInputDeleter {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct FormatOutputDeleter {
  void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct SwrDeleter {
  void operator()(SwrContext* c) const { swr_free(&c); }
};
struct IoContextDeleter {
  // For contexts whose buffer came from av_malloc (custom I/O).
  void operator()(AVIOContext* c) const {
    if (c) av_freep(&c->buffer);
    avio_context_free(&c);
  }
};
struct DictionaryDeleter {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

using FormatInputPtr = std::unique_ptr<AVFormatContext, FormatInputDeleter>;
using FormatOutputPtr = std::unique_ptr<AVFormatContext, FormatOutputDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;

FramePtr makeFrame();
PacketPtr makePacket();

// Turns the libraries' own logging off once per process (writers and demuxers call it):
// standard error carries the program's own lines only.
void silenceLibraryLogs();

// Memory swscale reads or writes. Its SIMD code works in whole blocks, past the last pixel
// of a row: rows need a stride rounded up to the block and the buffer slack past its end.
// 64-byte aligned, grown on demand, never shrunk.
class ScaleBuffer {
 public:
  static constexpr std::size_t kSlack = 256;
  static int stride(int rowBytes) { return (rowBytes + 63) & ~63; }
  // At least `size` usable bytes (plus the slack).
  uint8_t* reserve(std::size_t size);
  uint8_t* data() const { return data_.get(); }

 private:
  struct Free {
    void operator()(uint8_t* p) const { av_free(p); }
  };
  std::unique_ptr<uint8_t, Free> data_;
  std::size_t capacity_ = 0;
};

// A resampler to `outChannels` channels (their default layout), or null when the library
// refuses the formats. An input without a usable layout takes the default one for its channel
// count. A mono input goes to every output channel at full level: the library's own up-mix
// would treat it as a centre channel, 3 dB lower on each side.
SwrPtr makeResampler(const AVChannelLayout& in, AVSampleFormat inFormat, int inRate, int outChannels,
                     AVSampleFormat outFormat, int outRate);

// The library's text for an error number.
std::string errorText(int code);
[[noreturn]] void fail(MediaError::Kind kind, std::string operation, std::string context, int code = 0);

// Conversions between FFmpeg rationals and media times.
MediaTime mediaTime(int64_t value, AVRational timeBase);
int64_t toTimeBase(MediaTime time, AVRational timeBase);  // rounded down

// The bytes of one opened movie, readable at any offset from any thread.
class Source {
 public:
  virtual ~Source() = default;
  virtual int64_t size() const = 0;
  // Reads up to `length` bytes at `offset`; 0 at the end; -errno on failure.
  virtual int64_t readAt(uint8_t* buffer, int64_t length, int64_t offset) const = 0;
  // The name used in error contexts (the file name).
  const std::string& name() const { return name_; }

 protected:
  explicit Source(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

// Opens `path` as a regular file for reading; MediaError(notAFile) otherwise. Never blocks on
// a FIFO or device.
std::shared_ptr<Source> openFileSource(const std::string& path, std::string name);
std::shared_ptr<Source> memorySource(std::vector<uint8_t> bytes, std::string name);

// One demuxer over a Source, headers read. Each reader owns one; never shared between threads.
class Demuxer {
 public:
  explicit Demuxer(std::shared_ptr<Source> source);
  ~Demuxer();
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  AVFormatContext* context() const { return format_.get(); }
  const std::string& name() const { return source_->name(); }
  // The file's size in bytes; negative when it cannot be told.
  int64_t sourceSize() const { return source_->size(); }
  // Whether the index of `stream` (one of this demuxer's), or of any stream when null, lists
  // sample data past the end of the file: a copy cut short.
  bool samplesPastEnd(const AVStream* stream = nullptr) const;

 private:
  struct Cursor;
  std::shared_ptr<Source> source_;
  std::unique_ptr<Cursor> cursor_;
  IoContextPtr io_;
  FormatInputPtr format_;
};

// A decoder for one stream of its own demuxer: packets in, frames out, with seeking.
class StreamDecoder {
 public:
  // `threads`: decoder threads, 0 for as many as help with a whole movie.
  StreamDecoder(std::shared_ptr<Source> source, int streamIndex, int threads = 0);

  AVStream* stream() const { return stream_; }
  AVCodecContext* codec() const { return codec_.get(); }
  const std::string& name() const { return demuxer_.name(); }

  // The next decoded frame in presentation order, valid until the next call; nullptr at the
  // end of the stream. Throws MediaError when the stream is broken beyond the decoder's
  // own concealment, and MediaError(truncated) in place of the end when the file stops before
  // sample data the stream's index lists (every frame decodable before the cut comes first).
  AVFrame* next();
  // Positions before `timestamp` (stream time base): on the key frame at or before it.
  void seek(int64_t timestamp);
  // The picture of the stream's first packet alone: the decoder is drained right after it,
  // so a codec that reorders frames need not decode the ones that follow. nullptr when that
  // packet gives no picture by itself or does not decode. The decoder is spent afterwards.
  AVFrame* firstPacketAlone();

 private:
  Demuxer demuxer_;
  AVStream* stream_ = nullptr;
  CodecContextPtr codec_;
  PacketPtr packet_;
  FramePtr frame_;
  bool draining_ = false;
  bool finished_ = false;
  bool cutOff_ = false;  // the data ran out before the samples the index lists
};

}  // namespace tessel::av::detail
