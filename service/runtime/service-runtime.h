// ServiceRuntime: the serving service's one shared object, made at start and kept
// for the life of the process: the response writer, the cancellation registry, the
// Photos reset gate and the action table.
//
// submit() queues each request for a bounded set of worker threads, so requests run
// concurrently and finish in any order while a flood of requests (or a client that
// stops reading) costs queue entries, not threads. Three lanes, each with workers of its
// own: `cancel`, so a cancel is never stuck behind the jobs it is meant to stop; the light
// actions (ping, inspect, scanFolder, fileCreationTime, revealInFinder, systemDiagnostics,
// getStagedUpdate), so they are answered whatever else is queued; and the rest. Heavy work
// (preview copies, renders) leaves its worker: the handler hands it over as a job
// (handler.h), which waits in the heavy-work queue (heavy-work-queue.h) holding no thread,
// and answers the request when it has run; renders and saves start at once (one per slot at
// most), running preview copies pausing for them, and queued copies wait until they have
// ended. A request that merely waits (WaitingScope: a reset's turn, a Photos worker's
// answer) hands its worker's place to the queue behind it; such waits are bounded in number
// as well (kMaxWaiting). Heavy jobs start in the order their requests came in, whichever
// handler finished first; copies run at the lowest priority of ordinary work.
//
// So the threads that run requests are at most kMaxWorkers + kMaxLightWorkers +
// kMaxCancelWorkers + kMaxWaiting, plus HeavyWorkQueue::maxThreads(heavyWorkLimit()) for heavy
// jobs, each of which runs the threads of its own decoders, encoder and stages besides (a few
// dozen at most), plus one for each piece of work a request left running after its answer (an
// open permission dialog, RequestContext::runInBackground), which the shutdown waits for like
// a request.
//
// handle() is what a worker does: dispatch, decode, run, encode, and exactly one final line
// through a ReplyGuard, which a heavy job takes along. shutdown() is the end of input: no
// further lines are written, queued requests and heavy jobs are dropped, every running
// request's and job's stop token is stopped so it can clean up, and the caller waits a
// bounded time for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

#include "service/runtime/action-table.h"
#include "service/runtime/cancellation-registry.h"
#include "service/runtime/heavy-work-queue.h"
#include "service/runtime/photo-reset-gate.h"
#include "service/runtime/protocol.h"
#include "service/runtime/reply-guard.h"
#include "service/runtime/response-writer.h"
#include "service/runtime/waiting.h"

namespace kestrel {

class ServiceRuntime {
 public:
  ServiceRuntime(const ActionTable& actions, int outputFd) : writer(outputFd), actions_(actions) {}
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  ResponseWriter writer;
  CancellationRegistry cancellations;
  PhotoResetGate photoResetGate;

  // Most requests running at once, most light requests and most `cancel` requests
  // running at once, and most requests merely waiting without a place (beyond it a
  // waiting request keeps its place).
  static constexpr std::size_t kMaxWorkers = 32;
  static constexpr std::size_t kMaxLightWorkers = 8;
  static constexpr std::size_t kMaxCancelWorkers = 2;
  static constexpr std::size_t kMaxWaiting = 64;

  // Whether `action` runs in the light lane.
  static bool isLight(std::string_view action);
  // Whether `action` may hand over background heavy work (a preview copy): such requests
  // hold their place in the heavy-work queue from their arrival until their handler has
  // returned, so their copies start in the order they were asked for.
  static bool queuesBackgroundWork(std::string_view action);

  // Queues the request for a worker and returns at once.
  void submit(ServiceRequest request);

  // Runs one request to its final line. Never throws. `cookie` tells the registry where
  // the request's line stands in the input.
  void handle(const ServiceRequest& request, std::stop_token stop,
              CancellationRegistry::Cookie cookie = CancellationRegistry::kNoCookie);

  // Answers a line that did not decode as a request but whose requestId could be
  // read: one error line through the funnel (UNEXPECTED_ERROR with the decode code).
  void answerUndecodable(const std::string& requestId, const std::exception_ptr& failure);

  // Runs `work` on a thread of its own, counted as running until it returns (what it throws
  // is dropped). Throws when no thread can be made.
  void runInBackground(std::function<void()> work);

  // Closes the writer, drops queued requests, stops every running request and background
  // work and waits up to `grace` for them to end. Never waits on a blocked write. Returns
  // true when all ended in time.
  bool shutdown(std::chrono::milliseconds grace);

  // Worker threads alive now, heavy work's included (for tests of the bound).
  std::size_t workerCount();

 private:
  struct Lane {
    explicit Lane(std::size_t max) : maxWorkers(max) {}
    std::size_t maxWorkers;
    std::deque<std::pair<ServiceRequest, CancellationRegistry::Cookie>> queue;
    std::size_t workers = 0;  // threads of the lane
    std::size_t waiting = 0;  // workers idle on `work`
    std::size_t parked = 0;   // workers in a WaitingScope, their place handed on
    std::condition_variable work;
    std::size_t places() const { return workers - parked; }
  };
  class WorkerHost;

  Lane& laneFor(std::string_view action);
  // With mutex_ held and a request queued: wakes an idle worker or starts one when the lane
  // has a free place. Throws when no thread can be made.
  void offerWork(Lane& lane);
  void runWorker(Lane& lane);

  // Hands the job, with the request's reply, to the heavy-work queue, in the place of the
  // request's line in the input.
  void defer(HeavyJob<JSONValue> job, std::shared_ptr<ReplyGuard> reply, CancellationRegistry::Cookie cookie);

  const ActionTable& actions_;
  HeavyWorkQueue heavyWork_{heavyWorkLimit()};
  std::mutex mutex_;
  std::condition_variable idle_;
  Lane requests_{kMaxWorkers};
  Lane light_{kMaxLightWorkers};
  Lane cancels_{kMaxCancelWorkers};
  std::size_t parked_ = 0;  // over all lanes
  std::size_t busy_ = 0;
  std::size_t background_ = 0;  // runInBackground work still running
  bool stopping_ = false;
  CancellationRegistry::Cookie received_ = 0;  // requests submitted so far
  std::stop_source stop_;
};

}  // namespace kestrel
