/*
 * Cuts raw bytes from a descriptor into lines while repairing their UTF-8. LineReader reads blocks
 * and feeds them to its LineSplitter, whose finished lines wait in a queue until next() hands them
 * out. The splitter keeps the current line and any half-received character between calls, so a
 * block may end anywhere. finish() has to come last, as it gives out what is left.
 */
#include "service/runtime/line-reader.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestrel {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Allowed range of the second byte after lead `lead` (rejects overlong forms,
// surrogates and code points above U+10FFFF).
bool secondByteFits(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return isContinuation(b);
  }
}

}  // namespace

// A line of exactly maxLineBytes_ is kept; the first text beyond it drops the line, frees its
// memory and reports once. Later text is ignored until endLine clears the flag.
void LineSplitter::append(std::string_view text) {
  if (overflowing_) return;
  if (line_.size() + text.size() > maxLineBytes_) {
    overflowing_ = true;
    line_.clear();
    line_.shrink_to_fit();
    if (overflow_) overflow_();
    return;
  }
  line_.append(text);
}

void LineSplitter::endLine(const LineSink& sink) {
  bool dropped = overflowing_;
  overflowing_ = false;
  if (dropped || line_.empty()) {
    line_.clear();
    return;
  }
  // Swapping empties line_ before the sink runs. The empty check above is also what makes CR LF
  // one line end: the LF closes an empty line.
  std::string line;
  line.swap(line_);
  sink(std::move(line));
}

void LineSplitter::flushPending() {
  if (pendingSize_ > 0) append(kReplacement);
  pendingSize_ = 0;
  pendingNeed_ = 0;
}

void LineSplitter::feed(std::string_view bytes, const LineSink& sink) {
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (pendingNeed_ > 0) {
      // Only the second byte has a range that depends on the lead. ED A0 fails here: ED becomes
      // one U+FFFD, then A0 is judged afresh and becomes another.
      bool fits = pendingSize_ == 1 ? secondByteFits(static_cast<unsigned char>(pending_[0]), b) : isContinuation(b);
      if (fits) {
        pending_[pendingSize_++] = c;
        if (pendingSize_ < pendingNeed_) continue;
        std::string_view cp(pending_, pendingSize_);
        pendingSize_ = 0;
        pendingNeed_ = 0;
        if (cp == "\xC2\x85" || cp == "\xE2\x80\xA8" || cp == "\xE2\x80\xA9") {
          endLine(sink);
        } else {
          append(cp);
        }
        continue;
      }
      flushPending();  // the byte starts over below
    }
    if (b < 0x80) {
      if (b == '\n' || b == '\r' || b == '\v' || b == '\f') {
        endLine(sink);
      } else {
        append(std::string_view(&c, 1));
      }
    } else if (b >= 0xC2 && b <= 0xDF) {
      pending_[0] = c, pendingSize_ = 1, pendingNeed_ = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      pending_[0] = c, pendingSize_ = 1, pendingNeed_ = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      pending_[0] = c, pendingSize_ = 1, pendingNeed_ = 4;
    } else {
      append(kReplacement);
    }
  }
}

void LineSplitter::finish(const LineSink& sink) {
  // Flushing first puts the replacement for a cut-off character into the last line; E2 80 at the
  // end gives one U+FFFD.
  flushPending();
  endLine(sink);
}

LineReader::LineReader(int fd, LineSplitter::OverflowSink overflow)
    : fd_(fd), splitter_(kMaxLineBytes, std::move(overflow)) {}

std::optional<std::string> LineReader::next() {
  auto collect = [this](std::string line) { lines_.push_back(std::move(line)); };
  char buffer[64 * 1024];
  // One read can complete many lines or none, so queued lines go out before the next read.
  while (lines_.empty() && !ended_) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read from standard input");
    }
    if (n == 0) {
      ended_ = true;
      splitter_.finish(collect);
    } else {
      splitter_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), collect);
    }
  }
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

}  // namespace kestrel
