// PhotoLibraryWorker: a kestrel process started by the service with a Photos mode word.
//
// runIfRequested() looks for the mode words in a fixed order ("photo-import",
// "photo-status", "photo-authorize", "photo-save", "photo-settings"), each at its first
// occurrence, takes the first one followed by enough arguments, runs that one mode on the
// calling (main) thread, writes the response file and returns true; false when no mode
// qualifies (nothing is written). Reset-log lines and diagnostics events are written as the
// modes go; their failures are ignored.
#pragma once

#include <string>
#include <vector>

#include "service/photos/photo-user-interface.h"

namespace kestrel::photos {

struct AuthorizationOutcome {
  int status = 0;
  bool promptSuppressed = false;
};

struct PhotoLibraryWorker {
  static bool runIfRequested(const std::vector<std::string>& arguments);

  // The read-write status, asking the user when it is not determined yet.
  static int requestReadAuthorization(PhotoUserInterface& ui);
  // The add-only status, asking the user when it is not determined yet. A prompt counts as
  // suppressed only when none was shown and the status then reads denied.
  static AuthorizationOutcome requestAddOnlyAuthorization(PhotoUserInterface& ui);
};

}  // namespace kestrel::photos
