/*
 * Rebuilds JSON trees so that their numbers are doubles, and passes result trees through text
 * first, so a result ends in the same form as parsed input.
 */
#include "service/runtime/json-value.h"

namespace kestrel {

namespace json = tessel::json;

JSONValue makeJSONValue(const json::Json& parsed) {
  // Depth is bounded by tessel::json::parse, so the recursion is too.
  switch (parsed.type()) {
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned:
    case json::Json::value_t::number_float:
      return parsed.get<double>();
    case json::Json::value_t::array: {
      JSONValue out = JSONValue::array();
      for (const auto& e : parsed) out.push_back(makeJSONValue(e));
      return out;
    }
    case json::Json::value_t::object: {
      JSONValue out = JSONValue::object();
      for (auto it = parsed.begin(); it != parsed.end(); ++it) out[it.key()] = makeJSONValue(it.value());
      return out;
    }
    // Strings, booleans and null hold no numbers, so a plain copy will do.
    default:
      return parsed;
  }
}

namespace detail {
JSONValue roundTrip(const json::Json& tree) {
  // The parsed text may hold integers again, hence the conversion afterwards.
  return makeJSONValue(json::parse(json::write(tree)));
}
}  // namespace detail

}  // namespace kestrel
