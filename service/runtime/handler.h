// The handler API: what an action's code gets from the runtime and gives back.
//
// A handler is a plain function (or callable)
//
//     Result handler(const Envelope& envelope, RequestContext& context);
//
// bound to an action name in service/runtime/action-table.cpp. The runtime decodes
// the request's payload into `Envelope` before the handler runs (NoPayload for an
// action without arguments: the payload is not read), and encodes the returned
// `Result` after it returns: a record with `toJson()`, a std::vector or std::optional
// of such values, std::string, double, bool, or NullResult for an answer of JSON null.
// Handlers never write protocol lines themselves: the runtime writes exactly one
// final line per request.
//
// Failures are thrown:
//  - ServiceError reaches the client unchanged;
//  - tessel::json::DecodeError becomes UNEXPECTED_ERROR with its numeric code;
//  - tessel::av::MediaError (platform/av/media-error.h), of any kind, becomes RENDER_FAILED;
//  - UpdateServiceError (update-service-error.h) becomes its "UPDATE_" code;
//  - anything else becomes UNEXPECTED_ERROR (see error-mapper.h).
//
// Requests run concurrently on a bounded set of worker threads; handlers may block. A
// handler that merely waits (a turn, another process's answer) does so inside a
// WaitingScope (waiting.h), so it does not hold up the requests behind it. Heavy work (a
// preview copy, a render with its conversions and delivery) is not run by the handler: it
// returns a Deferred holding a HeavyJob, its worker goes on to other requests, and the job
// waits in the heavy-work queue (heavy-work-queue.h) for its turn; what the job returns or
// throws is the request's answer, as a handler's would be. Long handlers begin
// a job with context.beginJob(jobId) and hand its token down: it stops once a `cancel` names
// the job or the service is shutting down (its input ended, or it was asked to terminate;
// context.stopToken() alone tells the latter). Their work checks it between steps
// (checkCancelled below) and waits on it rather than sleeping (platform/process/cancellation.h).
// Work that registers no job asks the registry by name (context.isCancelled(jobId)). Then they
// stop their children, remove what they made and return or throw promptly; the service waits
// about two seconds for that, and no answer is written any more.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "service/runtime/cancellation-registry.h"
#include "service/runtime/json-value.h"
#include "service/runtime/photo-reset-gate.h"
#include "service/runtime/service-error.h"

namespace kestrel {

// The envelope of an action without arguments; its payload is not read.
struct NoPayload {
  static NoPayload fromJson(const JSONValue&) { return {}; }
};

// The result of an action without a value: the result line carries "payload":null.
struct NullResult {
  tessel::json::Json toJson() const { return nullptr; }
};

class RequestContext {
 public:
  // Writes one progress line {stage, progress}; returns once it is written.
  using ProgressSink = std::function<void(std::string_view stage, double fraction)>;

  // Starts work that goes on after the request's answer (runInBackground below).
  using BackgroundStarter = std::function<void(std::function<void()> work)>;

  RequestContext(std::string requestId, std::string action, ProgressSink progress,
                 CancellationRegistry& cancellations, PhotoResetGate& photoResetGate, std::stop_token stop,
                 CancellationRegistry::Cookie cookie = CancellationRegistry::kNoCookie,
                 BackgroundStarter background = {})
      : requestId_(std::move(requestId)),
        action_(std::move(action)),
        progress_(std::move(progress)),
        cancellations_(&cancellations),
        photoResetGate_(&photoResetGate),
        stop_(std::move(stop)),
        cookie_(cookie),
        background_(std::move(background)) {}

  const std::string& requestId() const { return requestId_; }
  const std::string& action() const { return action_; }

  // Reports progress: one line with this request's id, the stage and the fraction
  // (0 to 1). Safe from any thread; returns when the line is written.
  void progress(std::string_view stage, double fraction) const {
    if (progress_) progress_(stage, fraction);
  }
  // The sink itself, for work that reports from other threads; it stays valid for
  // the life of the process (lines after the request's final line are still written).
  const ProgressSink& progressSink() const { return progress_; }

  // The service's registry; it lives as long as the process.
  CancellationRegistry& cancellations() const { return *cancellations_; }
  PhotoResetGate& photoResetGate() const { return *photoResetGate_; }

  // Stopped when the service shuts down.
  std::stop_token stopToken() const { return stop_; }
  // This request's cookie: the position of its line in the input.
  CancellationRegistry::Cookie cookie() const { return cookie_; }

  // Registers this request's job under `jobId` until the returned Job goes; its token stops
  // on a cancel for the job and when the service shuts down.
  CancellationRegistry::Job beginJob(std::string jobId) const {
    return CancellationRegistry::Job(*cancellations_, std::move(jobId), cookie_, stop_);
  }

  // The same for a job that outlives the handler's return: a HeavyJob holds it until it ends.
  std::shared_ptr<const CancellationRegistry::Job> beginSharedJob(std::string jobId) const {
    return std::make_shared<const CancellationRegistry::Job>(*cancellations_, std::move(jobId), cookie_, stop_);
  }

  // Runs `work` on a thread of its own that may outlive the request's answer (a window that
  // stays open until the person closes it). The service counts it as a running request: its
  // shutdown stops stopToken() and waits for the work, within the same bound, so the work must
  // end promptly once that token has stopped. Throws when no thread can be made. Outside a
  // service (tests of a handler) nothing waits for it.
  void runInBackground(std::function<void()> work) const {
    if (background_) return background_(std::move(work));
    std::thread(std::move(work)).detach();
  }

  // True when `jobId` is marked cancelled or the service is shutting down.
  bool isCancelled(std::string_view jobId) const {
    return stop_.stop_requested() || cancellations_->isCancelled(jobId);
  }
  // Throws ServiceError::taskCancelled() when isCancelled(jobId).
  void checkCancelled(std::string_view jobId) const {
    if (isCancelled(jobId)) throw ServiceError::taskCancelled();
  }

 private:
  std::string requestId_;
  std::string action_;
  ProgressSink progress_;
  CancellationRegistry* cancellations_;
  PhotoResetGate* photoResetGate_;
  std::stop_token stop_;
  CancellationRegistry::Cookie cookie_;
  BackgroundStarter background_;
};

// Throws ServiceError::taskCancelled() once `stop` (a job's token) has stopped.
inline void checkCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw ServiceError::taskCancelled();
}

// Who waits for a heavy job: foreground work the person started and watches (renders,
// saves, exports) goes before background work the page asks for on its own (preview copies).
enum class HeavyWorkPriority { foreground, background };

// Heavy work handed to the runtime. `run` runs once, on a thread of the heavy-work queue,
// when a slot is free; it must not touch the handler's stack, so it owns (or shares) what
// it needs, the request's context included. A stop of `stop` while the job is still queued
// answers TASK_CANCELLED at once without running it. Jobs with the same non-empty `key`
// never run at the same time: a later one starts only once the earlier has ended.
template <class Result>
struct HeavyJob {
  HeavyJob(HeavyWorkPriority priority, std::stop_token stop, std::function<Result()> run, std::string key = {})
      : priority(priority), stop(std::move(stop)), run(std::move(run)), key(std::move(key)) {}

  HeavyWorkPriority priority;
  std::stop_token stop;
  std::function<Result()> run;
  std::string key;
};

// What a handler with heavy work returns: its answer when it is at hand (a preview that needs
// no copy), else the job that makes it.
template <class Result>
class Deferred {
 public:
  Deferred(Result ready) : answer_(std::in_place_index<0>, std::move(ready)) {}
  Deferred(HeavyJob<Result> job) : answer_(std::in_place_index<1>, std::move(job)) {}

  // The answer, or nullptr when a job is to make it.
  Result* ready() { return std::get_if<0>(&answer_); }
  HeavyJob<Result>& job() { return std::get<1>(answer_); }

 private:
  std::variant<Result, HeavyJob<Result>> answer_;
};

// What background heavy work (a preview copy) calls between its steps, once a frame: while
// foreground heavy work runs, it blocks until that has ended or `stop` stops, so the person's
// render has the processors. Anywhere else it returns at once.
void yieldToForegroundWork(const std::stop_token& stop);

template <class T>
inline constexpr bool isDeferred = false;
template <class Result>
inline constexpr bool isDeferred<Deferred<Result>> = true;

template <class Envelope, class Result>
using Handler = std::function<Result(const Envelope&, RequestContext&)>;

}  // namespace kestrel
