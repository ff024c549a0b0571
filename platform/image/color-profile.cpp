/*
 * Builds a matrix-and-curve RGB profile with lcms2, serialises it on the first call and hands the
 * same bytes to later callers. A failed build or save throws ImageError.
 */
#include "platform/image/color-profile.h"

#include <lcms2.h>

#include <memory>
#include <mutex>

namespace tessel::image {
namespace {

struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
using ProfilePtr = std::unique_ptr<void, ProfileCloser>;

ProfilePtr makeDisplayP3() {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  // The sRGB curve: linear below 0.04045, a 2.4 power above.
  const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  // Type 4 in lcms2 takes its parameters in the order g, a, b, c, d: (a·x + b)^g from d upwards
  // and c·x below.
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
  if (!curve) throw ImageError("cannot build the Display P3 curve");
  cmsToneCurve* curves[3] = {curve, curve, curve};
  ProfilePtr profile(cmsCreateRGBProfile(&white, &primaries, curves));
  // The profile holds its own copies of the curve, so the one handle shared by three channels is
  // freed once.
  cmsFreeToneCurve(curve);
  if (!profile) throw ImageError("cannot build the Display P3 profile");
  cmsMLU* description = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(description, "en", "US", "Display P3");
  cmsWriteTag(profile.get(), cmsSigProfileDescriptionTag, description);
  cmsMLUfree(description);
  return profile;
}

}  // namespace

const Bytes& displayP3Profile() {
  // Concurrent first callers wait for one initialisation; if it throws, the next call tries again.
  static const Bytes bytes = [] {
    ProfilePtr profile = makeDisplayP3();
    cmsUInt32Number size = 0;
    // A null buffer asks only for the size.
    if (!cmsSaveProfileToMem(profile.get(), nullptr, &size)) throw ImageError("cannot save the Display P3 profile");
    Bytes out(size);
    if (!cmsSaveProfileToMem(profile.get(), out.data(), &size)) throw ImageError("cannot save the Display P3 profile");
    return out;
  }();
  return bytes;
}

}  // namespace tessel::image
