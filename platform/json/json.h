// The JSON toolkit every Tessel record reads and writes through.
//
// Two reading disciplines:
//  - lenient (the core library's own records): a missing or null key takes the
//    caller's default; a present key of the wrong type fails the whole record;
//  - strict (the service's protocol records): a required key must be present,
//    non-null and of its type; an optional key may be absent or null.
// Integers accept whole JSON numbers within the target's range only.
//
// Every failure is a DecodeError carrying the numeric code the service reports
// (4865 for a missing value, 4864 for a wrong type or malformed data, 4866 for
// a value that cannot be encoded). Thread-safe: no shared state.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessel::json {

// Objects with their keys sorted: what readers and the service's lines use (readers go by key).
using Json = nlohmann::json;
// Objects with their keys in insertion order: for records whose key order is part of their form.
using OrderedJson = nlohmann::ordered_json;

class DecodeError : public std::runtime_error {
 public:
  enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted, notEncodable };
  DecodeError(Kind kind, std::string message);
  Kind kind() const { return kind_; }
  // The numeric code reported for this failure ("错误编号").
  int code() const;

 private:
  Kind kind_;
};

// Deepest nesting `parse` accepts; deeper input is malformed data, never a stack overflow.
inline constexpr int kMaxDepth = 256;

// Parses one JSON text. Invalid JSON, invalid UTF-8 or nesting deeper than kMaxDepth
// throw DecodeError(dataCorrupted).
Json parse(std::string_view text);

// Writes compact JSON text: raw UTF-8, "/" not escaped, keys in the value's own order,
// integral numbers without ".0", other numbers in the shortest form that reads back to the
// same double (std::to_chars). Invalid UTF-8 in a string, a non-finite number or binary data
// throw DecodeError(notEncodable).
std::string write(const Json& value);
std::string write(const OrderedJson& value);

// Reads `value` as T, naming `what` (a key path) in the error. T is bool, std::string,
// double, an integral type, or Json (any value).
template <class T>
T as(const Json& value, std::string_view what);

// Fails with typeMismatch unless `value` is an object.
const Json& expectObject(const Json& value, std::string_view what);

// Strict: the key must be present and non-null.
template <class T>
T required(const Json& object, std::string_view key);

// Strict: absent or null gives nullopt.
template <class T>
std::optional<T> optional(const Json& object, std::string_view key);

// Lenient: absent or null gives `fallback`; a present value of the wrong type fails.
template <class T>
T lenient(const Json& object, std::string_view key, T fallback);

// Writing: sets `object[key]` when `value` holds one; an absent value leaves the key out.
template <class T>
void putOptional(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// Lists, strict: every element read with `read(element, path)`.
template <class F>
auto requiredArray(const Json& object, std::string_view key, F read)
    -> std::vector<decltype(read(std::declval<const Json&>(), std::string_view{}))>;

// ---- implementation details ----

namespace detail {
[[noreturn]] void typeMismatch(std::string_view what, std::string_view expected);
[[noreturn]] void keyNotFound(std::string_view key);
[[noreturn]] void valueNotFound(std::string_view key);
const Json* find(const Json& object, std::string_view key);

template <class T>
T integer(const Json& value, std::string_view what) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
    } else {
      auto v = value.get<std::int64_t>();
      if (std::in_range<T>(v)) return static_cast<T>(v);
    }
    throw DecodeError(DecodeError::Kind::dataCorrupted,
                      std::string("number out of range for ") + std::string(what));
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The range check is done in double: every integer type's bounds are exact or
    // rounded outward there, and the strict comparison on the upper side keeps 2^63 out.
    if (std::isfinite(d) && d == std::trunc(d) &&
        d >= static_cast<double>(std::numeric_limits<T>::min()) &&
        d < static_cast<double>(std::numeric_limits<T>::max()) + 1.0) {
      return static_cast<T>(d);
    }
    throw DecodeError(DecodeError::Kind::dataCorrupted,
                      std::string("expected a whole number in range for ") + std::string(what));
  }
  typeMismatch(what, "integer");
}
}  // namespace detail

template <class T>
T as(const Json& value, std::string_view what) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) detail::typeMismatch(what, "boolean");
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) detail::typeMismatch(what, "string");
    return value.get<std::string>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) detail::typeMismatch(what, "number");
    return value.get<T>();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::integer<T>(value, what);
  } else {
    static_assert(!sizeof(T), "unsupported type for tessel::json::as");
  }
}

template <class T>
T required(const Json& object, std::string_view key) {
  const Json* v = detail::find(expectObject(object, key), key);
  if (!v) detail::keyNotFound(key);
  if (v->is_null()) detail::valueNotFound(key);
  return as<T>(*v, key);
}

template <class T>
std::optional<T> optional(const Json& object, std::string_view key) {
  const Json* v = detail::find(expectObject(object, key), key);
  if (!v || v->is_null()) return std::nullopt;
  return as<T>(*v, key);
}

template <class T>
T lenient(const Json& object, std::string_view key, T fallback) {
  const Json* v = detail::find(expectObject(object, key), key);
  if (!v || v->is_null()) return fallback;
  return as<T>(*v, key);
}

template <class F>
auto requiredArray(const Json& object, std::string_view key, F read)
    -> std::vector<decltype(read(std::declval<const Json&>(), std::string_view{}))> {
  const Json* v = detail::find(expectObject(object, key), key);
  if (!v) detail::keyNotFound(key);
  if (v->is_null()) detail::valueNotFound(key);
  if (!v->is_array()) detail::typeMismatch(key, "array");
  std::vector<decltype(read(std::declval<const Json&>(), std::string_view{}))> out;
  out.reserve(v->size());
  for (const Json& element : *v) out.push_back(read(element, key));
  return out;
}

}  // namespace tessel::json
