#include "service/runtime/service-runtime.h"

#include <thread>

#include "service/runtime/reply-guard.h"

namespace kestrel {

namespace {

// An idle worker ends after this long, so a burst's threads do not stay.
constexpr std::chrono::seconds kIdleWorkerLifetime{10};

}  // namespace

void ServiceRuntime::submit(ServiceRequest request) {
  Lane& lane = request.action == "cancel" ? cancels_ : requests_;
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  lane.queue.push_back(std::move(request));
  if (lane.waiting > lane.queue.size() - 1) {
    lane.work.notify_one();
    return;
  }
  if (lane.workers >= lane.maxWorkers) return;  // a worker takes it when one is free
  try {
    std::thread([this, &lane] { runWorker(lane); }).detach();
    ++lane.workers;
  } catch (...) {
    // No thread for it (resources exhausted). A worker that runs will take it; with
    // none, the request still gets its one line.
    if (lane.workers > 0) return;
    ServiceRequest orphan = std::move(lane.queue.back());
    lane.queue.pop_back();
    lock.unlock();
    answerUndecodable(orphan.requestId, std::current_exception());
  }
}

void ServiceRuntime::runWorker(Lane& lane) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (lane.queue.empty() && !stopping_) {
      ++lane.waiting;
      const bool woken = lane.work.wait_for(lock, kIdleWorkerLifetime,
                                            [&] { return stopping_ || !lane.queue.empty(); });
      --lane.waiting;
      if (!woken) break;
    }
    if (stopping_) break;
    ServiceRequest request = std::move(lane.queue.front());
    lane.queue.pop_front();
    ++busy_;
    std::stop_token stop = stop_.get_token();
    lock.unlock();
    handle(request, stop);
    lock.lock();
    --busy_;
    idle_.notify_all();
  }
  --lane.workers;
}

std::size_t ServiceRuntime::workerCount() {
  std::lock_guard lock(mutex_);
  return requests_.workers + cancels_.workers;
}

void ServiceRuntime::handle(const ServiceRequest& request, std::stop_token stop) {
  ReplyGuard reply(writer, request.requestId, request.action);
  try {
    const ActionTable::Erased* action = actions_.find(request.action);
    if (!action) throw ServiceError::unknownCommand();
    std::string requestId = request.requestId;
    RequestContext context(
        request.requestId, request.action,
        [this, requestId](std::string_view stage, double fraction) {
          writer.send(ServiceResponse::makeProgress(requestId, std::string(stage), fraction));
        },
        cancellations, photoResetGate, stop);
    reply.result((*action)(request.payload, context));
  } catch (...) {
    try {
      reply.error(std::current_exception());
    } catch (...) {
      // Mapping failed (memory exhausted): the guard's destructor still answers.
    }
  }
}

void ServiceRuntime::answerUndecodable(const std::string& requestId, const std::exception_ptr& failure) {
  ReplyGuard reply(writer, requestId, "");
  reply.error(failure);
}

bool ServiceRuntime::shutdown(std::chrono::milliseconds grace) {
  writer.close();  // never waits: wakes every request blocked on a write
  std::unique_lock lock(mutex_);
  stopping_ = true;
  requests_.queue.clear();
  cancels_.queue.clear();
  requests_.work.notify_all();
  cancels_.work.notify_all();
  stop_.request_stop();
  return idle_.wait_for(lock, grace, [this] { return busy_ == 0; });
}

}  // namespace kestrel
