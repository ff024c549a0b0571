#include "service/runtime/diagnostics-log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace kestrel {

void logDiagnostic(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix);
  line.append(text);
  // Whatever a reader of the log could take for the end of a line, or a terminal for a command
  // (control characters, escapes, the Unicode line and paragraph separators), is a space.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) {
      line[i] = ' ';
    } else if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x85) {
      line.replace(i, 2, " ");  // U+0085
    } else if (c == 0xE2 && line.compare(i + 1, 2, "\x80\xA8") == 0) {
      line.replace(i, 3, " ");  // U+2028
    } else if (c == 0xE2 && line.compare(i + 1, 2, "\x80\xA9") == 0) {
      line.replace(i, 3, " ");  // U+2029
    }
  }
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kestrel
