// JSONValue: a JSON value of any kind, the type of request and result payloads,
// and the two conversions between it and the typed records the actions use.
//
// Every number in a JSONValue is a 64-bit float, integers included: a payload
// reaches its envelope, and a result reaches the response line, only through
// that form. So an integer field reads only from a whole number, and integers
// beyond 2^53 lose precision, the same on every road.
//
// Records take part by having `static T fromJson(const Json&)` (strict reader)
// and/or `Json toJson() const` (writer that leaves unset optional fields out).
// Failures are tessel::json::DecodeError (4864/4865 reading, 4866 writing).
// Everything here is stateless and thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace kestrel {

using JSONValue = tessel::json::Json;

// Makes a JSONValue from parsed JSON: every number becomes a double.
JSONValue makeJSONValue(const tessel::json::Json& parsed);

// JSONValue.decode: reads the record T from a payload with T's strict rules.
template <class T>
T decodeValue(const JSONValue& value) {
  return T::fromJson(value);
}

template <class T>
concept JsonWritable = requires(const T& t) {
  { t.toJson() } -> std::convertible_to<tessel::json::Json>;
};

namespace detail {
inline tessel::json::Json toTree(const tessel::json::Json& v) { return v; }
inline tessel::json::Json toTree(const std::string& v) { return v; }
inline tessel::json::Json toTree(const char* v) { return std::string(v); }
inline tessel::json::Json toTree(double v) { return v; }
inline tessel::json::Json toTree(bool v) { return v; }
inline tessel::json::Json toTree(std::int64_t v) { return static_cast<double>(v); }
template <JsonWritable T>
tessel::json::Json toTree(const T& v) { return v.toJson(); }
template <class T>
tessel::json::Json toTree(const std::optional<T>& v) { return v ? toTree(*v) : tessel::json::Json(nullptr); }
template <class T>
tessel::json::Json toTree(const std::vector<T>& v) {
  tessel::json::Json out = tessel::json::Json::array();
  for (const T& e : v) out.push_back(toTree(e));
  return out;
}
// Writes the tree as JSON text and reads it back; fails with 4866 for a value JSON
// cannot express (a non-finite number).
JSONValue roundTrip(const tessel::json::Json& tree);
}  // namespace detail

// ServiceRuntime.encodeValue: turns a result (a record, a list, a string, a number,
// an optional of these) into the JSONValue that becomes the line's payload.
template <class T>
JSONValue encodeValue(const T& value) {
  return detail::roundTrip(detail::toTree(value));
}

}  // namespace kestrel
