// The envelopes: the typed payloads of the actions that take arguments.
//
// The dispatch reads a request's payload into its action's envelope before the
// handler runs (strict: required keys present, non-null and of their type; optional
// keys absent or null; unknown keys ignored; integers whole). A payload that does
// not read fails the request before any work starts. Values are passed on as read;
// checking what they mean is the handler's job. Every envelope can also be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "service/runtime/render-project.h"

namespace kestrel {

// inspect, preparePreview, scanFolder, fileCreationTime, revealInFinder
struct PathEnvelope {
  std::string path;
  static PathEnvelope fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
};

// pairLivePhotos
struct LivePhotoPathsEnvelope {
  std::vector<std::string> paths;
  static LivePhotoPathsEnvelope fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
};

// renderAndSave, renderAndValidate
struct RenderEnvelope {
  RenderProject project;
  static RenderEnvelope fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
};

// renderAndExport
struct FolderExportEnvelope {
  RenderProject project;
  std::string directoryPath;
  static FolderExportEnvelope fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
};

// cancel: a render's project id, the requestId of an import, metadata fetch or
// download, or the jobId of a permission reset.
struct CancelEnvelope {
  std::string jobId;
  static CancelEnvelope fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
};

// resetPhotoAuthorization: the reset's cancellation key.
struct ResetEnvelope {
  std::string jobId;
  static ResetEnvelope fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
};

// copyDiagnosticText
struct DiagnosticTextEnvelope {
  std::string text;
  static DiagnosticTextEnvelope fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
};

// fetchUpdateMetadata
struct UpdateMetadataEnvelope {
  std::string source;  // "quillon" or "github"; checked by the updater
  std::optional<std::string> version;
  static UpdateMetadataEnvelope fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
};

// downloadAndPrepareUpdate
struct DownloadUpdateEnvelope {
  std::string dmgUrl;
  std::optional<std::string> expectedSha256;
  std::optional<std::int64_t> expectedSize;
  std::optional<std::string> expectedVersion;
  std::optional<std::string> expectedSource;
  std::optional<std::string> releaseNotes;
  std::optional<std::string> htmlUrl;
  std::optional<std::string> publishedAt;
  std::optional<bool> isCritical;
  static DownloadUpdateEnvelope fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
};

// installAndRelaunch
struct InstallUpdateEnvelope {
  std::string stagedAppPath;
  std::optional<std::string> targetAppPath;
  static InstallUpdateEnvelope fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
};

}  // namespace kestrel
