// The request and response records of the JSON-lines protocol between the page and
// the media service, and the list of the service's actions.
//
// A request line is {requestId, action, payload}: all three keys required,
// requestId and action strings, payload any JSON value (null included); other keys
// are ignored. An answer line is {requestId, type, stage?, progress?, payload?,
// error?} with absent fields left out: progress lines carry stage and progress,
// result lines always carry payload (JSON null for an action without a value),
// error lines carry error. Lines are one JSON object each; see line-reader.h and
// response-writer.h for the framing.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "service/runtime/json-value.h"
#include "service/runtime/service-error.h"

namespace kestrel {

// The 22 actions in dispatch order. Names are compared exactly and case-sensitively.
inline constexpr std::array<std::string_view, 22> kActionNames = {
    "ping",
    "inspect",
    "importLivePhotosFromLibrary",
    "pairLivePhotos",
    "preparePreview",
    "scanFolder",
    "renderAndSave",
    "renderAndValidate",
    "renderAndExport",
    "cancel",
    "fetchUpdateMetadata",
    "openPhotos",
    "openPhotoPrivacySettings",
    "resetPhotoAuthorization",
    "copyRepairCommands",
    "fileCreationTime",
    "systemDiagnostics",
    "copyDiagnosticText",
    "revealInFinder",
    "downloadAndPrepareUpdate",
    "getStagedUpdate",
    "installAndRelaunch",
};

struct ServiceRequest {
  std::string requestId;
  std::string action;
  JSONValue payload;  // numbers held as doubles (makeJSONValue)

  // Strict reader; throws tessel::json::DecodeError.
  static ServiceRequest fromJson(const tessel::json::Json& value);
  // Parses one request line's text (JSON, nesting bounded) and reads the request.
  static ServiceRequest decodeLine(std::string_view line);
  // For a line that does not decode as a request: its requestId when the line is a
  // JSON object whose "requestId" is a string, so the failure can still be answered.
  static std::optional<std::string> readableRequestId(std::string_view line);
};

struct ServiceResponse {
  std::string requestId;
  std::string type;  // "progress", "result" or "error"
  std::optional<std::string> stage;
  std::optional<double> progress;
  std::optional<JSONValue> payload;  // present (possibly null) on result lines
  std::optional<ServiceError> error;

  static ServiceResponse makeProgress(std::string requestId, std::string stage, double fraction);
  static ServiceResponse makeResult(std::string requestId, JSONValue payload);
  static ServiceResponse makeError(std::string requestId, ServiceError error);

  tessel::json::Json toJson() const;
  // Reads an answer line (used by clients and tests; the service never reads one).
  static ServiceResponse fromJson(const tessel::json::Json& value);
};

}  // namespace kestrel
