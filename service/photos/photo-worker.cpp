/*
 * Runs one Photos operation inside a helper process and leaves its outcome as a response file.
 * runIfRequested picks the mode from the arguments; the mode's function does the work, turns
 * failures into the response's error field and publishes last, since the service takes the file's
 * appearance as the answer. Import and authorize check the signing configuration before they may
 * prompt, while save asks nothing. Permission statuses live in PhotoLibrary and can change under a
 * running worker, so they are read again after a prompt. Only the save uses the shared stop
 * source, which its signal handler sets.
 */
#include "service/photos/photo-worker.h"

#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <stop_token>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include "service/photos/photo-authorization.h"
#include "service/photos/photo-diagnostics-log.h"
#include "service/photos/photo-library-importer.h"
#include "service/photos/photo-library.h"
#include "service/photos/photo-worker-response.h"
#include "service/photos/photo-wording.h"
#include "service/runtime/error-mapper.h"

namespace fs = std::filesystem;

namespace kestrel::photos {
namespace {

using Event = PhotoDiagnosticEvent;

void log(const std::string& text) { PhotoAuthorization::appendDiagnosticsLog(text); }

// The files are probed when the event is made, so a started and a failed event for the same pair
// can describe them differently. Authorization events pass no files.
void appendEvent(Event::Operation operation, Event::Outcome outcome, const fs::path* photo = nullptr,
                 const fs::path* video = nullptr, std::vector<Event::ErrorCode> errors = {}) {
  Event e = makePhotoEvent(operation, outcome);
  if (photo) e.photo = Event::Resource::probe(*photo);
  if (video) e.video = Event::Resource::probe(*video);
  e.errors = std::move(errors);
  PhotoDiagnosticsLog::shared().appendQuietly(e);
}

// A stop request (the service gave up on this worker), seen by the save between the chunks of
// its copies and before it commits. No SA_RESTART: a read stalled on a slow source ends.
// Stopping from the signal handler is sound while nothing registers a callback on this
// token (the save only looks at it): request_stop is then one atomic exchange, no lock.
std::stop_source stopRequested;
void onStop(int) { stopRequested.request_stop(); }

ServiceError pickerUnavailable() {
  return {"PHOTO_WORKER_FAILED", "无法启动照片导入服务", "请重新启动 Tessel 后重试，或使用文件配对导入"};
}
ServiceError readLimited() {
  return {"PHOTO_READ_LIMITED", "无法读取所选 Live Photo", wording::kReadLimitedRecovery};
}

// The steps depend on each other: configuration, permission, listing, picker, export. A failure in
// one throws past the rest to the single catch at the end, which publishes the error. Choosing
// nothing is no failure; the empty list goes through the export like any other.
void runImport(const fs::path& response, const fs::path& folder) {
  auto report = [&](std::exception_ptr error) {
    PhotoWorkerResponse r;
    try {
      // Rethrown to recover its type: a ServiceError already has its code and wording and is kept
      // as it is, while anything else goes through ErrorMapper.
      std::rethrow_exception(error);
    } catch (const ServiceError& e) {
      log("photo-import: failed code=" + e.code);
      r.error = e;
    } catch (...) {
      r.error = ErrorMapper::map(error);
    }
    publishWorkerResponse(response, r);
  };
  log("photo-import: worker started");
  try {
    PhotoAuthorization::validateSigningConfiguration();
    PhotoUserInterface& ui = photoUserInterface();
    log("photo-import: requesting read authorization");
    const int status = PhotoLibraryWorker::requestReadAuthorization(ui);
    log("photo-import: authorization status=" + std::to_string(status));
    // A limited grant passes this check; it only narrows the assets and changes the picker's
    // wording below.
    if (auto error = PhotoAuthorization::readError(status)) throw *error;

    const bool limited = status == kLimited;
    const std::vector<LibraryAsset> assets = PhotoLibrary::livePhotos();
    log("photo-import: accessible live count=" + std::to_string(assets.size()));
    // Without a window, an undecided status has already ended the import at the check above. This
    // line is reached when access was settled earlier and only the picker cannot be shown.
    if (!ui.available()) throw pickerUnavailable();
    PickerRequest request;
    request.limited = limited;
    request.title = pickerTitle(limited);
    request.label = pickerLabel(limited, assets.size());
    std::set<std::string> offered;
    for (const LibraryAsset& a : assets) {
      // An asset without resources is offered with an empty path, because front() on an empty
      // vector is undefined.
      request.items.push_back({a.localIdentifier, a.resources.empty() ? "" : a.resources.front().path, a.creationDate});
      offered.insert(a.localIdentifier);
    }
    std::vector<std::string> chosen = ui.pick(request, [](bool visible) {
      log(std::string("photo-import: picker visible=") + (visible ? "true" : "false") +
          " active=" + (visible ? "true" : "false"));
    });
    // Extra choices are dropped without an error: with a limit of 10, twelve chosen identifiers
    // become the first ten, and only those are checked and exported.
    if (chosen.size() > kPickerSelectionLimit) chosen.resize(kPickerSelectionLimit);
    for (const std::string& id : chosen) {
      // One identifier that was not offered refuses the whole selection, before the export has
      // started.
      if (!offered.count(id)) throw readLimited();
    }
    log("photo-import: selected count=" + std::to_string(chosen.size()));
    std::vector<ImportedLivePhoto> imported = PhotoLibraryImporter::exportAssets(chosen, folder);
    log("photo-import: completed count=" + std::to_string(imported.size()));
    PhotoWorkerResponse r;
    r.imported = std::move(imported);
    publishWorkerResponse(response, r);
  } catch (...) {
    report(std::current_exception());
  }
}

// Reads the add-only status without prompting. The raw code is sent beside the flag because
// authorized is false for a denied status and an undecided one alike.
void runStatus(const fs::path& response) {
  PhotoWorkerResponse r;
  try {
    const int status = PhotoLibrary::authorizationStatus(kServiceAdd);
    r.authorized = status == kAuthorized;
    r.statusCode = status;
  } catch (...) {
    r.error = ErrorMapper::map(std::current_exception());
  }
  publishWorkerResponse(response, r);
}

void runAuthorize(const fs::path& response) {
  PhotoWorkerResponse r;
  try {
    // Whatever ServiceError the check throws, the answer carries configurationError(), and the
    // early return keeps the prompt from being shown.
    try {
      PhotoAuthorization::validateSigningConfiguration();
    } catch (const ServiceError&) {
      appendEvent(Event::Operation::authorization, Event::Outcome::configurationError);
      r.authorized = false;
      r.error = PhotoAuthorization::configurationError();
      publishWorkerResponse(response, r);
      return;
    }
    const AuthorizationOutcome outcome = PhotoLibraryWorker::requestAddOnlyAuthorization(photoUserInterface());
    r.authorized = outcome.status == kAuthorized;
    // Tested first because a suppressed prompt also has a denied status, which would otherwise get
    // the ordinary denial error.
    if (outcome.promptSuppressed) {
      r.error = ServiceError("PHOTO_PERMISSION_PROMPT_SUPPRESSED", "系统没有弹出授权框", wording::kPromptSuppressedRecovery);
    } else if (auto error = PhotoAuthorization::error(outcome.status)) {
      r.error = *error;
    }
  } catch (...) {
    // The exception may come after authorized was set, so it is put back to false.
    r.authorized = false;
    r.error = ErrorMapper::map(std::current_exception());
  }
  publishWorkerResponse(response, r);
}

ServiceError saveFailed() { return {"PHOTO_SAVE_FAILED", "无法保存到“照片”", "请检查照片图库状态和磁盘空间后重试"}; }

// Keeps the detailed cause in the diagnostics event and gives the caller one general error. For
// example, when the save folder's name is taken by a plain file, the event records POSIX code 20
// and the answer says PHOTO_SAVE_FAILED. A save ended by a stop request is answered the same way.
std::string savePairDirect(const fs::path& photo, const fs::path& video) {
  try {
    return PhotoLibrary::saveLivePhoto(photo, video, std::chrono::system_clock::now(),
                                       stopRequested.get_token());
  } catch (...) {
    appendEvent(Event::Operation::save, Event::Outcome::failed, &photo, &video,
                Event::errorCodes(std::current_exception()));
    throw saveFailed();
  }
}

void runSave(const fs::path& response, const fs::path& photo, const fs::path& video) {
  // Value-initialised so that sa_flags is zero, which leaves SA_RESTART off. The handler must be
  // in place before the death signal is requested below, or that SIGTERM could end the process
  // with its copies still on disk.
  struct sigaction action {};
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  // A service that goes away (killed, or out of time at its shutdown) stops the save the
  // way the client does, so it still removes its copies instead of dying with them. The
  // service's death could only have come before this line as the launch's SIGKILL.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  PhotoWorkerResponse r;
  // Stays true even when the save fails, and no status is read here; the outcome is told by
  // identifier or error.
  r.authorized = true;
  appendEvent(Event::Operation::save, Event::Outcome::started, &photo, &video);
  try {
    r.identifier = savePairDirect(photo, video);
    appendEvent(Event::Operation::save, Event::Outcome::succeeded, &photo, &video);
    log("photo-save: ok");
  } catch (const ServiceError& e) {
    log("photo-save: failed code=" + e.code);
    r.error = e;
  } catch (...) {
    log("photo-save: failed code=UNMAPPED");
    r.error = ErrorMapper::map(std::current_exception());
  }
  publishWorkerResponse(response, r);
}

// The stand-in for the system's privacy settings: both accesses with allow and deny. Only
// what the person changed is written; an access left alone keeps its status, so an undecided
// one still asks at its next use.
void runSettings(const fs::path& response) {
  PhotoUserInterface& ui = photoUserInterface();
  PhotoWorkerResponse r;
  if (ui.available()) {
    const SettingsChoice choice = ui.showSettings(PhotoLibrary::authorizationStatus(kServiceAdd),
                                                  PhotoLibrary::authorizationStatus(kServiceRead));
    try {
      if (choice.addStatus) PhotoLibrary::setAuthorizationStatus(kServiceAdd, kHelperAppId, *choice.addStatus);
      if (choice.readStatus) PhotoLibrary::setAuthorizationStatus(kServiceRead, kHelperAppId, *choice.readStatus);
    } catch (...) {
      r.error = ErrorMapper::map(std::current_exception());
    }
    // Read again after the writes, so it reports what the library holds. If the add status was
    // stored and the read status then failed, the answer carries both the new add status and the
    // error.
    r.statusCode = PhotoLibrary::authorizationStatus(kServiceAdd);
  } else {
    r.error = ServiceError("SETTINGS_UNAVAILABLE", "无法打开照片权限设置", wording::kSettingsRecovery);
  }
  publishWorkerResponse(response, r);
}

}  // namespace

int PhotoLibraryWorker::requestReadAuthorization(PhotoUserInterface& ui) {
  const int status = PhotoLibrary::authorizationStatus(kServiceRead);
  if (status != kNotDetermined || !ui.available()) return status;
  const std::optional<bool> answer = ui.askConsent(ConsentKind::read, kReadUsageText);
  // The prompt gave no answer, so nothing is recorded. The status is read again because another
  // process may have settled it while the prompt was open.
  if (!answer) return PhotoLibrary::authorizationStatus(kServiceRead);
  // Returns the status that stands, which may differ from this answer: an allow given here after
  // another process recorded a denial still returns denied.
  return PhotoLibrary::decideIfUndetermined(kServiceRead, kHelperAppId, *answer ? kAuthorized : kDenied);
}

AuthorizationOutcome PhotoLibraryWorker::requestAddOnlyAuthorization(PhotoUserInterface& ui) {
  const int before = PhotoLibrary::authorizationStatus(kServiceAdd);
  log("photo-authorize: enter, status=" + std::to_string(before));
  AuthorizationOutcome outcome{before, false};
  if (before != kNotDetermined) {
    log("photo-authorize: skipped prompt, status=" + std::to_string(before));
  } else {
    const auto start = std::chrono::steady_clock::now();
    bool shown = false;
    std::optional<bool> answer;
    if (ui.available()) {
      shown = true;
      answer = ui.askConsent(ConsentKind::add, kAddUsageText);
    }
    // Another process may have decided meanwhile; the first decision stands.
    outcome.status = answer ? PhotoLibrary::decideIfUndetermined(kServiceAdd, kHelperAppId, *answer ? kAuthorized : kDenied)
                            : PhotoLibrary::authorizationStatus(kServiceAdd);
    // With no window and a status that stays undecided this is false; it becomes true when a
    // denial was recorded elsewhere between the two status reads.
    outcome.promptSuppressed = !shown && outcome.status == kDenied;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    log("photo-authorize: handler after " + std::to_string(elapsed) + "ms, status=" + std::to_string(outcome.status) +
        ", promptSuppressed=" + (outcome.promptSuppressed ? "true" : "false"));
  }
  // Written whether or not a prompt was needed. Any status other than kAuthorized counts as
  // failed, an undecided one included.
  appendEvent(Event::Operation::authorization,
              outcome.status == kAuthorized ? Event::Outcome::succeeded : Event::Outcome::failed);
  return outcome;
}

bool PhotoLibraryWorker::runIfRequested(const std::vector<std::string>& arguments) {
  const std::size_t n = arguments.size();
  auto position = [&](const char* word) -> std::optional<std::size_t> {
    auto it = std::find(arguments.begin(), arguments.end(), word);
    if (it == arguments.end()) return std::nullopt;
    return static_cast<std::size_t>(it - arguments.begin());
  };
  // The last index needed must exist: a mode word at 0 with two paths gives 2 < 3 and runs. With
  // one path, 2 < 2 fails and the search goes on to the next mode word.
  if (auto i = position("photo-import"); i && *i + 2 < n) {
    runImport(arguments[*i + 1], arguments[*i + 2]);
    // True means that a mode ran, not that it succeeded; failures travel in the response file.
    return true;
  }
  if (auto i = position("photo-status"); i && *i + 1 < n) {
    runStatus(arguments[*i + 1]);
    return true;
  }
  if (auto i = position("photo-authorize"); i && *i + 1 < n) {
    runAuthorize(arguments[*i + 1]);
    return true;
  }
  // Needs three values after the word, the response path first and then photo before video, in the
  // order runSave takes them.
  if (auto i = position("photo-save"); i && *i + 3 < n) {
    runSave(arguments[*i + 1], arguments[*i + 2], arguments[*i + 3]);
    return true;
  }
  if (auto i = position("photo-settings"); i && *i + 1 < n) {
    runSettings(arguments[*i + 1]);
    return true;
  }
  return false;
}

}  // namespace kestrel::photos
