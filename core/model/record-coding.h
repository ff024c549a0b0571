// JSON coding shared by the core library's own records.
//
// Core records are read leniently (a missing or null key takes the record's default) on
// top of `tessel::json`; this adds the value kinds that toolkit does not know: raw-string
// enumerations, identifiers, points in time and binary data. Every failure is a
// `tessel::json::DecodeError`: a wrong JSON type is a type mismatch, an unknown
// enumeration string or malformed identifier/date/base64 text is corrupted data.
// Thread-safe: no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/raw-enum.h"
#include "core/model/uuid.h"
#include "platform/json/json.h"

namespace tessel::core {

using Json = tessel::json::Json;
// What records are written as: their keys in the order their form fixes.
using OrderedJson = tessel::json::OrderedJson;
using Timestamp = std::chrono::system_clock::time_point;
using Bytes = std::vector<std::uint8_t>;

namespace coding {

[[noreturn]] void corrupted(std::string_view what, std::string_view problem);

// The key's value, or null when it is absent or null; fails unless `object` is an object.
const Json* present(const Json& object, std::string_view key);

// Enumerations travel as their raw string.
template <RawRepresentable E>
E enumFrom(const Json& value, std::string_view what) {
  std::string raw = tessel::json::as<std::string>(value, what);
  if (auto e = fromRawValue<E>(raw)) return *e;
  corrupted(what, "unknown value \"" + raw + "\"");
}

template <RawRepresentable E>
E lenientEnum(const Json& object, std::string_view key, E fallback) {
  const Json* v = present(object, key);
  return v ? enumFrom<E>(*v, key) : fallback;
}

template <RawRepresentable E>
std::optional<E> optionalEnum(const Json& object, std::string_view key) {
  const Json* v = present(object, key);
  if (!v) return std::nullopt;
  return enumFrom<E>(*v, key);
}

// Identifiers travel as their 8-4-4-4-12 text.
Uuid uuidFrom(const Json& value, std::string_view what);
// Missing or null fails (the identity of a record is never defaulted).
Uuid requiredUuid(const Json& object, std::string_view key);

// Points in time travel as ISO 8601 text in UTC with up to nine fractional digits
// ("2026-03-01T12:00:00.25Z"); reading also takes a "+hh:mm"/"-hh:mm" offset.
std::string timestampText(Timestamp t);
std::optional<Timestamp> parseTimestamp(std::string_view text);
Timestamp timestampFrom(const Json& value, std::string_view what);

// Binary data travels as standard base64 with padding; reading is strict.
std::string base64Encode(const Bytes& data);
std::optional<Bytes> base64Decode(std::string_view text);
Bytes bytesFrom(const Json& value, std::string_view what);

// Lists: missing or null gives an empty list; every element must decode.
template <class F>
auto lenientArray(const Json& object, std::string_view key, F read)
    -> std::vector<decltype(read(std::declval<const Json&>()))> {
  std::vector<decltype(read(std::declval<const Json&>()))> out;
  const Json* v = present(object, key);
  if (!v) return out;
  if (!v->is_array()) {
    throw tessel::json::DecodeError(tessel::json::DecodeError::Kind::typeMismatch,
                                    "expected array for " + std::string(key));
  }
  out.reserve(v->size());
  for (const Json& element : *v) out.push_back(read(element));
  return out;
}

}  // namespace coding
}  // namespace tessel::core
