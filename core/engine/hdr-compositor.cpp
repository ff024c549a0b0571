/*
 * Turns pictures into 16-bit RGBA in HLG and blends them for the shared compositor loop, which is
 * instantiated for this road at the end. Standard-range pixels, whether background, photo, clip
 * frame or watermark, go through one shared conversion, while HDR clips are read at full depth and
 * converted in place as each frame arrives. A clip settles on one of these paths when it is opened
 * and then hands out views into buffers it owns, so a view must be used before the clip advances.
 * The highlight tests read the same four-samples-per-pixel layout and leave the picture untouched.
 */
#include "core/engine/hdr-compositor.h"

#include <algorithm>
#include <cstring>

#include "core/model/core-error.h"
#include "platform/av/deep-frame-reader.h"
#include "platform/av/frame-reader.h"
#include "platform/av/pixels.h"
#include "platform/av/video-color.h"
#include "platform/colour/colour.h"
#include "platform/colour/hlg.h"

namespace tessel::core {
namespace {

// Built on first use and then shared by every caller; C++ guarantees that a function-local static
// is initialised once, even with several threads.
const colour::SdrToHlg& sdrToHlg() {
  static const colour::SdrToHlg table;
  return table;
}

}  // namespace

DeepCanvas toHlg(const image::Bitmap& sdr) {
  DeepCanvas out{sdr.width, sdr.height, std::vector<std::uint16_t>(std::size_t(sdr.width) * sdr.height * 4)};
  const int step = sdr.bytesPerPixel();
  const bool bgra = sdr.format == image::PixelFormat::bgra;
  for (int y = 0; y < sdr.height; ++y) {
    const std::uint8_t* row = sdr.pixels.data() + std::size_t(y) * sdr.stride();
    std::uint16_t* deep = out.rgba.data() + std::size_t(y) * sdr.width * 4;
    // Red, green and blue are found by byte offset within the pixel: 2, 1, 0 for BGRA, and 0, 1, 2
    // for any other format.
    sdrToHlg().convert(row, step, bgra ? 2 : 0, 1, bgra ? 0 : 2, deep, sdr.width);
    if (!bgra) continue;
    // Premultiplied colour goes through the curve as it is: clear pixels stay black, opaque
    // ones exact, and the few in between (edges) near enough.
    for (int x = 0; x < sdr.width; ++x) deep[x * 4 + 3] = std::uint16_t(row[x * 4 + 3] * 257);
  }
  return out;
}

DeepCanvas hlgBackground(int width, int height) { return toHlg(backgroundCanvas(width, height)); }

// Lays the overlay on the canvas from the top left corner and drops whatever hangs over the right
// or bottom edge. The canvas keeps its own alpha.
void compositeOverHlg(const WatermarkImage& overlay, DeepCanvas& canvas) {
  for (int y = 0; y < overlay.height && y < canvas.height; ++y) {
    const std::uint8_t* src = overlay.pixels.data() + std::size_t(y) * overlay.stride;
    std::uint16_t* dst = canvas.rgba.data() + std::size_t(y) * canvas.width * 4;
    for (int x = 0; x < overlay.width && x < canvas.width; ++x, src += 4, dst += 4) {
      const unsigned alpha = src[3];
      // Besides saving work, this keeps the division by alpha below from dividing by zero.
      if (alpha == 0) continue;
      // The overlay's own colour (un-premultiplied), placed into HLG, then blended.
      std::uint8_t colour[3];
      // Undoes the premultiplication with rounding: a stored 64 at alpha 128 gives (16320 + 64) /
      // 128 = 128. The cap holds a stored value above its alpha at 255 instead of letting it wrap
      // in the byte.
      for (int c = 0; c < 3; ++c) colour[c] = std::uint8_t(std::min(255u, (src[c] * 255u + alpha / 2) / alpha));
      std::uint16_t hlg[4];
      sdrToHlg().convert(colour, 3, 2, 1, 0, hlg, 1);
      const double a = alpha / 255.0;
      // The mix is made on the HLG signal, not on light; the added 0.5 makes the cast round to
      // nearest.
      for (int c = 0; c < 3; ++c) dst[c] = std::uint16_t(hlg[c] * a + dst[c] * (1 - a) + 0.5);
    }
  }
}

void drawDeepStill(DeepCanvas& canvas, const DeepCanvas& picture, const Rect& target, const CropPosition& crop,
                   std::int64_t rotation) {
  // The placement decides the drawn size, so any scaling has to wait for it.
  const SlotPlacement p = placeInSlot(Size{double(picture.width), double(picture.height)}, target, crop, rotation,
                                      canvas.width, canvas.height);
  // Chosen once from the unscaled picture: one with transparency is blended over the canvas, an
  // opaque one takes the plain draw.
  const auto draw = hasTransparency(picture) ? drawPlacedDeepOver : drawPlacedDeep;
  if (p.scaledWidth == picture.width && p.scaledHeight == picture.height) {
    draw(canvas.rgba.data(), canvas.width, picture.rgba.data(), picture.width, picture.height, p);
    return;
  }
  std::vector<std::uint16_t> scaled(std::size_t(p.scaledWidth) * p.scaledHeight * 4);
  // Row lengths are in bytes: four 16-bit samples make 8 per pixel.
  av::scaleRgba64(picture.rgba.data(), picture.width, picture.height, picture.width * 8, scaled.data(), p.scaledWidth,
                  p.scaledHeight, p.scaledWidth * 8);
  draw(canvas.rgba.data(), canvas.width, scaled.data(), p.scaledWidth, p.scaledHeight, p);
}

// For a standard-range track `convert` stays empty, which makes HlgSource::apply do nothing.
HlgSource hlgSourceOf(const av::Asset& asset, const av::Track& track) {
  const av::VideoColor colour = av::videoColorOf(asset, track);
  HlgSource source;
  source.deep = colour.isHDR();
  if (source.deep) {
    source.convert = colour::HdrToHlg::make(
        colour::Description::fromCodePoints(colour.primaries, colour.transfer, colour.matrix, colour.fullRange));
  }
  return source;
}

DeepCanvas highlightMask(const DeepCanvas& picture, int transfer) {
  // A little above standard-range white (75 % HLG, 203 cd/m² in PQ), clear of coding noise.
  const double threshold = transfer == static_cast<int>(colour::Transfer::pq) ? colour::nitsToPq(230) : 0.77;
  // For HLG this is 0.77 * 65535, cut to 50461. The comparison below is strict, so a sample of
  // exactly 50461 is not marked.
  const auto level = std::uint16_t(threshold * 65535);
  DeepCanvas mask{picture.width, picture.height, std::vector<std::uint16_t>(picture.rgba.size(), 0)};
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    // The brightest channel decides, so a strongly coloured highlight counts even where its luma
    // is low.
    const bool bright = std::max({picture.rgba[i], picture.rgba[i + 1], picture.rgba[i + 2]}) > level;
    mask.rgba[i] = mask.rgba[i + 1] = mask.rgba[i + 2] = bright ? 65535 : 0;
    mask.rgba[i + 3] = 65535;
  }
  return mask;
}

// Stops at the first hit. Alpha is ignored, and an empty picture reaches no level, not even 0.
bool reaches(const DeepCanvas& picture, std::uint16_t level) {
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    if (std::max({picture.rgba[i], picture.rgba[i + 1], picture.rgba[i + 2]}) >= level) return true;
  }
  return false;
}

bool lumaReaches(const DeepCanvas& picture, std::uint16_t level, const DeepCanvas* mask) {
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    // Pixels beyond the end of a shorter mask count as unmarked, so the mask is not read out of
    // bounds.
    if (mask && (i + 3 >= mask->rgba.size() ||
                 std::max({mask->rgba[i], mask->rgba[i + 1], mask->rgba[i + 2]}) < 32768)) {
      continue;
    }
    // The weights add up to 1, so luma shares the scale of `level`. Full blue alone gives about
    // 3886 of 65535: it can pass `reaches` and still fail here.
    const double luma = 0.2627 * picture.rgba[i] + 0.6780 * picture.rgba[i + 1] + 0.0593 * picture.rgba[i + 2];
    if (luma >= level) return true;
  }
  return false;
}

bool isHdrMovie(const av::Asset& asset) {
  const av::Track* track = asset.firstTrack(av::MediaType::video);
  return track && av::videoColorOf(asset, *track).isHDR();
}

// A clip's frames in output order at their drawn size: HDR ones at full depth (into HLG),
// others through the standard-range reader and placed into HLG.
struct HlgRoad::Clip {
  // A full-depth reader whose frames come out in HLG.
  struct HlgFrameReader {
    av::DeepFrameReader reader;
    HlgSource hlg;
    // Converts each frame once, as it is read, so what the playhead holds is already HLG.
    bool read(av::DeepFrame& frame) {
      if (!reader.read(frame)) return false;
      hlg.apply(frame.rgba);
      return true;
    }
  };

  // Tells which of the two playheads was opened; the other stays unused.
  bool deep = false;
  Playhead<HlgFrameReader, av::DeepFrame> deepFrames;
  Playhead<av::FrameReader, av::VideoFrame> sdrFrames;
  DeepCanvas converted;  // sdrFrames.current in HLG
  // True while `converted` matches the current standard-range frame.
  bool convertedCurrent = false;

  void open(const HlgRoad&, const av::Asset& asset, const av::Track& track, av::TimeRange range,
            const av::FrameReaderOptions& options) {
    HlgSource hlg = hlgSourceOf(asset, track);
    deep = hlg.deep;
    if (deep) {
      deepFrames.open(av::DeepFrameReader(asset, track, range, options), std::move(hlg));
    } else {
      sdrFrames.open(asset, track, range, options);
    }
  }

  PictureView at(av::MediaTime wanted) {
    if (deep) {
      deepFrames.advance(wanted);
      const av::DeepFrame& f = deepFrames.current;
      return {reinterpret_cast<const std::uint8_t*>(f.rgba.data()), f.width, f.height, std::size_t(f.width) * 8};
    }
    // A clip slower than the output shows one frame several times; the conversion is repeated only
    // when the playhead has moved to another frame.
    if (sdrFrames.advance(wanted)) convertedCurrent = false;
    if (!convertedCurrent) {
      const av::VideoFrame& f = sdrFrames.current;
      image::Bitmap picture;
      picture.width = f.width;
      picture.height = f.height;
      picture.format = image::PixelFormat::bgra;
      picture.pixels = f.pixels;
      converted = toHlg(picture);
      convertedCurrent = true;
    }
    return HlgRoad::view(converted);
  }
};

Size HlgRoad::stillSize(const ColorVideoSlot& slot) const {
  return slot.deepImage ? Size{double(slot.deepImage->width), double(slot.deepImage->height)}
                        : Size{double(slot.image->width), double(slot.image->height)};
}

// The full-depth picture wins when both are present, the same choice as in stillSize, so size and
// pixels come from one source. Without it `image` must be set.
DeepCanvas HlgRoad::scaledStill(const ColorVideoSlot& slot, int width, int height) const {
  const DeepCanvas still = slot.deepImage ? *slot.deepImage : toHlg(*slot.image);
  DeepCanvas scaled{width, height, std::vector<std::uint16_t>(std::size_t(width) * height * 4)};
  av::scaleRgba64(still.rgba.data(), still.width, still.height, still.width * 8, scaled.rgba.data(), width, height,
                  width * 8);
  return scaled;
}

// Must follow the definition of Clip, which the template needs complete; the header's extern
// declaration makes other users link to this instance.
template class Compositor<HlgRoad>;

}  // namespace tessel::core
