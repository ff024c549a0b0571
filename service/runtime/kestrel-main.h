// KestrelMain: the entry of the `kestrel` executable and its modes.
//
//   kestrel serve            the media service: relaunch into the helper bundle if
//                            needed, then serve requests from standard input until
//                            it ends (exit status 0)
//   kestrel photo-import ... a Photos worker ("photo-import", "photo-status",
//                            "photo-authorize", "photo-save" as the first argument)
//   anything else            "Kestrel must be started with 'serve'." on standard
//                            error, exit status 0
//
// In serve mode standard output carries protocol lines only: the writer gets its own
// descriptor and descriptor 1 is pointed at standard error, so nothing a library
// prints can corrupt the protocol. SIGPIPE is ignored (a vanished client must not
// kill the service mid-cleanup). SIGTERM and SIGINT end the service as the end of its
// input does: running requests are stopped and get about two seconds to clean up.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/runtime/action-table.h"

namespace kestrel {

struct KestrelMain {
  using PhotoWorker = std::function<bool(const std::vector<std::string>& arguments)>;

  // Returns the process's exit status (worker and usage modes); never returns in
  // serve mode.
  static int main(int argc, char** argv, const ActionTable& actions, const PhotoWorker& photoWorker);
};

// The executables that "serve" may replace itself with, in the order they are tried,
// for a service whose program path is `programPath` (absolute and normalised); empty
// when it already runs inside the helper bundle. `devHelperApp` is the value of
// TESSEL_DEV_PHOTOS_HELPER_APP, or nullptr when it is unset.
std::vector<std::filesystem::path> helperBundleCandidates(const std::filesystem::path& programPath,
                                                          const char* devHelperApp);

// The program path as the relaunch sees it: argv[0] made absolute against the
// working directory and normalised; when argv[0] has no slash (found on PATH),
// the running executable's own path.
std::filesystem::path programPathFromArgv0(const char* argv0);

// Replaces the process with the helper bundle's copy of kestrel (same arguments, same
// environment) unless it already runs from there. Returns when it serves in place:
// already inside, no executable copy ("Tessel helper bundle is missing."), or the
// copy could not be started ("Tessel helper bundle could not be started.").
void relaunchInsideHelperBundleIfNeeded(int argc, char** argv);

}  // namespace kestrel
