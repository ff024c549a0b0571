/*
 * Keeps running jobs, cancel marks and recently finished ids under one mutex. A job registers on
 * construction and takes its stop from a mark already there; when the last job under an id ends,
 * the mark goes and the id is remembered. Cancelling collects the stop sources under the lock and
 * fires them after it.
 */
#include "service/runtime/cancellation-registry.h"

#include <vector>

namespace kestrel {

CancellationRegistry::Job::Job(CancellationRegistry& registry, std::string jobId, Cookie cookie,
                               std::stop_token parent)
    : registry_(registry), id_(std::move(jobId)), cookie_(cookie), stop_(std::move(parent)) {
  bool stopped = false;
  {
    std::lock_guard lock(registry_.mutex_);
    registry_.running_.emplace(std::pair(id_, cookie_), stop_.source());
    if (auto mark = registry_.marks_.find(id_); mark != registry_.marks_.end()) {
      // With a late mark of cookie 7, a job read at 5 is stopped; one read at 9 is not, and the
      // mark is dropped.
      stopped = mark->second.stops(cookie_);
      // A late cancel that does not reach this job must not reach its pollers either.
      if (!stopped) registry_.marks_.erase(mark);
    }
  }
  if (stopped) stop_.requestStop();
}

CancellationRegistry::Job::~Job() {
  std::lock_guard lock(registry_.mutex_);
  auto [first, last] = registry_.running_.equal_range(std::pair(id_, cookie_));
  for (auto it = first; it != last; ++it) {
    // Jobs may share both id and cookie; stop sources compare equal only when they share one stop
    // state, which singles out this registration.
    if (it->second == stop_.source()) {
      registry_.running_.erase(it);
      break;
    }
  }
  // kNoCookie is the smallest cookie, so this lands on the id's first entry, whatever its cookie.
  auto others = registry_.running_.lower_bound(std::pair(id_, kNoCookie));
  if (others != registry_.running_.end() && others->first.first == id_) return;
  if (auto mark = registry_.marks_.find(id_); mark != registry_.marks_.end()) registry_.marks_.erase(mark);
  registry_.remember(id_);
}

void CancellationRegistry::remember(const std::string& jobId) {
  // A repeated id keeps its old place, so the set and the queue hold the same ids.
  if (!finished_.insert(jobId).second) return;
  finishedOrder_.push_back(jobId);
  if (finishedOrder_.size() > kFinishedRemembered) {
    finished_.erase(finishedOrder_.front());
    finishedOrder_.pop_front();
  }
}

void CancellationRegistry::cancel(const std::string& jobId, Cookie cookie) {
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lock(mutex_);
    for (auto it = running_.lower_bound(std::pair(jobId, kNoCookie)); it != running_.end() && it->first.first == jobId;
         ++it) {
      stops.push_back(it->second);
    }
    const bool late = stops.empty() && finished_.contains(jobId);
    auto [mark, added] = marks_.try_emplace(jobId, Mark{cookie, late});
    if (!added) {
      mark->second.cookie = std::max(mark->second.cookie, cookie);
      // One cancel that was not late keeps the mark unconditional, whatever late ones follow.
      mark->second.late = mark->second.late && late;
    }
  }
  for (auto& stop : stops) stop.request_stop();
}

bool CancellationRegistry::isCancelled(std::string_view jobId) const {
  std::lock_guard lock(mutex_);
  return marks_.contains(jobId);
}

}  // namespace kestrel
