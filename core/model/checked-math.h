// Integer arithmetic that cannot overflow, for the core rules.
//
// Project numbers come from outside (decoded documents, the page's render project) and
// may hold any 64-bit value; the rules must give a defined answer for all of them rather
// than wrap or trap. Sums and differences saturate at the int64 limits, and a double
// becomes an integer by saturating too (NaN gives 0). Pure, header-only.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessel::core::checked {

inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

inline std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

inline std::int64_t sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

inline std::int64_t mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kMin : kMax;
  return out;
}

// `value` truncated toward zero, saturating at the int64 limits; NaN gives 0.
inline std::int64_t toInt(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact in double; every double below it converts without overflow.
  if (value >= 9223372036854775808.0) return kMax;
  if (value <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(value);
}

// Rounds to the nearest integer, halves away from zero, saturating.
inline std::int64_t roundToInt(double value) { return toInt(std::round(value)); }

}  // namespace tessel::core::checked
