#include "core/model/render-cancellation.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/model/core-error.h"

namespace tessel::core {

namespace {

std::atomic<RenderCancellation::HandlerId> nextHandlerId{1};

// Runs `handlers` one after the other off the caller's thread. A handler that throws
// does not keep the others from running. Should no thread be available, they run here
// rather than not at all: no lock is held at this point, so that cannot deadlock.
void runDetached(std::vector<RenderCancellation::Handler> handlers) {
  auto work = [](std::vector<RenderCancellation::Handler> batch) {
    for (auto& handler : batch) {
      try {
        if (handler) handler();
      } catch (...) {
      }
    }
  };
  try {
    std::thread(work, std::move(handlers)).detach();
  } catch (const std::system_error&) {
    work(std::move(handlers));
  }
}

}  // namespace

RenderCancellation::HandlerId RenderCancellation::onCancel(Handler handler) {
  const HandlerId id = nextHandlerId.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard guard(lock_);
    if (!stopReason_) {
      handlers_.emplace(id, std::move(handler));
      return id;
    }
  }
  std::vector<Handler> one;
  one.push_back(std::move(handler));
  runDetached(std::move(one));
  return id;
}

void RenderCancellation::removeHandler(HandlerId id) {
  Handler dropped;
  {
    std::lock_guard guard(lock_);
    auto it = handlers_.find(id);
    if (it == handlers_.end()) return;
    dropped = std::move(it->second);
    handlers_.erase(it);
  }
  // `dropped` is destroyed here, outside the lock: its captures may call into the token.
}

void RenderCancellation::cancel(Reason reason) {
  std::vector<Handler> batch;
  {
    std::lock_guard guard(lock_);
    if (stopReason_) return;
    stopReason_ = reason;
    batch.reserve(handlers_.size());
    for (auto& [id, handler] : handlers_) batch.push_back(std::move(handler));
    handlers_.clear();
  }
  stop_.request_stop();
  runDetached(std::move(batch));
}

std::optional<RenderCancellation::Reason> RenderCancellation::reason() const {
  std::lock_guard guard(lock_);
  return stopReason_;
}

std::optional<std::string> RenderCancellation::failureMessage(Reason reason) {
  switch (reason) {
    case Reason::user:
      return std::nullopt;
    case Reason::timedOut:
      return std::string(coreText::renderTimedOut);
    case Reason::backgroundExpired:
      return std::string(coreText::renderBackgroundExpired);
  }
  return std::nullopt;
}

std::optional<std::string> RenderCancellation::failureMessage() const {
  auto stopped = reason();
  if (!stopped) return std::nullopt;
  return failureMessage(*stopped);
}

bool RenderCancellation::isCancelled(std::stop_token task) const {
  if (reason()) return true;
  return task.stop_requested();
}

void RenderCancellation::check(std::stop_token task) const {
  auto stopped = reason();
  if (stopped && *stopped != Reason::user) throw TesselCoreError::renderFailed(*failureMessage(*stopped));
  if (stopped || task.stop_requested()) throw CancellationError();
}

}  // namespace tessel::core
