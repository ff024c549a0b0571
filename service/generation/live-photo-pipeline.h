// LivePhotoPipeline: turns one render project into a finished, checked Live Photo pair (a
// JPEG cover "cover.jpg" and a QuickTime movie "paired.mov" sharing one new content
// identifier) inside the render's own working folder, then delivers it.
//
// Roads: validateOnly (generate and check), exportToFolder (generate, then copy into a
// folder the user chose). Each reports its stages through the request's progress sink in a
// fixed order, checks the token of the job it runs under between steps (and inside the
// transcoder, renderer, cover and pair check), and ends with TASK_CANCELLED once it stopped. The working folder is <private temp>/Tessel/<project id>: the id must be a
// plain path component, the folder is checked to lie inside the private temporary folder
// before anything is made or removed there, and it is removed on every outcome. A render
// whose id is already running is refused with INVALID_PROJECT (working-folder.h).
// Stateless; the roads run on the caller's thread (the service's heavy-work queue's, for the
// actions).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "service/generation/template-layout.h"
#include "service/runtime/envelopes.h"
#include "service/runtime/handler.h"
#include "service/runtime/media-records.h"
#include "service/runtime/render-project.h"

namespace kestrel {
class CoverStills;
}

namespace kestrel::LivePhotoPipeline {

// `stop` is the token of the job the road runs under (context.beginJob(project id)).
PairValidationResult validateOnly(const RenderProject& project, const RequestContext& context, std::stop_token stop);
ExportedPairResult exportToFolder(const RenderProject& project, const std::string& directoryPath,
                                  const RequestContext& context, std::stop_token stop);

// The generation shared by every road: checks, renders and validates the pair, hands the
// photo and movie to `deliver`, and removes the working folder afterwards however it ends.
void generateThen(const RenderProject& project, const RequestContext& context, std::stop_token stop,
                  const std::function<void(const std::filesystem::path& photo, const std::filesystem::path& video)>& deliver);

// The project checks made before anything else; the first failure throws.
void validate(const RenderProject& project);
// How many clips a template takes; 0 for an id the service does not render.
int expectedClipCount(std::string_view templateId);

// The working folder of a project, after the id and containment checks.
std::filesystem::path workingDirectory(const std::string& projectId);

// Cover photo: composes every clip's cover frame in its slot and writes the JPEG with the
// content identifier in its maker note. The frames come from `stills` when the render gave
// them there, else from a decode of their own. A stop of `stop`, seen between steps and
// while a movie frame is decoded or awaited, ends the cover with TASK_CANCELLED.
void writeCover(const RenderProject& project, const std::filesystem::path& photoURL,
                const std::string& contentIdentifier, std::stop_token stop = {}, CoverStills* stills = nullptr);

// The part of a cover picture (iw × ih pixels) that fills a slot: the aspect-fill window,
// zoomed and placed by the crop, widened to whole pixels.
tessel::av::Rect coverCropWindow(int iw, int ih, const tessel::av::Rect& slot, const RenderProject::Crop& crop);

// The quick read-back check of a freshly written pair.
void validatePair(const std::filesystem::path& photoURL, const std::filesystem::path& pairedVideoURL,
                  std::stop_token stop = {});

// The export folder's checks, made before a render starts so a missing or read-only folder
// is not found only at the end: EXPORT_FOLDER_UNAVAILABLE when it is not a folder,
// EXPORT_FOLDER_FAILED when we may not write there.
void checkExportFolder(const std::string& directoryPath);

// Copies the pair into `directoryPath` as Tessel-<local yyyyMMdd-HHmmss>[-n].jpg/.mov,
// never replacing a file. A stop of `stop`, seen between chunks and once more at the end,
// removes the files this copy made and throws TASK_CANCELLED.
ExportedPairResult copyPair(const std::filesystem::path& photoURL, const std::filesystem::path& videoURL,
                            const std::string& directoryPath, std::chrono::system_clock::time_point now,
                            std::stop_token stop = {});

// The actions bound in the runtime's action table: after the project's (and the export
// folder's) checks, the road runs as foreground heavy work (handler.h).
Deferred<PairValidationResult> renderAndValidate(const RenderEnvelope& envelope, RequestContext& context);
Deferred<ExportedPairResult> renderAndExport(const FolderExportEnvelope& envelope, RequestContext& context);

}  // namespace kestrel::LivePhotoPipeline
