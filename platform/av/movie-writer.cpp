#include "platform/av/movie-writer.h"

extern "C" {
#include <libavutil/audio_fifo.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "platform/av/ffmpeg-support.h"
#include "platform/av/pixels.h"
#include "platform/av/video-stream.h"

namespace tessel::av {

using namespace detail;

namespace {

struct AudioFifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;

struct ParametersDeleter {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};

struct IoCloser {
  void operator()(AVIOContext* c) const { avio_closep(&c); }
};

void check(int code, const char* operation, const std::string& context,
           MediaError::Kind kind = MediaError::Kind::encodeFailed) {
  if (code < 0) fail(kind, operation, context, code);
}

// A lent picture's planes stay the caller's: the "free" only notes that the encoder let go.
void noteReleased(void* released, uint8_t*) { ++*static_cast<int*>(released); }

// The present moment as the muxer's "creation_time" reads it (UTC, ISO 8601).
std::string creationTimeNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

struct MovieWriter::State {
  std::string name;
  FormatOutputPtr format;
  std::unique_ptr<AVIOContext, IoCloser> io;
  bool headerWritten = false;
  bool finished = false;

  // Planes of lent pictures the encoder has let go (before the encoder: it may let go last).
  int lentReleased = 0;

  // Video.
  VideoEncoding video;
  CodecContextPtr videoCodec;
  AVStream* videoStream = nullptr;
  FramePtr yuvFrame;
  FramePtr lentFrame = makeFrame();

  // Audio.
  std::optional<AudioEncoding> audio;
  CodecContextPtr audioCodec;
  AVStream* audioStream = nullptr;
  SwrPtr toPlanar;
  AudioFifoPtr fifo;
  FramePtr audioFrame;
  int64_t audioSamplesEncoded = 0;

  PacketPtr packet = makePacket();

  // Decoding back VideoEncoding::decodeBack's frame; the decoder goes once it is had.
  CodecContextPtr backDecoder;
  std::optional<FrameConverter> backConverter;
  PacketPtr backPacket = makePacket();
  std::optional<VideoFrame> backFrame;

  void openDecodeBack() {
    if (!video.decodeBack || video.codec == VideoCodec::hevcMain10Hlg) return;
    const AVCodecContext* encoder = videoCodec.get();
    const AVCodec* codec = avcodec_find_decoder(encoder->codec_id);
    if (!codec) fail(MediaError::Kind::unsupported, "decode back: no decoder", name);
    backDecoder.reset(avcodec_alloc_context3(codec));
    if (!backDecoder) throw std::bad_alloc();
    std::unique_ptr<AVCodecParameters, ParametersDeleter> parameters(avcodec_parameters_alloc());
    if (!parameters) throw std::bad_alloc();
    check(avcodec_parameters_from_context(parameters.get(), encoder), "decode back", name);
    check(avcodec_parameters_to_context(backDecoder.get(), parameters.get()), "decode back", name);
    backDecoder->pkt_timebase = encoder->time_base;
    // On the writing thread: the encoder's own threads are the ones that should be busy.
    backDecoder->thread_count = 1;
    check(avcodec_open2(backDecoder.get(), codec, nullptr), "decode back", name);
    Track track;
    track.type = MediaType::video;
    track.naturalSize = Size{double(video.width), double(video.height)};
    backConverter.emplace(track, video.decodeBack->options);
  }

  // Feeds one video packet (in the encoder's time base, before it is written) to the
  // decoder until the frame asked for comes out.
  void decodeBack(const AVPacket& encoded) {
    if (!backDecoder) return;
    check(av_packet_ref(backPacket.get(), &encoded), "decode back", name);
    const int sent = avcodec_send_packet(backDecoder.get(), backPacket.get());
    av_packet_unref(backPacket.get());
    check(sent, "decode back", name, MediaError::Kind::decodeFailed);
    FramePtr decoded = makeFrame();
    while (avcodec_receive_frame(backDecoder.get(), decoded.get()) == 0) {
      if (decoded->best_effort_timestamp == video.decodeBack->frameIndex) {
        VideoFrame frame;
        backConverter->convert(*decoded, frame);
        frame.presentationTime = MediaTime{video.decodeBack->frameIndex, video.fps};
        frame.duration = MediaTime{1, video.fps};
        backFrame = std::move(frame);
        backDecoder.reset();
        return;
      }
      av_frame_unref(decoded.get());
    }
  }

  void openVideo() {
    if (video.codec != VideoCodec::h264) return openHevc();
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) fail(MediaError::Kind::videoEncoderUnavailable, "open video encoder: libx264 missing", name);
    videoCodec.reset(avcodec_alloc_context3(codec));
    if (!videoCodec) throw std::bad_alloc();
    AVCodecContext* c = videoCodec.get();
    c->width = video.width;
    c->height = video.height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, video.fps};
    c->framerate = AVRational{video.fps, 1};
    c->bit_rate = video.averageBitRate;
    c->thread_count = video.threads;
    // Standard-range BT.709, as composed frames are sRGB-like 8-bit pictures.
    c->color_range = AVCOL_RANGE_MPEG;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->chroma_sample_location = AVCHROMA_LOC_LEFT;  // where the composition puts chroma samples
    if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "profile", "high", 0);
    av_opt_set(c->priv_data, "preset", video.preset.c_str(), 0);
    // The look-ahead keeps its own thread even on two processors: without it the thread
    // that feeds the encoder also plans its frames and the pipeline runs less full (a second
    // or more of a 15 s collage), for ~25 MB saved.
    check(avcodec_open2(c, codec, nullptr), "open video encoder", name, MediaError::Kind::videoEncoderUnavailable);

    videoStream = avformat_new_stream(format.get(), nullptr);
    if (!videoStream) throw std::bad_alloc();
    check(avcodec_parameters_from_context(videoStream->codecpar, c), "video stream parameters", name);
    videoStream->time_base = c->time_base;
    videoStream->avg_frame_rate = c->framerate;

    yuvFrame = makeFrame();
    yuvFrame->format = AV_PIX_FMT_YUV420P;
    yuvFrame->width = video.width;
    yuvFrame->height = video.height;
    check(av_frame_get_buffer(yuvFrame.get(), 0), "allocate frame", name);
  }

  void openHevc() {
    const bool deep = video.codec == VideoCodec::hevcMain10Hlg;
    const AVPixelFormat pixels = deep ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) fail(MediaError::Kind::videoEncoderUnavailable, "open video encoder: libx265 missing", name);
    videoCodec.reset(avcodec_alloc_context3(codec));
    if (!videoCodec) throw std::bad_alloc();
    AVCodecContext* c = videoCodec.get();
    c->width = video.width;
    c->height = video.height;
    c->pix_fmt = pixels;
    c->time_base = AVRational{1, video.fps};
    c->framerate = AVRational{video.fps, 1};
    c->bit_rate = video.averageBitRate;
    c->thread_count = video.threads;
    c->color_range = AVCOL_RANGE_MPEG;
    if (deep) {
      c->color_primaries = AVCOL_PRI_BT2020;
      c->color_trc = AVCOL_TRC_ARIB_STD_B67;
      c->colorspace = AVCOL_SPC_BT2020_NCL;
    } else {
      c->color_primaries = static_cast<AVColorPrimaries>(video.colour.primaries);
      c->color_trc = static_cast<AVColorTransferCharacteristic>(video.colour.transfer);
      c->colorspace = static_cast<AVColorSpace>(video.colour.matrix);
      c->max_b_frames = 0;
    }
    if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(c->priv_data, "profile", deep ? "main10" : "main", 0);
    av_opt_set(c->priv_data, "preset", video.preset.c_str(), 0);
    // x265 writes its own banner to standard error unless told not to. Without B-frames the
    // stream needs no composition offsets.
    av_opt_set(c->priv_data, "x265-params", deep ? "log-level=none" : "log-level=none:bframes=0", 0);
    check(avcodec_open2(c, codec, nullptr), "open video encoder", name, MediaError::Kind::videoEncoderUnavailable);

    videoStream = avformat_new_stream(format.get(), nullptr);
    if (!videoStream) throw std::bad_alloc();
    check(avcodec_parameters_from_context(videoStream->codecpar, c), "video stream parameters", name);
    videoStream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    videoStream->time_base = c->time_base;
    videoStream->avg_frame_rate = c->framerate;

    if (video.transform) {
      // FFmpeg's display matrix: a b u / c d v / tx ty w, 16.16 except u, v, w (2.30),
      // written into the track header as it is.
      auto* matrix = reinterpret_cast<int32_t*>(
          av_stream_new_side_data(videoStream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
      if (!matrix) throw std::bad_alloc();
      const AffineTransform& t = *video.transform;
      auto fixed = [](double v) { return static_cast<int32_t>(std::lround(v * 65536.0)); };
      const int32_t values[9] = {fixed(t.a), fixed(t.b), 0, fixed(t.c), fixed(t.d), 0, fixed(t.tx), fixed(t.ty),
                                 1 << 30};
      std::copy(std::begin(values), std::end(values), matrix);
    }

    yuvFrame = makeFrame();
    yuvFrame->format = pixels;
    yuvFrame->width = video.width;
    yuvFrame->height = video.height;
    check(av_frame_get_buffer(yuvFrame.get(), 0), "allocate frame", name);
  }

  void openAudio() {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) fail(MediaError::Kind::audioEncoderUnavailable, "open audio encoder: aac missing", name);
    audioCodec.reset(avcodec_alloc_context3(codec));
    if (!audioCodec) throw std::bad_alloc();
    AVCodecContext* c = audioCodec.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = audio->sampleRate;
    av_channel_layout_default(&c->ch_layout, audio->channels);
    c->bit_rate = audio->bitRate;
    c->time_base = AVRational{1, audio->sampleRate};
    if (format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(c, codec, nullptr), "open audio encoder", name, MediaError::Kind::audioEncoderUnavailable);

    audioStream = avformat_new_stream(format.get(), nullptr);
    if (!audioStream) throw std::bad_alloc();
    check(avcodec_parameters_from_context(audioStream->codecpar, c), "audio stream parameters", name);
    audioStream->time_base = c->time_base;

    SwrContext* swr = nullptr;
    check(swr_alloc_set_opts2(&swr, &c->ch_layout, AV_SAMPLE_FMT_FLTP, c->sample_rate, &c->ch_layout,
                              AV_SAMPLE_FMT_S16, c->sample_rate, 0, nullptr),
          "open sample conversion", name);
    toPlanar.reset(swr);
    check(swr_init(swr), "open sample conversion", name);
    fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, audio->channels, c->frame_size * 4));
    if (!fifo) throw std::bad_alloc();
    audioFrame = makeFrame();
  }

  // Returns false when `stop` ended the writing before the encoder had no more to give.
  bool writePackets(AVCodecContext* codec, AVStream* stream, const std::stop_token& stop = {}) {
    for (;;) {
      if (stop.stop_requested()) return false;
      int r = avcodec_receive_packet(codec, packet.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      check(r, "encode", name);
      if (codec == videoCodec.get()) decodeBack(*packet);
      av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(format.get(), packet.get()), "write packet", name,
            MediaError::Kind::io);
    }
  }

  // Encodes whole encoder frames from the FIFO; with `flush` also the short remainder.
  void encodeAudio(bool flush) {
    AVCodecContext* c = audioCodec.get();
    const int frameSize = c->frame_size;
    while (av_audio_fifo_size(fifo.get()) >= frameSize || (flush && av_audio_fifo_size(fifo.get()) > 0)) {
      const int n = std::min(frameSize, av_audio_fifo_size(fifo.get()));
      av_frame_unref(audioFrame.get());
      audioFrame->format = AV_SAMPLE_FMT_FLTP;
      audioFrame->sample_rate = c->sample_rate;
      check(av_channel_layout_copy(&audioFrame->ch_layout, &c->ch_layout), "audio layout", name);
      // The encoder takes a short frame only at the very end; pad with silence when needed.
      const bool small = (c->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
      audioFrame->nb_samples = small ? n : frameSize;
      check(av_frame_get_buffer(audioFrame.get(), 0), "allocate audio frame", name);
      av_samples_set_silence(audioFrame->extended_data, 0, audioFrame->nb_samples, c->ch_layout.nb_channels,
                             AV_SAMPLE_FMT_FLTP);
      if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(audioFrame->extended_data), n) != n) {
        fail(MediaError::Kind::encodeFailed, "read audio buffer", name);
      }
      audioFrame->pts = audioSamplesEncoded;
      audioSamplesEncoded += audioFrame->nb_samples;
      check(avcodec_send_frame(c, audioFrame.get()), "encode audio", name);
      writePackets(c, audioStream);
    }
  }
};

MovieWriter::MovieWriter(const std::filesystem::path& output, const VideoEncoding& video,
                         const std::optional<AudioEncoding>& audio)
    : state_(std::make_unique<State>()) {
  silenceLibraryLogs();
  State& s = *state_;
  s.name = output.filename().string();
  s.video = video;
  s.audio = audio;
  if (video.width <= 0 || video.height <= 0 || video.fps <= 0 || (video.width | video.height) & 1 ||
      (video.transform && (std::abs(video.transform->tx) >= 32768 || std::abs(video.transform->ty) >= 32768))) {
    fail(MediaError::Kind::invalidArgument, "video size", s.name);
  }
  // libx265's 8-bit encoder without B-frames corrupts its own heap on some pictures narrower
  // than its 64-pixel coding block (40 × 32 and 40 × 100, for two); pictures under 64 on
  // either side are refused up front.
  if (video.codec == VideoCodec::hevcMain && (video.width < 64 || video.height < 64)) {
    fail(MediaError::Kind::invalidArgument, "video size", s.name);
  }
  AVFormatContext* raw = nullptr;
  check(avformat_alloc_output_context2(&raw, nullptr, "mov", nullptr), "create movie", s.name);
  s.format.reset(raw);
  // Bit-exact muxing: the muxer adds no encoder tag, so the movie's only metadata items are
  // the ones written on purpose (a Live Photo movie carries exactly one).
  s.format->flags |= AVFMT_FLAG_BITEXACT;
  // The time of writing goes into the movie, track and media headers (the muxer takes it from
  // "creation_time" and writes no metadata item for it); left at 0, photo managers that sort
  // by the movie's date put it in 1904.
  check(av_dict_set(&s.format->metadata, "creation_time", creationTimeNow().c_str(), 0), "stamp movie time", s.name);
  s.openVideo();
  s.openDecodeBack();
  if (audio) s.openAudio();

  // The path is data: only the file protocol, whatever characters it holds.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVIOContext* io = nullptr;
  const std::string url = "file:" + output.string();
  int r = avio_open2(&io, url.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
  av_dict_free(&options);
  check(r, "create file", s.name, MediaError::Kind::io);
  s.io.reset(io);
  s.format->pb = io;
  AVDictionary* muxer = nullptr;
  if (video.timescale > 0) {
    av_dict_set_int(&muxer, "movie_timescale", video.timescale, 0);
    av_dict_set_int(&muxer, "video_track_timescale", video.timescale, 0);
  }
  r = avformat_write_header(s.format.get(), &muxer);
  av_dict_free(&muxer);
  check(r, "write movie header", s.name, MediaError::Kind::io);
  s.headerWritten = true;
}

MovieWriter::~MovieWriter() {
  if (state_ && state_->format) state_->format->pb = nullptr;  // closed by its own owner
}

bool MovieWriter::hasAudio() const { return state_->audioCodec != nullptr; }

bool MovieWriter::decodedBack(VideoFrame& frame) const {
  if (!state_->backFrame) return false;
  frame = *state_->backFrame;
  return true;
}

void MovieWriter::appendVideo(const Picture& picture, int64_t frameIndex) {
  State& s = *state_;
  if (s.video.codec == VideoCodec::hevcMain10Hlg || picture.width != s.video.width || picture.height != s.video.height) {
    fail(MediaError::Kind::invalidArgument, "encode video: picture size", s.name);
  }
  // libx264 and libx265 copy a picture into frames of their own inside the encode call, and
  // the packets are drained right after it: the caller's planes are lent to the encoder as
  // they are instead of being copied once more here.
  AVFrame* f = s.lentFrame.get();
  av_frame_unref(f);
  f->format = AV_PIX_FMT_YUV420P;
  f->width = picture.width;
  f->height = picture.height;
  s.lentReleased = 0;
  for (int p = 0; p < 3; ++p) {
    f->buf[p] = av_buffer_create(const_cast<uint8_t*>(picture.planes[p].data()), picture.planes[p].size(), noteReleased,
                                 &s.lentReleased, AV_BUFFER_FLAG_READONLY);
    if (!f->buf[p]) {
      av_frame_unref(f);
      throw std::bad_alloc();
    }
    f->data[p] = f->buf[p]->data;
    f->linesize[p] = picture.stride[p];
  }
  f->pts = frameIndex;
  const int sent = avcodec_send_frame(s.videoCodec.get(), f);
  av_frame_unref(f);
  check(sent, "encode video", s.name);
  s.writePackets(s.videoCodec.get(), s.videoStream);
  // An encoder that kept the picture would read planes the caller is about to overwrite.
  if (s.lentReleased != 3) fail(MediaError::Kind::encodeFailed, "encode video: picture kept", s.name);
}

void MovieWriter::appendVideo(const Picture16& picture, int64_t frameIndex) {
  State& s = *state_;
  if (s.video.codec != VideoCodec::hevcMain10Hlg || picture.width != s.video.width ||
      picture.height != s.video.height) {
    fail(MediaError::Kind::invalidArgument, "encode video: picture size", s.name);
  }
  check(av_frame_make_writable(s.yuvFrame.get()), "allocate frame", s.name);
  for (int p = 0; p < 3; ++p) {
    const int shift = p == 0 ? 0 : 1;
    av_image_copy_plane(s.yuvFrame->data[p], s.yuvFrame->linesize[p],
                        reinterpret_cast<const uint8_t*>(picture.planes[p].data()), picture.stride[p] * 2,
                        (picture.width >> shift) * 2, picture.height >> shift);
  }
  s.yuvFrame->pts = frameIndex;
  check(avcodec_send_frame(s.videoCodec.get(), s.yuvFrame.get()), "encode video", s.name);
  s.writePackets(s.videoCodec.get(), s.videoStream);
}

void MovieWriter::appendAudio(const int16_t* samples, int64_t frames) {
  State& s = *state_;
  if (!s.audioCodec || frames <= 0) return;
  const int channels = s.audio->channels;
  // Convert in bounded chunks so a long buffer never needs one huge temporary.
  constexpr int64_t kChunk = 8192;
  std::vector<uint8_t*> planes(static_cast<std::size_t>(channels));
  std::vector<std::vector<float>> planar(static_cast<std::size_t>(channels), std::vector<float>(kChunk));
  for (int ch = 0; ch < channels; ++ch) planes[static_cast<std::size_t>(ch)] = reinterpret_cast<uint8_t*>(planar[static_cast<std::size_t>(ch)].data());
  for (int64_t done = 0; done < frames;) {
    const int n = static_cast<int>(std::min(kChunk, frames - done));
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(samples + done * channels)};
    int converted = swr_convert(s.toPlanar.get(), planes.data(), n, in, n);
    check(converted, "convert audio", s.name);
    if (av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void**>(planes.data()), converted) != converted) {
      fail(MediaError::Kind::encodeFailed, "buffer audio", s.name);
    }
    done += n;
    s.encodeAudio(false);
  }
}

void MovieWriter::finish(std::stop_token stop) {
  State& s = *state_;
  if (s.finished) return;
  check(avcodec_send_frame(s.videoCodec.get(), nullptr), "flush video", s.name);
  if (!s.writePackets(s.videoCodec.get(), s.videoStream, stop)) return;
  if (s.audioCodec) {
    s.encodeAudio(true);
    check(avcodec_send_frame(s.audioCodec.get(), nullptr), "flush audio", s.name);
    s.writePackets(s.audioCodec.get(), s.audioStream);
  }
  check(av_write_trailer(s.format.get()), "write movie index", s.name, MediaError::Kind::io);
  s.format->pb = nullptr;
  AVIOContext* io = s.io.release();
  check(avio_closep(&io), "close file", s.name, MediaError::Kind::io);
  s.finished = true;
}

}  // namespace tessel::av
