#include "platform/av/ffmpeg-support.h"

#include "platform/av/asset.h"
#include "platform/process/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace tessel::av::detail {

namespace {

// The QuickTime/MPEG-4 family demuxer, the only one we run.
constexpr const char* kContainerWhitelist = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr int kIoBufferSize = 64 * 1024;
// Packets that may fail in a row, between two pictures, before the stream counts as broken.
constexpr int kMaxConsecutiveBadPackets = 64;

class FileSource final : public Source {
 public:
  FileSource(int fd, std::string name) : Source(std::move(name)), fd_(fd) {}
  ~FileSource() override { ::close(fd_); }

  int64_t size() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -errno;
    return st.st_size;
  }

  int64_t readAt(uint8_t* buffer, int64_t length, int64_t offset) const override {
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer, static_cast<size_t>(length), offset);
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }

 private:
  int fd_;
};

class MemorySource final : public Source {
 public:
  MemorySource(std::vector<uint8_t> bytes, std::string name)
      : Source(std::move(name)), bytes_(std::move(bytes)) {}

  int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }

  int64_t readAt(uint8_t* buffer, int64_t length, int64_t offset) const override {
    if (offset < 0) return -EINVAL;
    if (offset >= size()) return 0;
    const int64_t n = std::min<int64_t>(length, size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(n));
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
};

int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Frame threads each hold pictures of their own: more than four add memory, not speed, when
// a collage decodes several sources at once. Counted on the processors we may use.
int decoderThreads() {
  return static_cast<int>(std::clamp(tessel::process::usableProcessors(), 1u, 4u));
}

}  // namespace

FramePtr makeFrame() {
  FramePtr f(av_frame_alloc());
  if (!f) throw std::bad_alloc();
  return f;
}

PacketPtr makePacket() {
  PacketPtr p(av_packet_alloc());
  if (!p) throw std::bad_alloc();
  return p;
}

uint8_t* ScaleBuffer::reserve(std::size_t size) {
  if (!data_ || size > capacity_) {
    data_.reset(static_cast<uint8_t*>(av_malloc(size + kSlack)));
    if (!data_) {
      capacity_ = 0;
      throw std::bad_alloc();
    }
    // Slack and row tails are never shown, but keep them defined.
    std::memset(data_.get(), 0, size + kSlack);
    capacity_ = size;
  }
  return data_.get();
}

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void fail(MediaError::Kind kind, std::string operation, std::string context, int code) {
  if (code != 0) operation += ": " + errorText(code);
  throw MediaError(kind, std::move(operation), std::move(context), code);
}

SwrPtr makeResampler(const AVChannelLayout& in, AVSampleFormat inFormat, int inRate, int outChannels,
                     AVSampleFormat outFormat, int outRate) {
  AVChannelLayout inLayout{};
  if (in.order != AV_CHANNEL_ORDER_UNSPEC && in.nb_channels > 0)
    av_channel_layout_copy(&inLayout, &in);
  else
    av_channel_layout_default(&inLayout, std::max(in.nb_channels, 1));
  AVChannelLayout outLayout{};
  av_channel_layout_default(&outLayout, outChannels);
  SwrContext* raw = nullptr;
  const int rc = swr_alloc_set_opts2(&raw, &outLayout, outFormat, outRate, &inLayout, inFormat, inRate, 0, nullptr);
  const int inChannels = inLayout.nb_channels;
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  SwrPtr swr(raw);
  if (rc < 0 || !swr) return nullptr;
  if (inChannels == 1 && outChannels > 1) {
    const std::vector<double> matrix(static_cast<std::size_t>(outChannels), 1.0);
    if (swr_set_matrix(swr.get(), matrix.data(), 1) < 0) return nullptr;
  }
  if (swr_init(swr.get()) < 0) return nullptr;
  return swr;
}

MediaTime mediaTime(int64_t value, AVRational timeBase) {
  if (value == AV_NOPTS_VALUE || timeBase.num <= 0 || timeBase.den <= 0) return MediaTime::invalid();
  if (timeBase.num == 1) return {value, timeBase.den};
  // Rare: a time base that is not 1/n. Keep microseconds.
  return {av_rescale_q(value, timeBase, AVRational{1, 1000000}), 1000000};
}

int64_t toTimeBase(MediaTime time, AVRational timeBase) {
  return av_rescale_rnd(time.value, int64_t{timeBase.den}, int64_t{time.timescale} * timeBase.num,
                        static_cast<AVRounding>(AV_ROUND_DOWN | AV_ROUND_PASS_MINMAX));
}

std::shared_ptr<Source> openFileSource(const std::string& path, std::string name) {
  // O_NONBLOCK keeps open() from waiting on a FIFO; the type check below refuses it anyway.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) fail(MediaError::Kind::notAFile, "open", name, AVERROR(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fail(MediaError::Kind::notAFile, "open: not a regular file", name);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_shared<FileSource>(fd, std::move(name));
}

std::shared_ptr<Source> memorySource(std::vector<uint8_t> bytes, std::string name) {
  return std::make_shared<MemorySource>(std::move(bytes), std::move(name));
}

// Each demuxer reads through its own position over the shared source.
struct Demuxer::Cursor {
  Source* source = nullptr;
  int64_t position = 0;

  static int read(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<Cursor*>(opaque);
    const int64_t n = self->source->readAt(buffer, size, self->position);
    if (n < 0) return static_cast<int>(AVERROR(static_cast<int>(-n)));
    if (n == 0) return AVERROR_EOF;
    self->position += n;
    return static_cast<int>(n);
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<Cursor*>(opaque);
    const int64_t size = self->source->size();
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return size;
      case SEEK_SET: break;
      case SEEK_CUR: offset += self->position; break;
      case SEEK_END:
        if (size < 0) return size;
        offset += size;
        break;
      default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    self->position = offset;
    return offset;
  }
};

namespace {

// Top-level atoms walked, at most, to tell a broken movie from a file that is none.
constexpr int kMaxTopLevelAtoms = 4096;

bool isAtomType(const uint8_t* type, std::string_view name) { return std::memcmp(type, name.data(), 4) == 0; }

// Why the demuxer refused a file. A file laid out in QuickTime atoms is a movie that is cut off
// or broken: a copy that stopped before the index phones write at the end, or an empty one
// (malformed). A file that is no such layout, or a whole one holding a still image's items and
// no movie index (a HEIF photo), is a format we do not take (unsupported).
MediaError::Kind refusedContainerKind(const Source& source) {
  const int64_t size = source.size();
  if (size < 0) return MediaError::Kind::io;
  if (size < 8) return MediaError::Kind::malformed;  // not even one atom header: cut off
  bool index = false, stillImage = false;
  int64_t offset = 0;
  for (int n = 0; offset < size; ++n) {
    if (n == kMaxTopLevelAtoms) return MediaError::Kind::malformed;
    uint8_t header[16] = {};
    const int64_t got = source.readAt(header, sizeof header, offset);
    if (got < 0) return MediaError::Kind::io;
    if (got < 8) return MediaError::Kind::malformed;  // a header cut off
    const uint8_t* type = header + 4;
    const bool printable = std::all_of(type, type + 4, [](uint8_t c) { return c >= 0x20 && c < 0x7f; });
    uint64_t atomSize = uint64_t{header[0]} << 24 | uint64_t{header[1]} << 16 | uint64_t{header[2]} << 8 | header[3];
    bool valid = printable;
    if (atomSize == 1) {
      atomSize = 0;
      for (int i = 8; i < 16; ++i) atomSize = atomSize << 8 | header[i];
      valid = valid && got == 16 && atomSize >= 16;
    } else if (atomSize == 0) {
      atomSize = uint64_t(size - offset);  // to the end of the file
    } else {
      valid = valid && atomSize >= 8;
    }
    if (n == 0) {
      // A movie begins with one of the atoms that may open a QuickTime or MPEG-4 file.
      static constexpr std::string_view kFirst[] = {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot", "uuid"};
      const bool first =
          std::any_of(std::begin(kFirst), std::end(kFirst), [&](std::string_view t) { return isAtomType(type, t); });
      if (!valid || !first) return MediaError::Kind::unsupported;
    }
    if (!valid) return MediaError::Kind::malformed;
    index = index || isAtomType(type, "moov");
    stillImage = stillImage || isAtomType(type, "meta");
    if (atomSize > uint64_t(size - offset)) return MediaError::Kind::malformed;  // runs past the end: cut off
    offset += int64_t(atomSize);
  }
  return stillImage && !index ? MediaError::Kind::unsupported : MediaError::Kind::malformed;
}

// Whether the movie's index runs past the end of the file: a copy that stopped inside an index
// written first. The demuxer may still open such a file, with the tracks it read before the end
// or none, but its sample tables are not whole.
bool indexCutOff(const Source& source) {
  const int64_t size = source.size();
  int64_t offset = 0;
  for (int n = 0; n < kMaxTopLevelAtoms && size >= 0 && offset < size; ++n) {
    uint8_t header[16] = {};
    const int64_t got = source.readAt(header, sizeof header, offset);
    if (got < 8) return false;
    uint64_t atomSize = uint64_t{header[0]} << 24 | uint64_t{header[1]} << 16 | uint64_t{header[2]} << 8 | header[3];
    if (atomSize == 1) {
      if (got < 16) return false;
      atomSize = 0;
      for (int i = 8; i < 16; ++i) atomSize = atomSize << 8 | header[i];
    } else if (atomSize == 0) {
      return false;  // to the end of the file
    }
    if (atomSize < 8) return false;
    const bool past = atomSize > uint64_t(size - offset);
    if (isAtomType(header + 4, "moov")) return past;
    if (past) return false;
    offset += int64_t(atomSize);
  }
  return false;
}

}  // namespace

void silenceLibraryLogs() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}

Demuxer::Demuxer(std::shared_ptr<Source> source) : source_(std::move(source)), cursor_(std::make_unique<Cursor>()) {
  // The service's standard error carries its own one-line diagnostics only; the libraries'
  // chatter about broken input would drown them. Failures reach callers as MediaError.
  silenceLibraryLogs();
  cursor_->source = source_.get();
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (!buffer) throw std::bad_alloc();
  io_.reset(avio_alloc_context(buffer, kIoBufferSize, 0, cursor_.get(), &Cursor::read, nullptr, &Cursor::seek));
  if (!io_) {
    av_free(buffer);
    throw std::bad_alloc();
  }

  AVFormatContext* format = avformat_alloc_context();
  if (!format) throw std::bad_alloc();
  format->pb = io_.get();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = &refuseOpen;
  format->format_whitelist = av_strdup(kContainerWhitelist);
  format->protocol_whitelist = av_strdup("file");

  AVDictionary* options = nullptr;
  av_dict_set(&options, "enable_drefs", "0", 0);
  av_dict_set(&options, "use_absolute_path", "0", 0);
  // The demuxer is chosen by us, not by probing: a text playlist never reaches another one.
  const AVInputFormat* mov = av_find_input_format("mov");
  const int rc = avformat_open_input(&format, "", mov, &options);
  av_dict_free(&options);
  if (rc < 0) {
    // avformat_open_input frees the context on failure.
    fail(refusedContainerKind(*source_), "open movie", source_->name(), rc);
  }
  format_.reset(format);
  if (indexCutOff(*source_)) fail(MediaError::Kind::malformed, "open movie: index cut off", source_->name());
}

Demuxer::~Demuxer() {
  format_.reset();  // closes the demuxer before its I/O context goes
  io_.reset();
}

StreamDecoder::StreamDecoder(std::shared_ptr<Source> source, int streamIndex, int threads)
    : demuxer_(std::move(source)), packet_(makePacket()), frame_(makeFrame()) {
  AVFormatContext* format = demuxer_.context();
  if (streamIndex < 0 || streamIndex >= static_cast<int>(format->nb_streams))
    fail(MediaError::Kind::noTrack, "open decoder: no such track", name());
  for (unsigned i = 0; i < format->nb_streams; ++i)
    format->streams[i]->discard = static_cast<int>(i) == streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  stream_ = format->streams[streamIndex];
  const AVCodecParameters* par = stream_->codecpar;

  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    if (par->width <= 0 || par->height <= 0 || par->width > kMaxPictureSide ||
        par->height > kMaxPictureSide ||
        int64_t{par->width} * par->height > kMaxPicturePixels)
      fail(MediaError::Kind::tooLarge, "open decoder: picture size out of bounds", name());
  }

  const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
  if (!decoder) fail(MediaError::Kind::unsupported, std::string("no decoder for ") + avcodec_get_name(par->codec_id), name());
  codec_.reset(avcodec_alloc_context3(decoder));
  if (!codec_) throw std::bad_alloc();
  int rc = avcodec_parameters_to_context(codec_.get(), par);
  if (rc < 0) fail(MediaError::Kind::unsupported, "configure decoder", name(), rc);
  codec_->pkt_timebase = stream_->time_base;
  codec_->thread_count = threads > 0 ? threads : decoderThreads();
  codec_->max_pixels = kMaxPicturePixels;
  rc = avcodec_open2(codec_.get(), decoder, nullptr);
  if (rc < 0) fail(MediaError::Kind::unsupported, "open decoder", name(), rc);
}

bool Demuxer::samplesPastEnd(const AVStream* stream) const {
  const int64_t size = sourceSize();
  if (size < 0) return false;
  for (unsigned s = 0; s < format_->nb_streams; ++s) {
    AVStream* candidate = format_->streams[s];
    if (stream && candidate != stream) continue;
    const int count = avformat_index_get_entries_count(candidate);
    for (int i = 0; i < count; ++i) {
      const AVIndexEntry* entry = avformat_index_get_entry(candidate, i);
      if (entry && entry->pos >= 0 && entry->pos + entry->size > size) return true;
    }
  }
  return false;
}

AVFrame* StreamDecoder::next() {
  int badPackets = 0;
  for (;;) {
    if (finished_) {
      // A file cut short is no end: whoever reads on would hold a picture the clip never ends on.
      if (cutOff_) fail(MediaError::Kind::truncated, "read: the file ends before the samples its index lists", name());
      return nullptr;
    }
    av_frame_unref(frame_.get());
    int rc = avcodec_receive_frame(codec_.get(), frame_.get());
    if (rc == 0) return frame_.get();
    if (rc == AVERROR_EOF) {
      finished_ = true;
      continue;
    }
    if (rc != AVERROR(EAGAIN)) {
      // A frame-threaded decoder reports a bad packet here, a picture later, instead of
      // refusing it when sent: passed over alike, whatever the number of threads.
      if (rc == AVERROR_INVALIDDATA && ++badPackets <= kMaxConsecutiveBadPackets) continue;
      fail(MediaError::Kind::decodeFailed, "decode", name(), rc);
    }
    if (draining_) {
      finished_ = true;
      continue;
    }

    rc = av_read_frame(demuxer_.context(), packet_.get());
    if (rc == AVERROR_EOF || rc == AVERROR_INVALIDDATA || rc == AVERROR(EIO)) {
      // The end of the data, or the cut-off end of a truncated file: decode what we have. Only
      // a file that stops before samples its index lists is cut off; one that ends after its
      // last sample (a trailing box cut away) is whole.
      cutOff_ = demuxer_.samplesPastEnd(stream_);
      draining_ = true;
      avcodec_send_packet(codec_.get(), nullptr);
      continue;
    }
    if (rc < 0) fail(MediaError::Kind::io, "read", name(), rc);
    if (packet_->stream_index != stream_->index) {
      av_packet_unref(packet_.get());
      continue;
    }
    rc = avcodec_send_packet(codec_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (rc < 0 && rc != AVERROR(EAGAIN) && ++badPackets > kMaxConsecutiveBadPackets) {
      fail(MediaError::Kind::decodeFailed, "decode", name(), rc);
    }
  }
}

AVFrame* StreamDecoder::firstPacketAlone() {
  finished_ = draining_ = true;
  for (;;) {
    const int rc = av_read_frame(demuxer_.context(), packet_.get());
    if (rc < 0) return nullptr;
    if (packet_->stream_index == stream_->index) break;
    av_packet_unref(packet_.get());
  }
  const int sent = avcodec_send_packet(codec_.get(), packet_.get());
  av_packet_unref(packet_.get());
  if (sent < 0) return nullptr;
  avcodec_send_packet(codec_.get(), nullptr);
  av_frame_unref(frame_.get());
  return avcodec_receive_frame(codec_.get(), frame_.get()) == 0 ? frame_.get() : nullptr;
}

void StreamDecoder::seek(int64_t timestamp) {
  const int rc = av_seek_frame(demuxer_.context(), stream_->index, timestamp, AVSEEK_FLAG_BACKWARD);
  if (rc < 0) {
    // Before the first key frame: start from the beginning.
    const int again = av_seek_frame(demuxer_.context(), stream_->index, INT64_MIN, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
    if (again < 0) fail(MediaError::Kind::malformed, "seek", name(), rc);
  }
  avcodec_flush_buffers(codec_.get());
  draining_ = false;
  finished_ = false;
  cutOff_ = false;
}

}  // namespace tessel::av::detail
