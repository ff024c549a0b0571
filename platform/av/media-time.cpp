/*
 * Sums bring both times to one timescale and then add ticks, while ordering cross-multiplies and
 * so never rounds. Products are formed in 128 bits, and tick counts too large for 64 bits stop at
 * the nearest limit. Invalid input comes out as an invalid time, NaN or nothing.
 */
#include "platform/av/media-time.h"

#include <cmath>
#include <limits>
#include <numeric>

namespace tessel::av {

namespace {

using Wide = __int128;

int64_t clampToInt64(Wide v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// floor(n / d) for d > 0.
Wide floorDiv(Wide n, Wide d) {
  Wide q = n / d;
  // Division truncates toward zero, so an inexact negative quotient is one too high: -3 / 2 gives
  // -1, but the floor is -2.
  if ((n % d != 0) && (n < 0)) --q;
  return q;
}

// A common timescale for two valid times: the least common multiple when it fits,
// else the finer of the two (rounding the other).
int32_t commonScale(int32_t x, int32_t y) {
  const int64_t l = std::lcm(int64_t{x}, int64_t{y});
  if (l <= std::numeric_limits<int32_t>::max()) return static_cast<int32_t>(l);
  return std::max(x, y);
}

MediaTime combine(MediaTime x, MediaTime y, int sign) {
  if (!x.isValid() || !y.isValid()) return MediaTime::invalid();
  const int32_t scale = commonScale(x.timescale, y.timescale);
  const MediaTime cx = x.converted(scale), cy = y.converted(scale);
  // The sign is applied in 128 bits, so negating the lowest int64 value cannot overflow.
  return {clampToInt64(Wide{cx.value} + sign * Wide{cy.value}), scale};
}

}  // namespace

double MediaTime::seconds() const {
  if (!isValid()) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(value) / timescale;
}

std::optional<int64_t> MediaTime::floorMilliseconds() const {
  if (!isValid()) return std::nullopt;
  return clampToInt64(floorDiv(Wide{value} * 1000, timescale));
}

MediaTime MediaTime::converted(int32_t scale) const {
  if (!isValid() || scale <= 0) return invalid();
  if (scale == timescale) return *this;
  // Half a tick is added before dividing, with everything doubled to stay whole: 1/2 at scale 1
  // gives (2 + 2) / 4 = 1.
  const Wide n = Wide{value} * scale;
  const Wide d = timescale;
  // Round halves away from zero.
  const Wide q = n >= 0 ? (2 * n + d) / (2 * d) : -((-2 * n + d) / (2 * d));
  return {clampToInt64(q), scale};
}

MediaTime operator+(MediaTime x, MediaTime y) { return combine(x, y, 1); }
MediaTime operator-(MediaTime x, MediaTime y) { return combine(x, y, -1); }

std::strong_ordering operator<=>(MediaTime x, MediaTime y) {
  if (!x.isValid() || !y.isValid()) return x.isValid() <=> y.isValid();
  // Valid timescales are positive, so cross-multiplying keeps the order: 1/2 against 2/3 compares
  // 3 with 4.
  return Wide{x.value} * y.timescale <=> Wide{y.value} * x.timescale;
}

}  // namespace tessel::av
