// Inside the movie layer: scaling one picture plane exactly into its place on the canvas, and
// the colour step that brings a layer's pictures to the composition's BT.709 standard range.
//
// A layer's transform rarely maps whole source pixels onto whole canvas pixels. The scaler
// is given a source window and an output size whose ratio is the transform's scale, and
// whatever sub-pixel offset is left is added to its filter, so every sample lands where the
// transform puts it (to a small fraction of a pixel) instead of being snapped and stretched.
// Chroma planes get their own windows from the same map, with their sample siting.
#pragma once

#include <cstdint>

#include "platform/av/ffmpeg-support.h"

namespace tessel::av::detail {

// One axis, in sample edges: destination coordinate = scale · source coordinate + offset.
struct AxisMap {
  double scale = 1;
  double offset = 0;
};

// How the scaler works along one axis: it reads source samples [first, first + count) and
// makes `scaled` samples from them, its sampling moved by `shift` source samples;
// destination sample i is scaled sample i + skip (the nearest one past either end).
struct AxisPlan {
  int first = 0;
  int count = 1;
  int scaled = 1;
  int skip = 0;
  double shift = 0;
  friend bool operator==(const AxisPlan&, const AxisPlan&) = default;
};

// The plan for `length` destination samples when the scaler may read source samples
// [lo, hi) (lo < hi). Where windows of the same accuracy allow, the scaled count is not a
// multiple of `avoidMultiple` (0: any count).
AxisPlan planAxis(AxisMap map, int length, int lo, int hi, int avoidMultiple = 0);

// The scaler's widths to avoid: at a multiple of 16 it takes its AVX2 horizontal filter,
// whose gathered loads make the scaling a third slower than its SSSE3 filter here.
constexpr int kSlowScaledWidths = 16;

// Where one plane goes: the scaler's plans along the source's x and y, and how its output is
// turned into the destination (x runs along the destination's y when swapped; flips read the
// scaled picture backwards along the destination's axes).
struct PlanePlacement {
  AxisPlan x, y;
  bool swapAxes = false;
  bool flipX = false, flipY = false;
  friend bool operator==(const PlanePlacement&, const PlanePlacement&) = default;
};

// Scales one plane (samples of `format`, a one-component format of the plane's depth) into an
// 8-bit destination plane of dstWidth × dstHeight.
class PlaneScaler {
 public:
  void run(const uint8_t* plane, int stride, AVPixelFormat format, const PlanePlacement& placement, uint8_t* dst,
           int dstStride, int dstWidth, int dstHeight);

 private:
  SwsPtr sws_;
  AVPixelFormat format_ = AV_PIX_FMT_NONE;
  PlanePlacement placement_;
  ScaleBuffer scaled_;
  std::vector<int> columns_, rows_;
};

// The colour of a layer's source pictures.
struct SourceColour {
  int matrix = AVCOL_SPC_BT709;  // AVColorSpace
  bool fullRange = false;
};

// Whether pictures of this colour need the colour step at all.
bool needsColourStep(const SourceColour& colour);

// Rewrites a 4:2:0 picture's planes (width × height luma) from `colour` to BT.709 standard
// range in one step, at 14-bit precision.
void toBt709(const SourceColour& colour, uint8_t* planes[3], const int strides[3], int width, int height);

}  // namespace tessel::av::detail
