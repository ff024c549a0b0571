// ServiceRuntime: the serving service's one shared object, made at start and kept
// for the life of the process: the response writer, the cancellation registry, the
// Photos reset gate and the action table.
//
// submit() queues each request for a bounded set of worker threads, so requests run
// concurrently and finish in any order while a flood of requests (or a client that
// stops reading) costs queue entries, not threads. `cancel` requests have workers of
// their own, so a cancel is never stuck behind the jobs it is meant to stop. handle()
// is what a worker does: dispatch, decode, run, encode, and exactly one final line
// through a ReplyGuard. shutdown() is the end of input: no further lines are written,
// queued requests are dropped, every running request's stop token is stopped so it
// can clean up, and the caller waits a bounded time for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>

#include "service/runtime/action-table.h"
#include "service/runtime/cancellation-registry.h"
#include "service/runtime/photo-reset-gate.h"
#include "service/runtime/protocol.h"
#include "service/runtime/response-writer.h"

namespace kestrel {

class ServiceRuntime {
 public:
  ServiceRuntime(const ActionTable& actions, int outputFd) : writer(outputFd), actions_(actions) {}
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  ResponseWriter writer;
  CancellationRegistry cancellations;
  PhotoResetGate photoResetGate;

  // Most requests running at once, and most `cancel` requests running at once.
  static constexpr std::size_t kMaxWorkers = 32;
  static constexpr std::size_t kMaxCancelWorkers = 2;

  // Queues the request for a worker and returns at once.
  void submit(ServiceRequest request);

  // Runs one request to its final line. Never throws.
  void handle(const ServiceRequest& request, std::stop_token stop);

  // Answers a line that did not decode as a request but whose requestId could be
  // read: one error line through the funnel (UNEXPECTED_ERROR with the decode code).
  void answerUndecodable(const std::string& requestId, const std::exception_ptr& failure);

  // Closes the writer, drops queued requests, stops every running request and waits
  // up to `grace` for them to end. Never waits on a blocked write. Returns true when
  // all ended in time.
  bool shutdown(std::chrono::milliseconds grace);

  // Worker threads alive now (for tests of the bound).
  std::size_t workerCount();

 private:
  struct Lane {
    explicit Lane(std::size_t max) : maxWorkers(max) {}
    std::size_t maxWorkers;
    std::deque<ServiceRequest> queue;
    std::size_t workers = 0;
    std::size_t waiting = 0;  // workers idle on `work`
    std::condition_variable work;
  };

  void runWorker(Lane& lane);

  const ActionTable& actions_;
  std::mutex mutex_;
  std::condition_variable idle_;
  Lane requests_{kMaxWorkers};
  Lane cancels_{kMaxCancelWorkers};
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::stop_source stop_;
};

}  // namespace kestrel
