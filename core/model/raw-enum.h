// Raw-string enumerations of the core library.
//
// Every core enumeration that crosses a boundary (JSON, the page's render project) is
// named by a fixed raw string. A type opts in by specialising `RawEnum<E>` with its cases
// in their declared order; `rawValue`, `fromRawValue` and `allCases` then work for it.
// Matching is exact and case-sensitive; an unknown string gives no value. Pure and
// thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tessel::core {

// Specialise with `static constexpr std::array<std::pair<E, std::string_view>, N> cases`.
template <class E>
struct RawEnum;

template <class E>
concept RawRepresentable = requires { RawEnum<E>::cases; };

template <RawRepresentable E>
constexpr std::string_view rawValue(E value) {
  for (const auto& [candidate, raw] : RawEnum<E>::cases) {
    if (candidate == value) return raw;
  }
  return {};
}

template <RawRepresentable E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
  for (const auto& [candidate, text] : RawEnum<E>::cases) {
    if (text == raw) return candidate;
  }
  return std::nullopt;
}

template <RawRepresentable E>
constexpr auto allCases() {
  constexpr std::size_t n = RawEnum<E>::cases.size();
  std::array<E, n> out{};
  for (std::size_t i = 0; i < n; ++i) out[i] = RawEnum<E>::cases[i].first;
  return out;
}

}  // namespace tessel::core
