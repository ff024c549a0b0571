// A deterministic writer of binary property lists ("bplist00").
//
// Values are integers, ASCII or UTF-8 texts and dictionaries of text keys; dictionary
// entries are written in key order and equal values are not shared, so the same value
// always gives the same bytes. Texts outside ASCII are stored as UTF-16 as the format asks.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "platform/quicktime/atom.h"

namespace tessel::quicktime {

struct PlistValue {
  using Dictionary = std::map<std::string, PlistValue>;
  std::variant<std::int64_t, std::string, Dictionary> value;

  PlistValue(std::int64_t v) : value(v) {}
  PlistValue(int v) : value(std::int64_t(v)) {}
  PlistValue(std::string v) : value(std::move(v)) {}
  PlistValue(const char* v) : value(std::string(v)) {}
  PlistValue(Dictionary v) : value(std::move(v)) {}
};

// The whole property list file. A text that is not valid UTF-8 fails with QuickTimeError.
Bytes binaryPlist(const PlistValue& root);

}  // namespace tessel::quicktime
