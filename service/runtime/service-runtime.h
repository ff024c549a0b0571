// ServiceRuntime: the serving service's one shared object, made at start and kept
// for the life of the process: the response writer, the cancellation registry, the
// Photos reset gate and the action table.
//
// submit() runs each request on a thread of its own, so requests run concurrently and
// finish in any order; handle() is what that thread does: dispatch, decode, run,
// encode, and exactly one final line through a ReplyGuard. shutdown() is the end of
// input: no further lines are written, every running request's stop token is
// stopped so it can clean up, and the caller waits a bounded time for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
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

  // Starts the request on its own thread and returns at once.
  void submit(ServiceRequest request);

  // Runs one request to its final line. Never throws.
  void handle(const ServiceRequest& request, std::stop_token stop);

  // Answers a line that did not decode as a request but whose requestId could be
  // read: one error line through the funnel (UNEXPECTED_ERROR with the decode code).
  void answerUndecodable(const std::string& requestId, const std::exception_ptr& failure);

  // Closes the writer, stops every running request and waits up to `grace` for them
  // to end. Returns true when all ended in time.
  bool shutdown(std::chrono::milliseconds grace);

 private:
  const ActionTable& actions_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::list<std::stop_source> running_;
};

}  // namespace kestrel
