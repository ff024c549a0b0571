/*
 * Puts a denied Photos permission back into a state where it can be used or asked for again, and
 * judges success by the status it observes. The helpers turn tool and worker failures into plain
 * values, a ToolResult or an empty optional, so resetDeniedAuthorization can carry on past them; a
 * stop seen during a worker wait or a pause is thrown as a cancelled task instead. The limits are
 * shared by the whole process behind a mutex. Each step is written to the diagnostics log.
 */
#include "service/photos/photo-reset.h"

#include <mutex>
#include <optional>

#include "platform/process/cancellation.h"
#include "platform/process/process.h"
#include "service/photos/photo-authorization.h"
#include "service/photos/photo-library.h"
#include "service/photos/photo-wording.h"
#include "service/photos/photo-worker-client.h"
#include "service/runtime/waiting.h"

namespace kestrel::photos {
namespace {

std::mutex limitsMutex;
ResetLimits currentLimits;

struct ToolResult {
  // Stays -1 for a run that gave no exit code of its own: not started, timed out, stopped, or
  // ended other than by exiting.
  int exitCode = -1;
  std::string standardError;
};

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  // The search from the end must succeed here, since a non-blank was found above. For " ab\n"
  // first is 1 and the last non-blank is 2, so the length is 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Runs the reset tool with /dev/null as standard input and output; its standard error is
// kept (a few KiB). A tool that does not end within the time-out is stopped and fails.
ToolResult runResetTool(const std::vector<std::string>& arguments, const RequestContext& context,
                        std::chrono::milliseconds timeout) {
  tessel::process::LaunchOptions options;
  options.executable = PhotoAuthorization::resetToolPath();
  options.arguments = arguments;
  options.standardError = tessel::process::Stream::Pipe;
  options.captureLimit = 4096;
  try {
    auto tool = tessel::process::ChildProcess::start(options);
    const auto status = tool.wait(context.stopToken(), timeout);
    if (status.timedOut) return {-1, "timed out"};
    // A stop is returned as a failed run, not thrown, so the caller still logs this target.
    if (status.cancelled) return {-1, "stopped"};
    return {status.exited ? status.code : -1, tool.standardError()};
  } catch (const tessel::process::LaunchError& e) {
    return {-1, e.what()};
  }
}

std::optional<std::int64_t> workerStatus(const RequestContext& context) {
  try {
    auto response = PhotoLibraryWorkerClient::launch("photo-status", {}, context.stopToken());
    return response.statusCode;
  } catch (const WorkerWaitCancelled&) {
    // Must be caught ahead of the catch-all, or a cancelled wait would pass for a failed poll and
    // the polling would go on.
    throw ServiceError::taskCancelled();
  } catch (...) {
    return std::nullopt;  // a worker that fails counts as a poll that did not verify
  }
}

void pause(const RequestContext& context, std::chrono::milliseconds length) {
  if (tessel::waitForStop(context.stopToken(), length)) throw ServiceError::taskCancelled();
}

}  // namespace

ResetLimits resetLimits() {
  std::lock_guard lock(limitsMutex);
  return currentLimits;
}

void setResetLimits(ResetLimits limits) {
  std::lock_guard lock(limitsMutex);
  currentLimits = limits;
}

void resetDeniedAuthorization(const RequestContext& context, const std::string& jobId) {
  // The reset's work is done by its tool and its workers; this request only waits for them
  // and between its polls.
  const WaitingScope waiting;
  // Copied once, so a change made during this reset does not affect it.
  const ResetLimits limits = resetLimits();
  context.checkCancelled(jobId);

  // The status before is only logged; it does not decide whether the tool runs.
  std::optional<std::int64_t> before = workerStatus(context);
  if (!before) before = PhotoLibrary::authorizationStatus(kServiceAdd);
  PhotoAuthorization::appendDiagnosticsLog("reset requested; fresh status before = " + std::to_string(*before));

  bool anyFailed = false;
  for (const auto& [service, client] : PhotoAuthorization::repairTargets()) {
    const ToolResult result = runResetTool({"reset", service, client}, context, limits.toolTimeout);
    PhotoAuthorization::appendDiagnosticsLog("tessel-photo-permissions reset " + service + " " + client + " → exit " +
                                             std::to_string(result.exitCode) + " stderr=" + trimmed(result.standardError));
    // One failing target does not keep the others from being reset. The failure only picks the
    // error thrown at the end: a status that verifies below still returns normally.
    if (result.exitCode != 0) anyFailed = true;
  }

  const auto start = std::chrono::steady_clock::now();
  for (int poll = 0;; ++poll) {
    context.checkCancelled(jobId);
    const std::optional<std::int64_t> status = workerStatus(context);
    if (status && (*status == kNotDetermined || *status == kAuthorized)) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      PhotoAuthorization::appendDiagnosticsLog("reset verified after ~" + std::to_string(seconds.count()) + "s (" +
                                               std::to_string(poll + 1) + " polls)");
      return;
    }
    // Tested after the poll, so there is at least one poll and no pause after the last. The
    // default 50 polls have 49 pauses of 3 s between them, 147 s, and the workers' own time comes
    // on top.
    if (poll + 1 >= limits.polls) break;
    pause(context, limits.pause);
  }
  if (anyFailed) {
    PhotoAuthorization::appendDiagnosticsLog("reset failed: the reset tool reported an error; not verified within ~3min");
    throw ServiceError("PHOTO_PERMISSION_RESET_FAILED", "未能自动恢复照片授权", wording::kResetFailedRecovery);
  }
  PhotoAuthorization::appendDiagnosticsLog("reset not verified within ~3min; treating as pending");
  throw ServiceError("PHOTO_PERMISSION_RESET_PENDING", "系统同步照片授权状态较慢",
                     "重置已提交并继续在后台生效。请点击“重新尝试”，通常下一次就会弹出授权框；若仍未出现，请再等待约 1 分钟后重试。也可以改为导出到文件夹。");
}

}  // namespace kestrel::photos
