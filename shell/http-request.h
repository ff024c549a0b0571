// The parts of HTTP/1.1 the loopback file server reads from its peers: the request head,
// the Range header and the names of a request path. Anyone on the machine can send these,
// so every function takes any bytes and refuses what it does not fully understand. Pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::shell::http {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b);

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of header `name` (the last one when sent more than once, which `repeated`
  // then says); nullopt when absent.
  std::optional<std::string> header(std::string_view name, bool* repeated = nullptr) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : headers) {
      if (!equalsIgnoringCase(k, name)) continue;
      if (found && repeated) *repeated = true;
      found = v;
    }
    return found;
  }
};

// The request line and headers of `head` (everything before the blank line). nullopt for
// anything malformed: a version other than HTTP/1.0 or 1.1, a header name that is not a
// plain token (which a space before the colon or a folded line would make), a bare line
// end or NUL in a value.
std::optional<Request> parseRequest(std::string_view head);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// Byte ranges of a Range header for a file of `size` bytes. nullopt: ignore the header
// and send the whole file (syntax errors, other units, more than 64 ranges). An empty
// list: no range is satisfiable (416). Overlapping or touching ranges come back merged
// (sorted), so no byte is sent twice; ranges apart keep the order they were asked in.
std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, std::uint64_t size);

// One name of a request path, percent-decoded. nullopt for a name that decodes to
// something that could change which file is meant ("/", NUL, ".", "..", empty) and for
// malformed escapes.
std::optional<std::string> decodeName(std::string_view raw);

}  // namespace tessel::shell::http
