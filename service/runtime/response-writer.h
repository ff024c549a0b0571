// ResponseWriter: the one way out for protocol lines.
//
// send() encodes one ServiceResponse as one JSON object ("/" not escaped, raw UTF-8,
// no line break inside), and writes it with its "\n" in a single uninterrupted turn
// under a mutex, straight to the file descriptor (nothing buffered), so lines of
// concurrent requests never mix. A response that cannot be encoded (a non-finite
// number) is dropped; a failed write (the client has gone) is ignored. After
// close() nothing more is written. Thread-safe.
#pragma once

#include <mutex>

#include "service/runtime/protocol.h"

namespace kestrel {

class ResponseWriter {
 public:
  explicit ResponseWriter(int fd) : fd_(fd) {}

  void send(const ServiceResponse& response);
  // Stops all further output; lines of requests still running are abandoned.
  void close();

 private:
  std::mutex mutex_;
  int fd_;
  bool closed_ = false;
};

}  // namespace kestrel
