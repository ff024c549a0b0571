// Core's layout rules speak the platform's plane geometry (platform/av/geometry.h: sizes,
// points, rectangles and affine transforms); these names bring it into tessel::core.
#pragma once

#include "platform/av/geometry.h"

namespace tessel::core {

using av::AffineTransform;
using av::Point;
using av::Rect;
using av::Size;

}  // namespace tessel::core
