// A collage movie described before it is read: timed, placed video layers over a canvas and
// the sound of some of them, and the readers that turn it into pictures and samples.
//
// A video layer plays its source from `sourceStart` for `segment` and then holds the
// segment's last frame until the end of the composition; it is drawn through `transform`
// (the source's natural picture → canvas pixels, y downwards) and only inside `crop`
// (natural picture pixels) when one is given. The first layer lies on top. Transforms must
// be quarter turns or mirrors of the picture with a uniform scale, which is all a
// collage makes.
//
// CompositionReader decodes every layer on a thread of its own and scales each frame straight
// into its place, so the layers decode in parallel while the caller encodes. Frames are
// 8-bit 4:2:0 pictures with BT.709 standard-range colour at the composition's size.
// Failures throw MediaError (from `next` when a layer's thread failed). A reader belongs to
// one thread; destroying it stops its workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/av/asset.h"
#include "platform/av/frame-reader.h"
#include "platform/av/geometry.h"
#include "platform/av/media-time.h"

namespace tessel::av {

// A source picture kept as the decoder gave it, to be turned into BGRA later, off the
// render's path.
class HeldFrame {
 public:
  // Upright (the track's preferred transform applied) at the picture's own size: the very
  // pixels FrameExtractor gives with applyPreferredTransform for the same time.
  VideoFrame upright() const;

  struct Impl;  // the reader's own
  explicit HeldFrame(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

struct VideoLayer {
  Asset asset;
  int trackIndex = 0;                 // a video track of `asset` (Track::index)
  MediaTime sourceStart;              // in the source's timeline
  MediaTime segment;                  // how much of the source plays
  AffineTransform transform;          // natural picture → canvas
  std::optional<Rect> crop;           // natural picture pixels
  // When valid, the frame on display at this time of the source (the one
  // FrameExtractor::frameAt picks) is handed to `onStill` from the layer's thread as the
  // render decodes past it. Not called when the render never decodes it for sure (a time
  // outside what the layer reads, untimed or out-of-order frames).
  MediaTime stillAt = MediaTime::invalid();
  std::function<void(HeldFrame)> onStill;
};

struct AudioLayer {
  Asset asset;
  int trackIndex = 0;                 // an audio track of `asset`
  MediaTime sourceStart;
  MediaTime duration;                 // how much sound plays from the composition's start
  float volume = 1.0f;
};

struct Composition {
  int width = 0;
  int height = 0;
  int fps = 30;
  MediaTime duration;
  std::vector<VideoLayer> layers;     // first entry on top
  std::vector<AudioLayer> audio;

  // Frames at 0, 1/fps, 2/fps, … strictly before `duration`.
  int64_t frameCount() const;
};

// An owned 8-bit 4:2:0 picture (planes Y, Cb, Cr).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> planes[3];
  int stride[3] = {0, 0, 0};

  Picture() = default;
  Picture(int w, int h);
  uint8_t* row(int plane, int y) { return planes[plane].data() + static_cast<std::size_t>(y) * stride[plane]; }
  const uint8_t* row(int plane, int y) const {
    return planes[plane].data() + static_cast<std::size_t>(y) * stride[plane];
  }
  void fillBlack();
};

class CompositionReader {
 public:
  explicit CompositionReader(const Composition& composition);
  ~CompositionReader();
  CompositionReader(const CompositionReader&) = delete;
  CompositionReader& operator=(const CompositionReader&) = delete;

  int64_t frameCount() const;
  // The next composed frame, valid until the next call; nullptr after the last one.
  const Picture* next();
  // Index of the frame `next` returned last.
  int64_t frameIndex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The composition's sound: every audio layer decoded, resampled and mixed at its volume,
// interleaved signed 16-bit samples at `sampleRate` with `channels` channels, exactly as long
// as the composition (silence where no layer sounds). Layers decode in parallel.
std::vector<int16_t> mixAudio(const Composition& composition, int sampleRate, int channels);

// Whether the first frame of the asset's first video track decodes here. Throws
// MediaError(truncated) when the file ends before the samples of any picture its index lists.
bool firstVideoTrackDecodes(const Asset& asset);

}  // namespace tessel::av
