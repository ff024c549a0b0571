// A 128-bit universally unique identifier, the identity of core records.
//
// Text form: 32 hexadecimal digits in the groups 8-4-4-4-12 with hyphens. Parsing accepts
// upper and lower case and nothing else (no braces, no spaces); `text()` writes upper
// case. `random()` makes a version 4 identifier from the system's random source.
// A plain value, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessel::core {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil identifier (all zero bytes).
  constexpr Uuid() = default;
  explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static std::optional<Uuid> parse(std::string_view text);
  static Uuid random();

  const Bytes& bytes() const { return bytes_; }
  std::string text() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace tessel::core

template <>
struct std::hash<tessel::core::Uuid> {
  std::size_t operator()(const tessel::core::Uuid& id) const noexcept;
};
