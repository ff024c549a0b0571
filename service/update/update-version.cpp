#include "service/update/update-version.h"

#include <charconv>
#include <regex>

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
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view trimVersionText(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty() && startsWithSpace(text, n)) text.remove_prefix(n);
  while (!text.empty() && endsWithSpace(text, n)) text.remove_suffix(n);
  return text;
}

std::optional<VersionParts> versionParts(std::string_view text) {
  static const std::regex pattern(
      R"(^[vV]?([0-9]+)(?:\.([0-9]+))?(?:\.([0-9]+))?(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)");
  const std::string trimmed(trimVersionText(text));
  std::smatch match;
  if (!std::regex_match(trimmed, match, pattern)) return std::nullopt;
  VersionParts parts;
  for (int i = 0; i < 3; ++i) {
    auto value = readInt64(match[i + 1].matched ? std::string_view(match[i + 1].first.base(), match[i + 1].length())
                                                : std::string_view("0"));
    if (!value) return std::nullopt;  // does not fit in 64 bits
    parts.core[i] = *value;
  }
  if (match[4].matched) {
    std::string rest = match[4].str();
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = rest.find('.', start);
      parts.prerelease.push_back(rest.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  return parts;
}

std::optional<bool> isVersionNewer(std::string_view candidate, std::string_view reference) {
  auto a = versionParts(candidate);
  auto b = versionParts(reference);
  if (!a || !b) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (a->core[i] != b->core[i]) return a->core[i] > b->core[i];
  }
  if (a->prerelease.empty()) return !b->prerelease.empty();
  if (b->prerelease.empty()) return false;
  for (std::size_t i = 0;; ++i) {
    if (i == a->prerelease.size()) return false;
    if (i == b->prerelease.size()) return true;
    const std::string& x = a->prerelease[i];
    const std::string& y = b->prerelease[i];
    if (x == y) continue;
    auto readSigned = [](const std::string& s) -> std::optional<std::int64_t> {
      std::string_view v(s);
      if (!v.empty() && v.front() == '+') return std::nullopt;
      return readInt64(v);
    };
    auto nx = readSigned(x);
    auto ny = readSigned(y);
    if (nx && ny) return *nx > *ny;
    if (nx) return false;
    if (ny) return true;
    return x > y;  // std::string compares bytes: character-code order for ASCII
  }
}

}  // namespace kestrel::update
