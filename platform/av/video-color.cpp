/*
 * Reads a track's colour codes, range and bit depth from the codec parameters that a freshly
 * opened demuxer holds for it.
 */
#include "platform/av/video-color.h"

#include "platform/av/ffmpeg-support.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace tessel::av {

VideoColor videoColorOf(const Asset& asset, const Track& track) {
  detail::Demuxer demuxer(asset.source());
  AVFormatContext* format = demuxer.context();
  if (track.index < 0 || unsigned(track.index) >= format->nb_streams) {
    detail::fail(MediaError::Kind::noTrack, "read colour", demuxer.name());
  }
  const AVCodecParameters* p = format->streams[track.index]->codecpar;
  VideoColor color;
  color.primaries = int(p->color_primaries);
  color.transfer = int(p->color_trc);
  color.matrix = int(p->color_space);
  color.fullRange = p->color_range == AVCOL_RANGE_JPEG;
  // Zero means the stream states no depth; the pixel format's first component then gives it, so
  // yuv420p10le yields 10, and an unknown format keeps the default.
  if (p->bits_per_raw_sample > 0) {
    color.bitDepth = p->bits_per_raw_sample;
  } else if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(p->format))) {
    color.bitDepth = d->comp[0].depth;
  }
  return color;
}

}  // namespace tessel::av
