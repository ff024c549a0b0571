// ResponseWriter: the one way out for protocol lines.
//
// send() encodes one ServiceResponse as one JSON object ("/" not escaped, raw UTF-8
// except U+0085, U+2028 and U+2029, which are escaped because the reading side splits
// lines on them; no line break inside), and writes it with its "\n" in a single
// uninterrupted turn under a mutex, straight to the file descriptor (nothing
// buffered), so lines of concurrent requests never mix. A response that cannot be
// encoded (a non-finite number) is dropped; a failed write (the client has gone) is
// ignored. After close() nothing more is written. Thread-safe.
//
// A client that stops reading fills the pipe and blocks send(); close() never waits
// for such a write: it returns at once and wakes every blocked send(), which then
// gives up its line. So shutting down is bounded whatever the reader does.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

#include "service/runtime/protocol.h"

namespace kestrel {

class ResponseWriter {
 public:
  explicit ResponseWriter(int fd);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  void send(const ServiceResponse& response);
  // Stops all further output; lines of requests still running are abandoned, and a
  // line being written when the reader has stopped reading is cut off.
  void close();

 private:
  void writeLine(std::string_view line);

  std::mutex mutex_;
  int fd_;
  int wake_[2] = {-1, -1};  // readable once closed: ends a send() waiting for room
  std::atomic<bool> closed_{false};
};

}  // namespace kestrel
