// The request reader's framing: standard input split into lines of UTF-8 text.
//
// A line ends at LF, CR, CR LF, vertical tab, form feed, or a raw U+0085, U+2028 or
// U+2029; empty lines yield nothing; text after the last line end is a line when
// input ends. Bytes that are not valid UTF-8 become U+FFFD (one per maximal invalid
// subsequence), so every line handed on is valid UTF-8.
//
// A line longer than kMaxLineBytes is dropped whole (the reader resynchronises at the
// next line end) and reported through the overflow callback: no request comes near
// that size, and holding more would let one client line exhaust memory.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel {

inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Turns a byte stream into lines. Not thread-safe; one per stream.
class LineSplitter {
 public:
  using LineSink = std::function<void(std::string line)>;
  using OverflowSink = std::function<void()>;

  explicit LineSplitter(std::size_t maxLineBytes = kMaxLineBytes, OverflowSink overflow = {})
      : maxLineBytes_(maxLineBytes), overflow_(std::move(overflow)) {}

  // Feeds bytes; calls `sink` for every line completed by them.
  void feed(std::string_view bytes, const LineSink& sink);
  // The stream has ended: flushes an incomplete sequence and the last line.
  void finish(const LineSink& sink);

 private:
  void append(std::string_view text);
  void endLine(const LineSink& sink);
  void flushPending();

  std::size_t maxLineBytes_;
  OverflowSink overflow_;
  std::string line_;
  bool overflowing_ = false;
  // The bytes of a UTF-8 sequence in progress, and how many it needs in all.
  char pending_[4] = {};
  int pendingSize_ = 0;
  int pendingNeed_ = 0;
};

// Reads lines from a file descriptor (standard input in serve mode).
class LineReader {
 public:
  explicit LineReader(int fd, LineSplitter::OverflowSink overflow = {});
  // The next line, or nullopt at the end of input. Throws std::system_error when
  // reading fails.
  std::optional<std::string> next();

 private:
  int fd_;
  LineSplitter splitter_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

}  // namespace kestrel
