// PhotoAuthorization: the Photos permission vocabulary of the service and its workers.
//
// Status values (photo-library.h: 0 notDetermined ... 4 limited), the two mappings from a
// status to the error the user sees (reading for an import, add-only for saving), the
// configuration check (the helper's Info.plist must carry the photo-library usage keys: the
// prompts show those texts), the reset log "photo-reset.log" and the repair targets and
// command lines. Stateless; every function is safe from any thread and process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/photos/photo-wording.h"
#include "service/runtime/service-error.h"

namespace kestrel::photos {

// The usage texts the permission prompts show (the helper's Info.plist carries the same).
inline constexpr const char* kReadUsageText = wording::kReadUsageText;
inline constexpr const char* kAddUsageText = wording::kAddUsageText;

struct PhotoAuthorization {
  // The error for a read-write status, or none when an import may go on (3, 4).
  static std::optional<ServiceError> readError(int status);
  // The error for an add-only status, or none when saving may go on (3).
  static std::optional<ServiceError> error(int status);

  // Throws PHOTO_PERMISSION_CONFIGURATION_ERROR unless the Info.plist of the bundle holding
  // the running executable (<exe>/../Info.plist) declares both photo-library usage texts.
  static void validateSigningConfiguration();
  static ServiceError configurationError();

  // Appends "[<UTC time>] [<uid>] <text>\n" to photo-reset.log in the logs folder, in one
  // write. Control characters in `text` become blanks, so nothing put into a line (a tool's
  // output, a file name) can start a line of its own. Never fails.
  static void appendDiagnosticsLog(std::string_view text);
  static std::filesystem::path resetLogPath();

  // (privacy service, client id) in reset order.
  static const std::vector<std::pair<std::string, std::string>>& repairTargets();
  // The reset tool of the installed bundle: beside the running executable.
  static std::filesystem::path resetToolPath();
  // One command line per target, naming the tool by its absolute path (quoted for a POSIX
  // shell when it needs it), so the lines run as pasted into a terminal.
  static std::vector<std::string> repairCommandLines();
};

// `text` quoted for a POSIX shell when it holds anything but plain path characters.
std::string shellQuoted(const std::string& text);

}  // namespace kestrel::photos
