/*
 * Splits a request head into its parts, turns a Range header into byte positions within a file,
 * and decodes single path names. The functions share no state and signal refusal with nullopt,
 * leaving the answer to the caller. Checks are made on decoded or fully split text, so an escape
 * or an odd line cannot slip a forbidden character past them. For ranges, an empty list and
 * nullopt mean different things and must be kept apart.
 */
#include "shell/http-request.h"

#include <algorithm>

namespace tessel::shell::http {
namespace {

constexpr std::size_t kMaxRanges = 64;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a hex digit in either case, or -1 for any other character.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The characters HTTP allows in a header name. Spelled out instead of using isalnum, whose answer
// depends on the locale.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string> decodeName(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      // Both digits must be present: "%41" passes with its last index at 2 of 3, "%4" is refused.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hexDigit(raw[i + 1]), lo = hexDigit(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += raw[i];
    }
  }
  // Checked after decoding, so "%2e%2e" and "a%2Fb" are refused like their plain forms. Decoding
  // happens once: "%252F" becomes the harmless text "%2F".
  if (out.empty() || out == "." || out == ".." || out.find('/') != std::string::npos ||
      out.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

std::optional<Request> parseRequest(std::string_view head) {
  Request r;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  // Needs two separate spaces. The first and the last one are used, so spaces in between stay part
  // of the target.
  if (sp1 == std::string_view::npos || sp1 == sp2) return std::nullopt;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") return std::nullopt;
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    // May step past the end after the last header, which simply ends the loop.
    pos = end + 2;
    if (h.empty()) continue;
    // A name is a plain token: "Content-Length :" or a folded line could otherwise hide a
    // header from the checks below. Values hold no bare line ends or NULs.
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = h.substr(0, colon), value = h.substr(colon + 1);
    if (!std::all_of(name.begin(), name.end(), isTokenChar) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return std::nullopt;
    }
    r.headers.emplace_back(std::string(name), std::string(trim(value)));
  }
  return r;
}

std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, std::uint64_t size) {
  header = trim(header);
  if (header.size() < 6 || !equalsIgnoringCase(header.substr(0, 6), "bytes=")) return std::nullopt;
  header.remove_prefix(6);
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    // Nineteen digits always fit in 64 bits; twenty could overflow.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  std::vector<ByteRange> ranges;
  std::size_t specs = 0;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view spec = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (spec.empty()) continue;
    // Ranges beyond the file's end count towards the limit too; empty items between commas do not.
    if (++specs > kMaxRanges) return std::nullopt;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
    if (a.empty()) {
      auto suffix = number(b);
      if (!suffix) return std::nullopt;
      if (*suffix == 0 || size == 0) continue;
      // A suffix asks for the last bytes: with size 1000, "-200" gives 800 to 999, and "-5000"
      // gives the whole file.
      ranges.push_back({size - std::min(*suffix, size), size - 1});
      continue;
    }
    auto first = number(a);
    if (!first) return std::nullopt;
    std::optional<std::uint64_t> last;
    if (!b.empty()) {
      last = number(b);
      // A backward range such as "5-2" voids the whole header, even when its other ranges are
      // good.
      if (!last || *last < *first) return std::nullopt;
    }
    // Well formed but outside the file, so it is skipped and not an error. With size 0 every range
    // stops here, which keeps size - 1 below from wrapping around.
    if (*first >= size) continue;
    // With size 1000, "900-" and "900-5000" both give 900 to 999.
    ranges.push_back({*first, std::min(last.value_or(size - 1), size - 1)});
  }
  // "bytes=" or "bytes=," names no range at all. That is a syntax error, not an unsatisfiable
  // request.
  if (specs == 0) return std::nullopt;
  // Overlapping or touching ranges are sent once: without this a few dozen copies of the
  // same range would make one request send the file that many times.
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(), [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : sorted) {
    // Adding 1 joins neighbours: 0-99 and 100-199 become 0-199. It cannot overflow, because last
    // is below size.
    if (!merged.empty() && r.first <= merged.back().last + 1) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  // Ranges that do not touch keep the order they were asked in.
  if (merged.size() < ranges.size()) return merged;
  // Nothing was joined, so "500-599,0-99" is returned with 500-599 first.
  return ranges;
}

}  // namespace tessel::shell::http
