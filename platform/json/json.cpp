#include "platform/json/json.h"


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
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Integral doubles are written as integers; everything else keeps nlohmann's shortest
// round-trip form. Recursion depth is bounded by what `parse` admits or our records build.
Json normalizeNumbers(const Json& value) {
  if (value.is_number_float()) {
    double d = value.get<double>();
    // nlohmann would write a non-finite number as null; that is a value we cannot encode.
    if (!std::isfinite(d)) throw DecodeError(DecodeError::Kind::notEncodable, "number is not finite");
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
      return static_cast<std::int64_t>(d);
    }
    return value;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& e : value) out.push_back(normalizeNumbers(e));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = normalizeNumbers(it.value());
    return out;
  }
  return value;
}

}  // namespace

Json parse(std::string_view text) {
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
  Json normalized = normalizeNumbers(value);
  try {
    return normalized.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    throw DecodeError(DecodeError::Kind::notEncodable, std::string("cannot encode JSON: ") + e.what());
  }
}

}  // namespace tessel::json
