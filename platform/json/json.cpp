/*
 * Turns text into `Json` values and back, and reports every failure it detects as a `DecodeError`.
 * Reading first scans the raw text for nesting depth, then runs nlohmann's parser and translates
 * its exceptions. Writing walks the value recursively, appending to one string; strings and object
 * keys are escaped by nlohmann, while numbers are formatted here. The small throwing helpers and
 * `find` serve the reader templates in the header.
 */
#include "platform/json/json.h"

#include <charconv>
#include <cstdint>

namespace tessel::json {

DecodeError::DecodeError(Kind kind, std::string message)
    : std::runtime_error(std::move(message)), kind_(kind) {}

int DecodeError::code() const {
  switch (kind_) {
    case Kind::keyNotFound:
    case Kind::valueNotFound:
      return 4865;
    case Kind::typeMismatch:
    case Kind::dataCorrupted:
      return 4864;
    case Kind::notEncodable:
      return 4866;
  }
  // Reached only if `kind_` holds a value outside the enumerators; the switch has no default.
  return 4864;
}

namespace detail {

void typeMismatch(std::string_view what, std::string_view expected) {
  throw DecodeError(DecodeError::Kind::typeMismatch,
                    "expected " + std::string(expected) + " for " + std::string(what));
}

void keyNotFound(std::string_view key) {
  throw DecodeError(DecodeError::Kind::keyNotFound, "missing key " + std::string(key));
}

void valueNotFound(std::string_view key) {
  throw DecodeError(DecodeError::Kind::valueNotFound, "null value for " + std::string(key));
}

// The pointer refers into `object` and is valid only while that element stays in place. Null means
// the key is absent; a key holding JSON null still gives a pointer, which lets callers tell the
// two apart.
const Json* find(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace detail

const Json& expectObject(const Json& value, std::string_view what) {
  if (!value.is_object()) detail::typeMismatch(what, "object");
  return value;
}

namespace {

// nlohmann's parser is iterative, but dumping, comparing and copying recurse; bounding the
// depth up front keeps hostile input from reaching them.
bool nestsTooDeep(std::string_view text) {
  // Only brackets outside strings count, so "[[[" as a string value adds no depth.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so the quote in `\"` does not end the string and the second
      // backslash in `\\` does not start another escape.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With the limit at 256, the 256th open bracket passes and the 257th stops the scan.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      // Surplus closers may take the count below zero; the parser rejects such text itself.
      --depth;
    }
  }
  return false;
}

template <class J>
void writeValue(const J& value, std::string& out);

// A string value as JSON text: nlohmann escapes quotes, backslashes and control characters,
// leaves "/" and other UTF-8 as it is, and refuses invalid UTF-8 in strict mode.
template <class J>
void writeString(const J& value, std::string& out) {
  try {
    // The arguments ask for no indentation and leave non-ASCII characters unescaped.
    out += value.dump(-1, ' ', false, J::error_handler_t::strict);
  } catch (const typename J::exception& e) {
    throw DecodeError(DecodeError::Kind::notEncodable, std::string("cannot encode JSON: ") + e.what());
  }
}

void writeNumber(double d, std::string& out) {
  // std::to_chars would write "nan" or "inf" here, which JSON does not have.
  if (!std::isfinite(d)) throw DecodeError(DecodeError::Kind::notEncodable, "number is not finite");
  // The longest shortest-form double takes 24 characters, as in -2.2250738585072014e-308, so the
  // conversion cannot run out of room and its error code is not examined.
  char text[32];
  std::to_chars_result result;
  // Integral values below 2^53 as integers; everything else in its shortest round-trip form.
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
    // Keeps plain digits for round values: 100000.0 gives "100000", where the double overload
    // would choose the shorter "1e+05". The bound also keeps the cast within int64 range.
    result = std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(d));
  } else {
    result = std::to_chars(text, text + sizeof text, d);
  }
  // std::to_chars adds no terminating null, so the end has to come from `result.ptr`.
  out.append(text, result.ptr);
}

// Recursion depth is bounded by what `parse` admits or our records build.
template <class J>
void writeValue(const J& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::detail::value_t::null:
      out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case nlohmann::detail::value_t::number_float:
      writeNumber(value.template get<double>(), out);
      return;
    case nlohmann::detail::value_t::string:
      writeString(value, out);
      return;
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool first = true;
      for (const J& element : value) {
        if (!first) out += ',';
        first = false;
        writeValue(element, out);
      }
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // Wrapping the key in a string value gives it the same escaping and UTF-8 check as any
        // other string.
        writeString(J(it.key()), out);
        out += ':';
        writeValue(it.value(), out);
      }
      out += '}';
      return;
    }
    case nlohmann::detail::value_t::binary:
    case nlohmann::detail::value_t::discarded:
      break;
  }
  throw DecodeError(DecodeError::Kind::notEncodable, "value cannot be written as JSON");
}

}  // namespace

Json parse(std::string_view text) {
  // Must come before parsing, so that no deeply nested value is ever built.
  if (nestsTooDeep(text)) {
    throw DecodeError(DecodeError::Kind::dataCorrupted, "JSON nests too deeply");
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw DecodeError(DecodeError::Kind::dataCorrupted, std::string("malformed JSON: ") + e.what());
  }
}

std::string write(const Json& value) {
  std::string out;
  writeValue(value, out);
  return out;
}

std::string write(const OrderedJson& value) {
  std::string out;
  writeValue(value, out);
  return out;
}

}  // namespace tessel::json
