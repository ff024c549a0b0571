/*
 * Transcodes an asset's first video track, and its first audio track if there is one, into a
 * smaller MP4 with H.264 and AAC. Decoded pictures arrive upright and at their final size, are
 * converted to 4:2:0, and are held back by one so that each is sent with the time it really shows.
 * Each picture sent pulls sound along up to its own start, which keeps both streams close together
 * in the file. Both encoders write through one shared output, whose header must be written after
 * the streams are added and before the first packet. Errors and a requested stop leave by
 * exception, and the output file is closed but not removed.
 */
#include "platform/av/preview-export.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "platform/av/audio-reader.h"
#include "platform/av/ffmpeg-support.h"
#include "platform/av/frame-reader.h"

namespace tessel::av {

namespace {

using detail::fail;
using Kind = MediaError::Kind;

constexpr int kAudioRate = 44100;
// Pumping sound relies on this being 2: it splits samples into a left and a right queue and fills
// exactly two planes.
constexpr int kAudioChannels = 2;

// Rounds to the nearest even number, at least 2, because 4:2:0 halves both sides: 607.5 gives 608,
// and 0.4 gives 2.
int even(double v) { return std::max(2, static_cast<int>(std::lround(v / 2)) * 2); }

// The destructor body runs before the members are destroyed, so the file is closed while the
// format context that holds its handle still exists.
struct Output {
  detail::FormatOutputPtr format;
  std::string name;
  bool opened = false;

  ~Output() {
    if (opened) avio_closep(&format->pb);
  }

  // The muxer takes over the packet's reference and leaves the packet blank, so the caller can use
  // the same one again.
  void write(AVPacket* packet) {
    const int rc = av_interleaved_write_frame(format.get(), packet);
    if (rc < 0) fail(Kind::io, "write preview", name, rc);
  }
};

struct Encoder {
  detail::CodecContextPtr codec;
  // Owned by the output's format context, so the Output must outlive the Encoder.
  AVStream* stream = nullptr;
  detail::PacketPtr packet = detail::makePacket();
  // How long each frame sent shows, by its time stamp (codec time base). The encoder does not
  // carry it to its packets, and the muxer would end the last frame where it starts.
  std::map<int64_t, int64_t> durations;

  // Sends `frame` (nullptr drains) and writes every packet that comes out.
  void encode(const AVFrame* frame, Output& out) {
    // Every call empties the encoder of finished packets before returning, so it is ready for the
    // next frame. After a nullptr frame it accepts no more.
    int rc = avcodec_send_frame(codec.get(), frame);
    if (rc < 0) fail(Kind::encodeFailed, "encode preview", out.name, rc);
    for (;;) {
      rc = avcodec_receive_packet(codec.get(), packet.get());
      // EAGAIN means the encoder wants more input before the next packet, EOF that draining is
      // complete. Neither is an error.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      if (rc < 0) fail(Kind::encodeFailed, "encode preview", out.name, rc);
      // The look-up must come before the rescaling, as the keys are in the codec's time base.
      // Packets may come out in another order than the frames went in, so they are matched by time
      // stamp. The audio encoder's map stays empty and its packets keep the duration they came
      // with.
      if (const auto it = durations.find(packet->pts); it != durations.end()) {
        packet->duration = it->second;
        durations.erase(it);
      }
      // The muxer may change the stream's time base when it writes the header, so the value is
      // read for each packet and not remembered.
      av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      out.write(packet.get());
    }
  }
};

// Streams are numbered in the order of these calls. `configure` runs before the encoder opens,
// since size, format and time base must be set by then.
Encoder openEncoder(Output& out, const AVCodec* codec, const std::function<void(AVCodecContext*)>& configure,
                    AVDictionary** options) {
  Encoder e;
  e.codec.reset(avcodec_alloc_context3(codec));
  if (!e.codec) throw std::bad_alloc();
  configure(e.codec.get());
  // MP4 keeps the codec's parameter sets in its header and not in the packets. The flag has to be
  // set before avcodec_open2 to have an effect.
  if (out.format->oformat->flags & AVFMT_GLOBALHEADER) e.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int rc = avcodec_open2(e.codec.get(), codec, options);
  if (rc < 0) fail(Kind::encodeFailed, std::string("open encoder ") + codec->name, out.name, rc);
  e.stream = avformat_new_stream(out.format.get(), nullptr);
  if (!e.stream) throw std::bad_alloc();
  // Copied after opening, because the encoder creates its extradata while it opens.
  rc = avcodec_parameters_from_context(e.stream->codecpar, e.codec.get());
  if (rc < 0) fail(Kind::encodeFailed, "configure preview stream", out.name, rc);
  e.stream->time_base = e.codec->time_base;
  return e;
}

}  // namespace

// The box is turned to match the picture, and a picture is never scaled up by the factor. A 1080 ×
// 1920 picture in a 1280 × 720 box gets a box of 720 × 1280, a scale of 2/3 and the size 720 ×
// 1280. An empty picture gives {0, 0}.
Size previewSize(Size shown, const PreviewExportSettings& settings) {
  const bool portrait = shown.height > shown.width;
  const double boxW = portrait ? std::min(settings.boxWidth, settings.boxHeight) : std::max(settings.boxWidth, settings.boxHeight);
  const double boxH = portrait ? std::max(settings.boxWidth, settings.boxHeight) : std::min(settings.boxWidth, settings.boxHeight);
  if (shown.width <= 0 || shown.height <= 0) return {0, 0};
  const double scale = std::min({boxW / shown.width, boxH / shown.height, 1.0});
  return {double(even(shown.width * scale)), double(even(shown.height * scale))};
}

void exportPreview(const Asset& source, const std::filesystem::path& destination, const PreviewExportSettings& settings,
                   std::stop_token stop, const std::function<void()>& beforeFrame) {
  const std::string name = source.path().filename().string();
  const Track* video = source.firstTrack(MediaType::video);
  if (!video) fail(Kind::noTrack, "export preview: no video track", name);
  const Track* audio = source.firstTrack(MediaType::audio);
  const Size size = previewSize(displayedSize(video->naturalSize, video->preferredTransform), settings);
  const int width = static_cast<int>(size.width), height = static_cast<int>(size.height);

  // The reader does the turning and the scaling, so the later conversion changes only the pixel
  // format.
  FrameReader frames(source, *video, {}, {.applyPreferredTransform = true, .outputWidth = width, .outputHeight = height});

  Output out;
  out.name = destination.filename().string();
  {
    AVFormatContext* raw = nullptr;
    const int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
    if (rc < 0 || !raw) fail(Kind::encodeFailed, "create preview container", out.name, rc);
    out.format.reset(raw);
  }

  const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
  if (!h264) fail(Kind::unsupported, "no H.264 encoder", out.name);
  AVRational videoBase = {1, 90000};
  {
    // Taking over the source's own time base lets its time stamps pass without rounding; 1/90000
    // stands in when the stream has no usable one. The second demuxer is closed at the end of this
    // block.
    const detail::Demuxer demuxer(source.source());
    if (video->index < static_cast<int>(demuxer.context()->nb_streams)) {
      const AVStream* st = demuxer.context()->streams[video->index];
      if (st->time_base.num > 0 && st->time_base.den > 0) videoBase = st->time_base;
    }
  }
  // Frames per second of the copy, for its key-frame spacing: the source's, within the cap.
  double rate = video->nominalFrameRate > 0 ? video->nominalFrameRate : 30;
  if (settings.maxFrameRate > 0) rate = std::min(rate, settings.maxFrameRate);
  AVDictionary* x264 = nullptr;
  av_dict_set(&x264, "preset", "superfast", 0);
  av_dict_set(&x264, "crf", "23", 0);
  // The longest distance between key frames, in frames: 30 fps with 2 seconds gives keyint=60. It
  // is at least 1.
  std::string params = fmt::format("keyint={}", std::max(1L, std::lround(rate * settings.keyFrameSeconds)));
  // x264 takes these in kilobits, so 2500000 becomes 2500. With the buffer equal to the rate, it
  // holds one second at the peak rate. CRF still sets the quality below that limit.
  if (settings.maxBitsPerSecond > 0)
    params += fmt::format(":vbv-maxrate={0}:vbv-bufsize={0}", settings.maxBitsPerSecond / 1000);
  av_dict_set(&x264, "x264-params", params.c_str(), 0);
  Encoder videoEncoder = openEncoder(out, h264, [&](AVCodecContext* c) {
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = videoBase;
    c->sample_aspect_ratio = {1, 1};
    // These tags must agree with the matrix and range given to `toYuv` below, or players would
    // show wrong colours.
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    if (video->nominalFrameRate > 0) c->framerate = av_d2q(rate, 100000);
    c->thread_count = 4;
  }, &x264);
  // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed here.
  av_dict_free(&x264);

  std::optional<AudioReader> sound;
  std::optional<Encoder> audioEncoder;
  // Without an audio track both optionals stay empty and `pumpAudio` does nothing.
  if (audio) {
    sound.emplace(source, *audio, TimeRange{}, AudioReaderOptions{kAudioRate, kAudioChannels});
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac) fail(Kind::unsupported, "no AAC encoder", out.name);
    audioEncoder = openEncoder(out, aac, [](AVCodecContext* c) {
      c->sample_fmt = AV_SAMPLE_FMT_FLTP;
      c->sample_rate = kAudioRate;
      av_channel_layout_default(&c->ch_layout, kAudioChannels);
      c->bit_rate = 128000;
      // One tick is one sample, so the audio time stamps are plain sample counts.
      c->time_base = {1, kAudioRate};
    }, nullptr);
  }

  // The muxer reopens the file by this name to move its index to the front.
  out.format->url = av_strdup(destination.c_str());
  if (!out.format->url) throw std::bad_alloc();
  int rc = avio_open2(&out.format->pb, destination.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
  if (rc < 0) fail(Kind::io, "create preview file", out.name, rc);
  // Set only once the file is open, so the destructor never closes a handle that was not opened.
  out.opened = true;
  AVDictionary* muxOptions = nullptr;
  av_dict_set(&muxOptions, "movflags", "+faststart", 0);
  // Both streams must exist by now, and no packet may be written earlier.
  rc = avformat_write_header(out.format.get(), &muxOptions);
  av_dict_free(&muxOptions);
  if (rc < 0) fail(Kind::encodeFailed, "start preview", out.name, rc);

  // Sound goes in AAC frames of fixed length; what is left of a read waits for the next.
  std::vector<float> pendingLeft, pendingRight;
  int64_t audioPts = 0;
  bool audioDone = !sound;
  detail::FramePtr audioFrame = detail::makeFrame();
  AudioBuffer pcm;
  // Sends sound frames until one would start after `untilSeconds`; `flush` lifts that limit. With
  // frames of 1024 samples and a limit of 0.1 s, the one starting at sample 4096 (0.093 s) still
  // goes and the one at 5120 (0.116 s) waits.
  auto pumpAudio = [&](double untilSeconds, bool flush) {
    while (audioEncoder) {
      const int frameSize = audioEncoder->codec->frame_size > 0 ? audioEncoder->codec->frame_size : 1024;
      // Fills up to a whole frame unless the sound ends, so only the very last frame can be short.
      while (!audioDone && static_cast<int>(pendingLeft.size()) < frameSize) {
        if (!sound->read(pcm)) {
          audioDone = true;
          break;
        }
        for (int i = 0; i < pcm.frameCount; ++i) {
          // Splits the interleaved samples for the planar float format and scales them to -1.0 up
          // to just under 1.0.
          pendingLeft.push_back(pcm.samples[2 * i] / 32768.0f);
          pendingRight.push_back(pcm.samples[2 * i + 1] / 32768.0f);
        }
      }
      if (pendingLeft.empty()) break;
      if (!flush && double(audioPts) / kAudioRate > untilSeconds) break;
      if (!flush && !audioDone && static_cast<int>(pendingLeft.size()) < frameSize) break;
      const int n = std::min<int>(frameSize, static_cast<int>(pendingLeft.size()));
      // Dropping the old buffer first leaves the encoder any reference it still holds. It also
      // resets the fields, which is why format, rate and layout are set again for each frame.
      av_frame_unref(audioFrame.get());
      audioFrame->nb_samples = n;
      audioFrame->format = AV_SAMPLE_FMT_FLTP;
      audioFrame->sample_rate = kAudioRate;
      av_channel_layout_default(&audioFrame->ch_layout, kAudioChannels);
      if (av_frame_get_buffer(audioFrame.get(), 0) < 0) throw std::bad_alloc();
      std::copy_n(pendingLeft.begin(), n, reinterpret_cast<float*>(audioFrame->data[0]));
      std::copy_n(pendingRight.begin(), n, reinterpret_cast<float*>(audioFrame->data[1]));
      pendingLeft.erase(pendingLeft.begin(), pendingLeft.begin() + n);
      pendingRight.erase(pendingRight.begin(), pendingRight.begin() + n);
      audioFrame->pts = audioPts;
      audioPts += n;
      audioEncoder->encode(audioFrame.get(), out);
    }
  };

  // Two pictures: the frame read last waits in one until the next one read says how long it
  // shows, while that one is converted into the other.
  std::array<detail::FramePtr, 2> pictures = {detail::makeFrame(), detail::makeFrame()};
  for (detail::FramePtr& picture : pictures) {
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture.get(), 0) < 0) throw std::bad_alloc();
  }
  detail::SwsPtr toYuv(sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                      nullptr, nullptr, nullptr));
  if (!toYuv) fail(Kind::unsupported, "convert preview picture", out.name);
  // Full range in, standard range with the BT.709 matrix out.
  sws_setColorspaceDetails(toYuv.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0,
                           0, 1 << 16, 1 << 16);

  VideoFrame frame;
  detail::ScaleBuffer paddedRows;
  AVFrame* waiting = nullptr;  // converted, not yet sent
  double waitingSeconds = 0;
  int64_t lastPts = INT64_MIN, lastDuration = 0;
  MediaTime end = MediaTime::invalid();  // where the last frame read stops showing
  // Needs a waiting picture. Its duration is at least one tick and is stored before encoding,
  // because the packet may come out within that same call. `waitingSeconds` still belongs to this
  // picture, so sound follows to its start.
  const auto send = [&](int64_t duration) {
    lastDuration = std::max<int64_t>(duration, 1);
    videoEncoder.durations[waiting->pts] = lastDuration;
    videoEncoder.encode(waiting, out);
    pumpAudio(waitingSeconds, false);
    waiting = nullptr;
  };
  // Far enough back that the first picture passes the gap test.
  double lastKept = -1e9;
  // Within a tenth of a frame of the cap counts as on time: recorded rates jitter.
  const double minimumGap = settings.maxFrameRate > 0 ? 0.9 / settings.maxFrameRate : 0;
  for (;;) {
    if (beforeFrame) beforeFrame();
    // Asked after the callback, so a stop requested inside it takes effect before the next picture
    // is decoded.
    if (stop.stop_requested()) fail(Kind::invalidArgument, "export preview stopped", out.name);
    if (!frames.read(frame)) break;
    // Updated before the checks that skip pictures, so dropped ones at the end still count towards
    // the movie's length.
    if (frame.duration.isValid()) end = frame.presentationTime + frame.duration;
    const int64_t pts = detail::toTimeBase(frame.presentationTime, videoBase);
    if (pts <= lastPts) continue;  // a repeated time stamp cannot be muxed; the frame is a duplicate
    const double seconds = frame.presentationTime.seconds();
    if (seconds - lastKept < minimumGap) continue;  // the one kept before shows on meanwhile
    lastKept = seconds;
    // `lastPts` is still the waiting picture's time stamp here and must be updated only
    // afterwards. With pictures at 0, 1500 (dropped) and 3000, the first gets a duration of 3000
    // and covers the gap.
    if (waiting) send(pts - lastPts);
    lastPts = pts;
    AVFrame* picture = pictures[0].get() == waiting ? pictures[1].get() : pictures[0].get();
    // The encoder may still hold a reference to this buffer; if so, the picture gets one of its
    // own before it is overwritten.
    if (av_frame_make_writable(picture) < 0) throw std::bad_alloc();
    // swscale reads whole blocks past the end of a row: give it padded rows.
    const int stride = detail::ScaleBuffer::stride(width * 4);
    uint8_t* padded = paddedRows.reserve(static_cast<std::size_t>(stride) * height);
    av_image_copy_plane(padded, stride, frame.pixels.data(), frame.stride, width * 4, height);
    const uint8_t* src[4] = {padded, nullptr, nullptr, nullptr};
    const int srcStride[4] = {stride, 0, 0, 0};
    sws_scale(toYuv.get(), src, srcStride, 0, height, picture->data, picture->linesize);
    picture->pts = pts;
    waiting = picture;
    waitingSeconds = seconds;
  }
  if (!waiting) fail(Kind::decodeFailed, "export preview: no picture decoded", name);
  // The last frame shows until the source's last frame ends, as in the source; when the source
  // does not say, as long as the frame before it (or a frame at the copy's rate).
  const int64_t tail = end.isValid() ? detail::toTimeBase(end, videoBase) - lastPts : 0;
  // In ticks of the time base: 90000 / (1 × 30) = 3000. Used only when a single picture was kept
  // and the source gives no end.
  const int64_t oneFrame = std::llround(double(videoBase.den) / (double(videoBase.num) * rate));
  send(tail > 0 ? tail : lastDuration > 0 ? lastDuration : oneFrame);
  // Order matters from here: the last picture must be sent before the video encoder is drained,
  // the remaining sound before the audio encoder is, and both must be empty before the trailer is
  // written.
  videoEncoder.encode(nullptr, out);
  pumpAudio(0, true);
  if (audioEncoder) audioEncoder->encode(nullptr, out);

  rc = av_write_trailer(out.format.get());
  if (rc < 0) fail(Kind::io, "finish preview", out.name, rc);
}

}  // namespace tessel::av
