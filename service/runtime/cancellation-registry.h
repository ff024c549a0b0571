// CancellationRegistry: where a running job and the client's `cancel` request meet.
//
// A job runs under a Job: the client's job id (a render's project id, an import's or a
// download's request id) plus the cookie of the request that started it, the position of
// its line in the input. The Job's token stops when a `cancel` names the id and when the
// service shuts down; a cancel also marks the id, which the permission resets (they register
// no job) ask by name. Cancellation is cooperative: nothing
// is interrupted by the registry itself.
//
// Which job a cancel stops:
// - the jobs running under the id, at once;
// - otherwise the next job under the id, as a mark: a cancel may come before its job has
//   registered (it still takes effect), and a permission reset never finishes its id, so
//   every later reset under a cancelled id ends at once;
// - but a cancel that comes after a job under the id has finished is late: it stops only a
//   job whose request was read before the cancel, never a new job that reuses the id.
// A mark goes when the last job running under its id finishes.
//
// Thread-safe: every operation holds one mutex; tokens are stopped after it is released,
// so a stop callback may call back into the registry.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process/cancellation.h"

namespace kestrel {

class CancellationRegistry {
 public:
  // A request's cookie: the position of its line in the input, counted from 1. Code that
  // has no request (tests) passes kNoCookie, which sorts before every cancel.
  using Cookie = std::uint64_t;
  static constexpr Cookie kNoCookie = 0;
  static constexpr Cookie kLastCookie = std::numeric_limits<Cookie>::max();

  // One job running under an id, registered for as long as the object lives; its end
  // finishes only its own registration, never a newer job's under the same id.
  class Job {
   public:
    // Stopped at once when a cancel for this job came first. `parent` (the service's
    // shutdown) stops the job as well.
    Job(CancellationRegistry& registry, std::string jobId, Cookie cookie = kNoCookie, std::stop_token parent = {});
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    const std::string& id() const { return id_; }
    std::stop_token token() const { return stop_.token(); }
    bool isCancelled() const { return stop_.stopRequested(); }

   private:
    CancellationRegistry& registry_;
    std::string id_;
    Cookie cookie_;
    tessel::ChildStopSource stop_;
  };

  // Stops the jobs running under `jobId` and marks the id (whether or not a job uses it),
  // as the request read at `cookie` asks.
  void cancel(const std::string& jobId, Cookie cookie = kLastCookie);

  // Whether `jobId` is marked.
  bool isCancelled(std::string_view jobId) const;


 private:
  struct Mark {
    Cookie cookie = kNoCookie;  // of the latest cancel
    bool late = false;          // every cancel so far came after a job under the id finished
    // Whether the mark stops a job whose request was read at `jobCookie`.
    bool stops(Cookie jobCookie) const { return !late || cookie > jobCookie; }
  };
  // Ids whose jobs finished lately, so a cancel that comes after the end is known as late.
  // The client cancels within moments of a job's end, so the recent ones are enough.
  static constexpr std::size_t kFinishedRemembered = 1024;

  void remember(const std::string& jobId);

  mutable std::mutex mutex_;
  std::map<std::string, Mark, std::less<>> marks_;
  std::multimap<std::pair<std::string, Cookie>, std::stop_source> running_;
  std::set<std::string, std::less<>> finished_;
  std::deque<std::string> finishedOrder_;
};

}  // namespace kestrel
