/*
 * Reads version texts and ranks them, giving nullopt rather than a guess when a text is not a
 * version. The comparison parses both sides with the lenient reader, which trims white space,
 * accepts a leading "v" and fills in missing numbers, and then walks the parts from the most
 * significant on. The strict check for plain versions shares only the 64-bit number reader with it
 * and does no trimming. Nothing is kept between calls.
 */
#include "service/update/update-version.h"

#include <charconv>

namespace kestrel::update {
namespace {

// The Unicode white-space and line-break characters trimmed from both ends.
bool startsWithSpace(std::string_view s, std::size_t& length) {
  static const char* const kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80",
      "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (const char* space : kSpaces) {
    std::string_view sv(space);
    if (s.substr(0, sv.size()) == sv) {
      length = sv.size();
      return true;
    }
  }
  return false;
}

bool endsWithSpace(std::string_view s, std::size_t& length) {
  // The listed characters take one to three bytes in UTF-8, so suffixes of those lengths are
  // tried. The match must fill the suffix: for "1\xc2\xa0" one byte matches nothing and two bytes
  // match.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::size_t found = 0;
    if (startsWithSpace(s.substr(s.size() - n), found) && found == n) {
      length = n;
      return true;
    }
  }
  return false;
}

std::optional<std::int64_t> readInt64(std::string_view digits) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed, so "12x" is refused, as is a value beyond 64 bits. from_chars
  // accepts a leading minus, so callers that want digits only must check for them first.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

}  // namespace

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trimVersionText(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty() && startsWithSpace(text, n)) text.remove_prefix(n);
  while (!text.empty() && endsWithSpace(text, n)) text.remove_suffix(n);
  return text;
}

std::optional<VersionParts> versionParts(std::string_view text) {
  // Read by hand: std::regex recurses per character and overflows the stack on a long text.
  std::string_view s = trimVersionText(text);
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isIdentifier = [&](char c) {
    return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  };
  // Dot-separated non-empty identifiers filling `rest`; false when malformed.
  auto readIdentifiers = [&](std::string_view rest, std::vector<std::string>* out) {
    std::size_t start = 0;
    for (;;) {
      std::size_t i = start;
      while (i < rest.size() && isIdentifier(rest[i])) ++i;
      // An empty identifier is malformed, which refuses "a..b", a trailing dot and an empty list.
      if (i == start) return false;
      if (out) out->emplace_back(rest.substr(start, i - start));
      if (i == rest.size()) return true;
      if (rest[i] != '.') return false;
      start = i + 1;
    }
  };
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  VersionParts parts;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // Stops at the first missing number, so "1.4" and "1-rc" are accepted. After a dot a number
      // is required: "1.4." fails below.
      if (s.empty() || s.front() != '.') break;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < s.size() && isDigit(s[n])) ++n;
    auto value = readInt64(s.substr(0, n));
    if (!value) return std::nullopt;  // no digits, or does not fit in 64 bits
    parts.core[i] = *value;
    s.remove_prefix(n);
  }
  // Build metadata is split off before the prerelease is read, because "+" is not an identifier
  // character. It is checked for form, then dropped.
  const std::size_t plus = s.find('+');
  std::string_view build = plus == std::string_view::npos ? std::string_view() : s.substr(plus + 1);
  if (plus != std::string_view::npos && !readIdentifiers(build, nullptr)) return std::nullopt;
  s = s.substr(0, plus);
  if (s.empty()) return parts;
  if (s.front() != '-' || !readIdentifiers(s.substr(1), &parts.prerelease)) return std::nullopt;
  return parts;
}

bool isPlainVersion(std::string_view text) {
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view number = text.substr(0, dot);
    for (char c : number) {
      if (c < '0' || c > '9') return false;
    }
    if (!readInt64(number)) return false;
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return true;
}

std::optional<bool> isVersionNewer(std::string_view candidate, std::string_view reference) {
  auto a = versionParts(candidate);
  auto b = versionParts(reference);
  if (!a || !b) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (a->core[i] != b->core[i]) return a->core[i] > b->core[i];
  }
  // With equal numbers a release beats a prerelease: 1.0.0 is newer than 1.0.0-rc, and two equal
  // releases give false.
  if (a->prerelease.empty()) return !b->prerelease.empty();
  if (b->prerelease.empty()) return false;
  for (std::size_t i = 0;; ++i) {
    // Tested before the reference's end, so identical lists give false. Otherwise the list that
    // goes on is newer: rc.1 beats rc.
    if (i == a->prerelease.size()) return false;
    if (i == b->prerelease.size()) return true;
    const std::string& x = a->prerelease[i];
    const std::string& y = b->prerelease[i];
    if (x == y) continue;
    // Hyphens are identifier characters, so "-5" reads as minus five. Digits too large for 64 bits
    // are not numbers here and compare as text.
    auto readSigned = [](const std::string& s) -> std::optional<std::int64_t> {
      std::string_view v(s);
      if (!v.empty() && v.front() == '+') return std::nullopt;
      return readInt64(v);
    };
    auto nx = readSigned(x);
    auto ny = readSigned(y);
    // "01" and "1" differ as text but are equal as numbers, so neither is newer and later
    // identifiers are not looked at.
    if (nx && ny) return *nx > *ny;
    // A number ranks below a word: rc.2 is not newer than rc.beta.
    if (nx) return false;
    if (ny) return true;
    return x > y;  // std::string compares bytes: character-code order for ASCII
  }
}

}  // namespace kestrel::update
