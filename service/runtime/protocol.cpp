/*
 * Turns request lines into ServiceRequest and builds the answers as ServiceResponse. decodeLine()
 * parses the text and hands the value to fromJson(), which throws at the first fault;
 * readableRequestId() can then still find the id of the refused line. Answers come from the three
 * make functions, each filling only its own fields, and toJson() writes whichever fields are set.
 */
#include "service/runtime/protocol.h"

#include <utility>

namespace kestrel {

namespace json = tessel::json;

ServiceRequest ServiceRequest::fromJson(const json::Json& value) {
  json::expectObject(value, "request");
  ServiceRequest request;
  request.requestId = json::required<std::string>(value, "requestId");
  request.action = json::required<std::string>(value, "action");
  // Looked up by hand because json::required refuses null, which is a valid payload here; only a
  // missing key is an error.
  auto payload = value.find("payload");
  if (payload == value.end()) {
    throw json::DecodeError(json::DecodeError::Kind::keyNotFound, "missing key payload");
  }
  request.payload = makeJSONValue(*payload);
  return request;
}

ServiceRequest ServiceRequest::decodeLine(std::string_view line) {
  return fromJson(json::parse(line));
}

std::optional<std::string> ServiceRequest::readableRequestId(std::string_view line) {
  try {
    json::Json value = json::parse(line);
    if (!value.is_object()) return std::nullopt;
    auto id = value.find("requestId");
    if (id == value.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

ServiceResponse ServiceResponse::makeProgress(std::string requestId, std::string stage, double fraction) {
  ServiceResponse r;
  r.requestId = std::move(requestId);
  r.type = "progress";
  r.stage = std::move(stage);
  r.progress = fraction;
  return r;
}

ServiceResponse ServiceResponse::makeResult(std::string requestId, JSONValue payload) {
  ServiceResponse r;
  r.requestId = std::move(requestId);
  r.type = "result";
  r.payload = std::move(payload);
  return r;
}

ServiceResponse ServiceResponse::makeError(std::string requestId, ServiceError error) {
  ServiceResponse r;
  r.requestId = std::move(requestId);
  r.type = "error";
  r.error = std::move(error);
  return r;
}

json::Json ServiceResponse::toJson() const {
  json::Json out = json::Json::object();
  out["requestId"] = requestId;
  out["type"] = type;
  if (stage) out["stage"] = *stage;
  if (progress) out["progress"] = *progress;
  // Tests whether a payload was set, not whether it is null: makeResult("r", nullptr) still writes
  // "payload":null.
  if (payload) out["payload"] = *payload;
  if (error) out["error"] = error->toJson();
  return out;
}

ServiceResponse ServiceResponse::fromJson(const json::Json& value) {
  json::expectObject(value, "response");
  ServiceResponse r;
  r.requestId = json::required<std::string>(value, "requestId");
  r.type = json::required<std::string>(value, "type");
  r.stage = json::optional<std::string>(value, "stage");
  r.progress = json::optional<double>(value, "progress");
  // A null payload is kept as present, so a result without a value reads back as it was written; a
  // null error counts as absent.
  if (auto p = value.find("payload"); p != value.end()) r.payload = *p;
  if (auto e = value.find("error"); e != value.end() && !e->is_null()) r.error = ServiceError::fromJson(*e);
  return r;
}

}  // namespace kestrel
