// PhotoLibraryWorkerClient: the service's side of the Photos workers.
//
// The serving process never asks for permissions, shows the picker or touches the library
// itself: each Photos operation starts a new process of the running executable (the helper
// bundle's kestrel, found from /proc/self/exe) with a mode word, the path of its response
// file and the mode's paths, and polls for that file every 100 ms, at most 1200 times.
//
//   photo-import    <response> <import folder>    -> error | imported
//   photo-status    <response>                    -> statusCode (authorized)
//   photo-authorize <response>                    -> error | authorized
//   photo-save      <response> <photo> <video>    -> error | identifier
//   photo-settings  <response>                    -> (nothing; the permission dialog)
//
// The worker gets /dev/null as standard input and output (nothing it prints can reach the
// protocol) and its response folder is private: "photo-worker-<UUID>" inside the private
// temporary folder's "Tessel", made 0700, removed when the launch ends, and only after the
// worker has ended, so a late answer cannot land anywhere. It is held like a render's working
// folder (working-folder.h): a service that starts removes those of services that died (killed,
// or ended before the launch did) and never one a running service holds. A worker the client gives
// up on (cancel, shutdown, time-out) is stopped; a stopped save commits nothing (the worker
// checks for the stop request between the chunks of its copies, removing them, and just
// before committing), and a save that committed all the same is still reported as saved,
// so a retry cannot add the pair twice. A save worker gets up to 20 s to remove its copies
// before it is killed (other workers half a second), and one whose service dies is stopped
// the same way rather than killed.
// Stateless; each call runs on the calling request's thread, which merely waits for the
// worker's answer (a WaitingScope).
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "service/photos/photo-worker-response.h"
#include "service/runtime/media-records.h"

namespace kestrel::photos {

// The wait was cancelled (the import answers it with an empty list).
struct WorkerWaitCancelled : std::runtime_error {
  WorkerWaitCancelled() : std::runtime_error("Photos worker wait cancelled") {}
};

struct WorkerLimits {
  int polls = 1200;
  std::chrono::milliseconds interval{100};
};
// The limits every launch uses; only test builds change them.
WorkerLimits workerLimits();
void setWorkerLimits(WorkerLimits limits);

struct PhotoLibraryWorkerClient {
  // A stop of `stop` ends the wait at once with WorkerWaitCancelled.
  static std::vector<ImportedLivePhoto> importLivePhotos(std::stop_token stop);
  static void requestAuthorization(std::stop_token stop);
  static std::string savePair(const std::filesystem::path& photo, const std::filesystem::path& video,
                              std::stop_token stop);
  // `limits` replaces workerLimits() when given (the settings dialog waits for the user).
  static PhotoWorkerResponse launch(const std::string& mode, const std::vector<std::string>& resourcePaths,
                                    std::stop_token stop, const WorkerLimits* limits = nullptr);

  // The application bundle holding the running executable; PHOTO_WORKER_MISSING when the
  // executable does not sit in <bundle>.app/Contents/MacOS.
  static std::filesystem::path helperBundle();
};

}  // namespace kestrel::photos
