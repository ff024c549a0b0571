// The ICC profile covers are written with.
//
// Display P3 here is the D65 P3 gamut with the sRGB transfer curve, built with lcms2 the
// same way every time (so its bytes are stable). Safe from any thread.
#pragma once

#include "platform/image/image.h"

namespace tessel::image {

// The Display P3 profile as ICC bytes.
const Bytes& displayP3Profile();

}  // namespace tessel::image
