#include "service/runtime/response-writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace kestrel {

namespace {

// U+0085, U+2028 and U+2029 end a line for the reader: written as escapes, they stay
// inside their string. Escaped strings read back the same.
void escapeLineSeparators(std::string& line) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto c0 = static_cast<unsigned char>(line[i]);
    const auto c1 = static_cast<unsigned char>(line[i + 1]);
    const char* escape = nullptr;
    std::size_t length = 0;
    if (c0 == 0xC2 && c1 == 0x85) {
      escape = "\\u0085";
      length = 2;
    } else if (c0 == 0xE2 && c1 == 0x80 && i + 2 < line.size()) {
      const auto c2 = static_cast<unsigned char>(line[i + 2]);
      if (c2 == 0xA8) escape = "\\u2028";
      if (c2 == 0xA9) escape = "\\u2029";
      length = 3;
    }
    if (!escape) continue;
    out.append(line, from, i - from);
    out.append(escape);
    from = i + length;
    i = from - 1;
  }
  if (from == 0) return;
  out.append(line, from, std::string::npos);
  line = std::move(out);
}

}  // namespace

ResponseWriter::ResponseWriter(int fd) : fd_(fd) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

ResponseWriter::~ResponseWriter() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void ResponseWriter::send(const ServiceResponse& response) {
  std::string line;
  try {
    line = tessel::json::write(response.toJson());
  } catch (const tessel::json::DecodeError&) {
    return;  // not expressible as JSON: the line is lost, the request's other lines are not
  }
  escapeLineSeparators(line);
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  writeLine(line);
}

void ResponseWriter::writeLine(std::string_view line) {
  while (!line.empty()) {
    if (closed_.load()) return;
    // Wait for room (or for close()) first, then write at most what a pipe with room
    // takes without blocking.
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    if (!(fds[0].revents & POLLOUT)) continue;
    const ssize_t n = ::write(fd_, line.data(), std::min<std::size_t>(line.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ResponseWriter::close() {
  closed_.store(true);
  if (wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
  }
}

}  // namespace kestrel
