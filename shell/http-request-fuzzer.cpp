// Feeds any bytes to the request-head, Range and path-name readers the file server uses on
// what its peers send. The first eight bytes choose the file size for the Range header.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "shell/http-request.h"

namespace http = tessel::shell::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t fileSize = 0;
  if (size >= sizeof fileSize) {
    std::memcpy(&fileSize, data, sizeof fileSize);
    fileSize >>= (fileSize & 63);  // small sizes as often as large ones
    data += sizeof fileSize;
    size -= sizeof fileSize;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto request = http::parseRequest(text)) {
    for (const auto& [name, value] : request->headers) {
      if (name.empty() || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
      bool repeated = false;
      if (!request->header(name, &repeated)) std::abort();
    }
  }

  // No byte is sent twice: the ranges lie in the file and add up to at most its size.
  if (auto ranges = http::parseRanges(text, fileSize)) {
    std::uint64_t total = 0;
    for (const http::ByteRange& r : *ranges) {
      if (r.first > r.last || r.last >= fileSize) std::abort();
      total += r.last - r.first + 1;
    }
    if (total > fileSize) std::abort();
  }

  if (auto name = http::decodeName(text)) {
    if (name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos ||
        name->find('\0') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
