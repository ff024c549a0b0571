// CancellationRegistry: where a running job and the client's `cancel` request meet.
//
// A cancel marks a job id as cancelled and runs the cancel action the job stored
// under it; long jobs also poll the mark between their steps. Job ids are the
// client's strings (a render's project id, an import's or a download's request id,
// a permission reset's jobId); the registry does not know what they name.
// Cancellation is cooperative: nothing is interrupted by the registry itself.
//
// Thread-safe: every operation holds one mutex. Cancel actions are run after the
// mutex is released, so an action may call back into the registry; they must be
// short, must not block, and may run on any thread (the cancelling request's).
// A mark stays until the job id is finished, so a cancel that arrives before its job
// still takes effect; ids no job ever finishes stay marked for the life of the process.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/runtime/service-error.h"

namespace kestrel {

class CancellationRegistry {
 public:
  using CancelAction = std::function<void()>;

  // Stores `action` under `jobId`, replacing any stored before; when the id is
  // already marked, runs it at once instead and does not store it.
  void registerCancellation(const std::string& jobId, CancelAction action);

  // Marks `jobId` (whether or not a job uses it) and runs its stored action, which
  // stays stored: a second cancel runs it again.
  void cancel(const std::string& jobId);

  bool isCancelled(std::string_view jobId) const;

  // Throws `error` when `jobId` is marked.
  void check(std::string_view jobId, const ServiceError& error) const;
  // check() with ServiceError::taskCancelled(), as the generation roads use it.
  void check(std::string_view jobId) const { check(jobId, ServiceError::taskCancelled()); }

  // Removes the mark and the stored action of `jobId`, without running the action.
  void finish(std::string_view jobId);

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> cancelled_;
  std::unordered_map<std::string, CancelAction> cancelHandlers_;
};

}  // namespace kestrel
