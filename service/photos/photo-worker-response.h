// PhotoWorkerResponse: a Photos worker's one answer, the JSON file "response.json" in the
// per-launch folder the service made for it.
//
// Every key is optional; an unset key is left out (null reads as unset); unknown keys are
// ignored; a present key of the wrong type makes the whole file fail to read
// (tessel::json::DecodeError). The worker publishes the file atomically, so the service sees
// it absent or complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/runtime/media-records.h"
#include "service/runtime/service-error.h"

namespace kestrel::photos {

struct PhotoWorkerResponse {
  std::optional<bool> authorized;
  std::optional<std::string> identifier;
  std::optional<std::int64_t> statusCode;
  std::optional<ServiceError> error;
  std::optional<std::vector<ImportedLivePhoto>> imported;

  static PhotoWorkerResponse fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
};

// Writes the response as <folder>/response.json: a new file beside it, then a rename, both
// relative to the folder opened without following links. The folder must exist, belong to
// this user and have mode 0700; it is never created here, so a worker that answers after the
// service gave up and removed the folder writes nothing. Returns false when nothing was written.
bool publishWorkerResponse(const std::filesystem::path& responsePath, const PhotoWorkerResponse& response) noexcept;

}  // namespace kestrel::photos
