#include "service/runtime/cancellation-registry.h"

namespace kestrel {

void CancellationRegistry::registerCancellation(const std::string& jobId, CancelAction action) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.contains(jobId)) {
      cancelHandlers_[jobId] = std::move(action);
      return;
    }
  }
  if (action) action();
}

void CancellationRegistry::cancel(const std::string& jobId) {
  CancelAction action;
  {
    std::lock_guard lock(mutex_);
    cancelled_.insert(jobId);
    if (auto it = cancelHandlers_.find(jobId); it != cancelHandlers_.end()) action = it->second;
  }
  if (action) action();
}

bool CancellationRegistry::isCancelled(std::string_view jobId) const {
  std::lock_guard lock(mutex_);
  return cancelled_.contains(jobId);
}

void CancellationRegistry::check(std::string_view jobId, const ServiceError& error) const {
  if (isCancelled(jobId)) throw error;
}

void CancellationRegistry::finish(std::string_view jobId) {
  std::lock_guard lock(mutex_);
  if (auto it = cancelled_.find(jobId); it != cancelled_.end()) cancelled_.erase(it);
  cancelHandlers_.erase(std::string(jobId));
}

}  // namespace kestrel
