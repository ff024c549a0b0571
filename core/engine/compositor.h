// The engine's frame compositor: every frame of a render (and of a preview) is the canvas
// background with each slot's picture drawn into its rectangle — turned upright, rotated by
// the placement's quarter turns, aspect-filled at the crop's zoom with its centre clamped so
// the slot stays covered — in slot order (later slots on top), then the watermark. A still
// with transparency is laid over what lies beneath it (the background where slots do not
// overlap); pictures without it simply replace the slot's pixels.
//
// One loop serves both roads; the road (its pixel type and colour step) is the parameter:
// SdrRoad (8-bit BGRA, color-compositor.h) and HlgRoad (16-bit HLG, hdr-compositor.h). A road
// gives its canvas type, background, stills at their drawn size, a clip's frames at their
// drawn size (Road::Clip), how a picture is drawn and how the watermark is laid over.
//
// Video slots read their clip through the movie layer: the clip plays from its start for its
// segment, then holds its last frame; frames are decoded already scaled to the size they are
// drawn at, and only the part of each that the slot shows is converted. A compositor belongs
// to one thread; compose() must be called with times that do not go back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/engine/watermark.h"
#include "core/model/core-error.h"
#include "core/model/geometry.h"
#include "core/model/source-asset.h"
#include "platform/av/asset.h"
#include "platform/av/frame-reader.h"
#include "platform/image/image.h"

namespace tessel::core {

struct ClipSource {
  av::Asset asset;
  int trackIndex = 0;
  av::MediaTime sourceStart;   // in the track's time
  av::MediaTime segment;       // how long it plays before holding its last frame
  // A wallpaper clip: entry k is the source time shown on output frame k (at k / 60 s), in
  // place of sourceStart + the output time; the clip is read from sourceStart for segment,
  // which cover them all.
  std::vector<av::MediaTime> retimed;
};

struct DeepCanvas;

struct ColorVideoSlot {
  std::optional<std::size_t> clip;                 // index into the compositor's clips
  std::shared_ptr<const image::Bitmap> image;      // a still (upright BGRA) instead of a clip
  std::shared_ptr<const DeepCanvas> deepImage;     // an HDR road still (HLG), drawn by HdrCompositor
  Rect target;                                     // canvas pixels, origin top left
  CropPosition crop{0.5, 0.5, 1};
  std::int64_t rotation = 0;                       // degrees; quarter turns counter-clockwise
};

// Where a picture of upright size `source` lands in `target` after `rotation`.
// The picture is decoded at its drawn size, unless that exceeds what the movie layer decodes
// (a clip of extreme shape aspect-filled into a slot): then at the largest size within those
// limits, each pixel drawn over several canvas pixels.
struct SlotPlacement {
  int scaledWidth = 0, scaledHeight = 0;  // the picture's size before rotation, as decoded
  int quarterTurns = 0;                   // counter-clockwise, 0...3
  double drawnX = 0, drawnY = 0;          // top left of the rotated, scaled picture
  double unitX = 1, unitY = 1;            // decoded pixels per canvas pixel, after rotation
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;     // the slot's pixels on the canvas
};
SlotPlacement placeInSlot(Size source, const Rect& target, const CropPosition& crop, std::int64_t rotation,
                          int canvasWidth, int canvasHeight);

// The part of the picture (at the placement's scaled size, before its rotation) that lands on
// the slot's pixels; empty when none does.
av::PixelWindow visiblePart(const SlotPlacement& placement);

// A BGRA picture someone else owns.
struct PictureView {
  const std::uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
  static PictureView of(const image::Bitmap& b) { return {b.pixels.data(), b.width, b.height, b.stride()}; }
};

// Draws `picture` (BGRA, at the placement's scaled size) into the canvas.
void drawPlaced(image::Bitmap& canvas, PictureView picture, const SlotPlacement& placement);
// The same for a picture with transparency (colour premultiplied by its alpha, as the image
// layer decodes stills): laid over what the canvas holds there (source-over).
void drawPlacedOver(image::Bitmap& canvas, PictureView picture, const SlotPlacement& placement);

// The same two for 16-bit RGBA pictures (rows without padding) on a 16-bit RGBA canvas.
void drawPlacedDeep(std::uint16_t* canvas, int canvasWidth, const std::uint16_t* picture, int width, int height,
                    const SlotPlacement& placement);
void drawPlacedDeepOver(std::uint16_t* canvas, int canvasWidth, const std::uint16_t* picture, int width, int height,
                        const SlotPlacement& placement);

// Whether any pixel of a still lets what lies beneath show through (alpha below opaque).
bool hasTransparency(const image::Bitmap& picture);
bool hasTransparency(const DeepCanvas& picture);

// A clip's frames in output order: the one on display and the one read after it. A reader
// that can pass over frames without converting them (readUntil) is asked for the frame on
// display alone.
template <class Reader, class Frame>
struct Playhead {
  static constexpr bool kPassesOver = requires(Reader& r, Frame& f) { r.readUntil(av::MediaTime{}, f); };
  std::optional<Reader> reader;
  Frame current, next;
  bool hasNext = false;

  // Opens the reader on its first frame; renderFailed when the clip has none.
  template <class... Args>
  void open(Args&&... args) {
    reader.emplace(std::forward<Args>(args)...);
    if (!reader->read(current)) throw TesselCoreError::renderFailed(coreText::composeFrameMissing);
    if constexpr (!kPassesOver) hasNext = reader->read(next);
  }
  // Moves on to the frame on display at `wanted` (past the last one it stays); whether it moved.
  bool advance(av::MediaTime wanted) {
    if constexpr (kPassesOver) {
      return reader->readUntil(wanted, current);
    } else {
      bool moved = false;
      while (hasNext && next.presentationTime <= wanted) {
        std::swap(current, next);
        hasNext = reader->read(next);
        moved = true;
      }
      return moved;
    }
  }
};

template <class Road>
class Compositor {
 public:
  using Canvas = typename Road::Canvas;

  // Clips are opened on their first frames here. Once `stop` is stopped no more frames are
  // read: a clip not yet opened fails with renderFailed coreText::composeFrameMissing, and the
  // others hold the frame they show.
  Compositor(int width, int height, std::vector<ColorVideoSlot> slots, std::vector<ClipSource> clips,
             std::optional<WatermarkImage> watermark, Road road = {}, std::stop_token stop = {});
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // The frame shown at `time` on the output timeline. Throws MediaError when a clip fails to
  // decode and renderFailed coreText::composeFrameMissing when a clip has no frame at all.
  const Canvas& compose(av::MediaTime time);

 private:
  struct Prepared {
    SlotPlacement placement;
    std::optional<std::size_t> clip;  // or a still at its drawn size:
    Canvas still;
    bool translucent = false;         // the still lets the background through somewhere
  };
  Road road_;
  std::vector<ClipSource> sources_;
  std::vector<std::unique_ptr<typename Road::Clip>> clips_;  // one per source, opened by its slot
  std::vector<Prepared> prepared_;
  std::optional<WatermarkImage> watermark_;
  Canvas background_;
  Canvas canvas_;
  bool covered_ = false;  // a clip fills the whole canvas
};

template <class Road>
Compositor<Road>::Compositor(int width, int height, std::vector<ColorVideoSlot> slots, std::vector<ClipSource> clips,
                             std::optional<WatermarkImage> watermark, Road road, std::stop_token stop)
    : road_(std::move(road)), sources_(std::move(clips)), watermark_(std::move(watermark)) {
  background_ = road_.background(width, height);
  canvas_ = background_;
  clips_.resize(sources_.size());
  // Stills are scaled once; each clip is decoded at the size of the slot that shows it.
  for (const ColorVideoSlot& slot : slots) {
    Prepared prepared;
    if (slot.image || slot.deepImage) {
      prepared.placement =
          placeInSlot(road_.stillSize(slot), slot.target, slot.crop, slot.rotation, width, height);
      prepared.still = road_.scaledStill(slot, prepared.placement.scaledWidth, prepared.placement.scaledHeight);
      prepared.translucent = hasTransparency(prepared.still);
    } else {
      if (!slot.clip || *slot.clip >= sources_.size() || clips_[*slot.clip]) {
        throw TesselCoreError::renderFailed(coreText::composeFrameMissing);
      }
      const ClipSource& source = sources_[*slot.clip];
      const av::Track* track = nullptr;
      for (const av::Track& t : source.asset.tracks()) {
        if (t.index == source.trackIndex) track = &t;
      }
      if (!track) throw TesselCoreError::renderFailed(coreText::composeFrameMissing);
      const av::Size upright = av::displayedSize(track->naturalSize, track->preferredTransform);
      prepared.placement = placeInSlot(Size{upright.width, upright.height}, slot.target, slot.crop, slot.rotation,
                                       width, height);
      av::FrameReaderOptions options;
      options.applyPreferredTransform = true;
      options.outputWidth = prepared.placement.scaledWidth;
      options.outputHeight = prepared.placement.scaledHeight;
      options.visible = visiblePart(prepared.placement);
      options.stop = stop;
      options.conversionThreads = 0;
      auto clip = std::make_unique<typename Road::Clip>();
      clip->open(road_, source.asset, *track, av::TimeRange{source.sourceStart, source.segment}, options);
      clips_[*slot.clip] = std::move(clip);
      prepared.clip = slot.clip;
      // A clip's frames are opaque: one that fills the canvas hides the background.
      const SlotPlacement& at = prepared.placement;
      if (at.x0 == 0 && at.y0 == 0 && at.x1 == width && at.y1 == height) covered_ = true;
    }
    prepared_.push_back(std::move(prepared));
  }
}

template <class Road>
Compositor<Road>::~Compositor() = default;

template <class Road>
auto Compositor<Road>::compose(av::MediaTime time) -> const Canvas& {
  if (!covered_) canvas_ = background_;
  for (const Prepared& prepared : prepared_) {
    if (!prepared.clip) {
      if (prepared.translucent) {
        Road::drawOver(canvas_, Road::view(prepared.still), prepared.placement);
      } else {
        Road::draw(canvas_, Road::view(prepared.still), prepared.placement);
      }
      continue;
    }
    // The frame on display at `time` of the output; past the segment the last frame stays.
    const ClipSource& source = sources_[*prepared.clip];
    av::MediaTime wanted = source.sourceStart + time;
    if (!source.retimed.empty()) {
      const std::int64_t frame = time.value * 60 / time.timescale;
      wanted = source.retimed[std::size_t(std::clamp<std::int64_t>(frame, 0, std::int64_t(source.retimed.size()) - 1))];
    }
    Road::draw(canvas_, clips_[*prepared.clip]->at(wanted), prepared.placement);
  }
  if (watermark_) Road::overlay(*watermark_, canvas_);
  return canvas_;
}

}  // namespace tessel::core
