#include "service/runtime/response-writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kestrel {

void ResponseWriter::send(const ServiceResponse& response) {
  std::string line;
  try {
    line = tessel::json::write(response.toJson());
  } catch (const tessel::json::DecodeError&) {
    return;  // not expressible as JSON: the line is lost, the request's other lines are not
  }
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  if (closed_) return;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void ResponseWriter::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace kestrel
