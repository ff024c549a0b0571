// The updater: metadata fetch, download with verification and staging, lookup of a staged
// update, and the hand-over to the relaunch script.
//
// Everything runs synchronously on the request's own thread. Failures are thrown:
// UpdateServiceError for what the updater detects itself, ServiceError "UPDATE_CANCELLED"
// for a download cancelled after its transfer, NetworkError and std::system_error for the
// platform's failures. The request boundary maps them.
//
// The updates folder is shared by concurrent requests; a staging builds in a fresh folder
// and replaces the staged update only when it has passed every check, and one install at
// a time holds the folder's install lock until its relaunch script ends.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "service/runtime/envelopes.h"
#include "service/runtime/handler.h"
#include "service/update/update-records.h"

namespace kestrel::update {

UpdateMetadataResponse fetchMetadata(const std::string& source, const std::optional<std::string>& version,
                                     RequestContext& context);

// Downloads the release archive, verifies its size and SHA-256, unpacks it, stages and checks
// its application and records the staging. Progress: "downloading", "verifying" and
// "preparing", each running its own 0–1.
PreparedUpdateResult downloadAndPrepare(const DownloadUpdateEnvelope& envelope, RequestContext& context);

// The staged update when it passes every check again; otherwise removes the staging.
std::optional<PreparedUpdateResult> stagedUpdate();

struct InstallOptions {
  std::filesystem::path runningExecutable;  // default: /proc/self/exe
  int parentPid = -1;                       // default: getppid(), or getpid() below 2
};

// Checks the staging once more and starts the relaunch script detached.
void installAndRelaunch(const std::string& stagedAppPath, const std::optional<std::string>& targetAppPath,
                        const InstallOptions& options = {});

// The relaunch script's text.
const char* relaunchScript();

}  // namespace kestrel::update
