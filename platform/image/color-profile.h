// The ICC profiles covers are written with, and the conversion of sRGB/BT.709 pixels into
// them.
//
// Display P3 here is the D65 P3 gamut with the sRGB transfer curve, built with lcms2 the
// same way every time (so its bytes are stable). Conversions are relative colorimetric:
// colours inside sRGB keep their appearance, nothing is clipped that sRGB can hold.
// Safe from any thread.
#pragma once

#include "platform/image/image.h"

namespace tessel::image {

// The Display P3 profile as ICC bytes.
const Bytes& displayP3Profile();

// Converts an 8-bit BGRA or RGB bitmap from sRGB into Display P3 in place (alpha untouched).
void convertSrgbToDisplayP3(Bitmap& bitmap);

}  // namespace tessel::image
