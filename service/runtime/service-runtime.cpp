#include "service/runtime/service-runtime.h"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>

#include "service/runtime/reply-guard.h"

namespace kestrel {

namespace {

// An idle worker ends after this long, so a burst's threads do not stay.
constexpr std::chrono::seconds kIdleWorkerLifetime{10};

}  // namespace

bool ServiceRuntime::queuesBackgroundWork(std::string_view action) { return action == "preparePreview"; }

bool ServiceRuntime::isLight(std::string_view action) {
  static constexpr std::array<std::string_view, 7> kLight = {
      "ping", "inspect", "scanFolder", "fileCreationTime", "revealInFinder", "systemDiagnostics", "getStagedUpdate"};
  return std::find(kLight.begin(), kLight.end(), action) != kLight.end();
}

ServiceRuntime::Lane& ServiceRuntime::laneFor(std::string_view action) {
  if (action == "cancel") return cancels_;
  return isLight(action) ? light_ : requests_;
}

// What a worker's WaitingScope talks to: hands the worker's place to its lane's queue.
class ServiceRuntime::WorkerHost final : public WaitingScope::Host {
 public:
  WorkerHost(ServiceRuntime& runtime, Lane& lane) : runtime_(runtime), lane_(lane) {}

  bool beginWait() override {
    std::lock_guard lock(runtime_.mutex_);
    if (runtime_.parked_ >= kMaxWaiting) return false;
    ++runtime_.parked_;
    ++lane_.parked;
    if (!lane_.queue.empty()) {
      try {
        runtime_.offerWork(lane_);
      } catch (...) {
        // No thread now: a worker takes the request when one is free.
      }
    }
    return true;
  }

  void endWait() override {
    // Goes on at once, over the bound if need be; the lane shrinks back as requests end.
    std::lock_guard lock(runtime_.mutex_);
    --runtime_.parked_;
    --lane_.parked;
  }

 private:
  ServiceRuntime& runtime_;
  Lane& lane_;
};

void ServiceRuntime::offerWork(Lane& lane) {
  if (lane.waiting >= lane.queue.size()) {
    lane.work.notify_one();
    return;
  }
  if (lane.places() >= lane.maxWorkers) return;  // a worker takes it when one is free
  std::thread([this, &lane] { runWorker(lane); }).detach();
  ++lane.workers;
}

void ServiceRuntime::submit(ServiceRequest request) {
  Lane& lane = laneFor(request.action);
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  const CancellationRegistry::Cookie cookie = ++received_;
  // Its copy keeps its place among the copies asked for, however long its look-up takes.
  if (queuesBackgroundWork(request.action)) heavyWork_.holdPlace(cookie);
  lane.queue.emplace_back(std::move(request), cookie);
  try {
    offerWork(lane);
  } catch (...) {
    // No thread for it (resources exhausted). A worker that runs will take it; with
    // none, the request still gets its one line.
    if (lane.workers > 0) return;
    ServiceRequest orphan = std::move(lane.queue.back().first);
    lane.queue.pop_back();
    lock.unlock();
    heavyWork_.releasePlace(cookie);
    answerUndecodable(orphan.requestId, std::current_exception());
  }
}

void ServiceRuntime::runWorker(Lane& lane) {
  WorkerHost host(*this, lane);
  WaitingScope::setHost(&host);
  std::unique_lock lock(mutex_);
  for (;;) {
    // Waits that ended can leave more places taken than the lane has: the first workers
    // to finish a request end, instead of taking another.
    if (lane.places() > lane.maxWorkers) break;
    if (lane.queue.empty() && !stopping_) {
      ++lane.waiting;
      const bool woken = lane.work.wait_for(lock, kIdleWorkerLifetime,
                                            [&] { return stopping_ || !lane.queue.empty(); });
      --lane.waiting;
      if (!woken) break;
    }
    if (stopping_) break;
    auto [request, cookie] = std::move(lane.queue.front());
    lane.queue.pop_front();
    ++busy_;
    std::stop_token stop = stop_.get_token();
    lock.unlock();
    handle(request, stop, cookie);
    lock.lock();
    --busy_;
    idle_.notify_all();
  }
  --lane.workers;
  WaitingScope::setHost(nullptr);
}

std::size_t ServiceRuntime::workerCount() {
  const std::size_t heavy = heavyWork_.threads();
  std::lock_guard lock(mutex_);
  return requests_.workers + light_.workers + cancels_.workers + heavy;
}

namespace {

// Answers `failure` through `reply`; never throws.
void answerFailure(ReplyGuard& reply, const std::exception_ptr& failure) {
  try {
    reply.error(failure);
  } catch (...) {
    // Mapping failed (memory exhausted): the guard's destructor still answers.
  }
}

}  // namespace

void ServiceRuntime::handle(const ServiceRequest& request, std::stop_token stop, CancellationRegistry::Cookie cookie) {
  auto reply = std::make_shared<ReplyGuard>(writer, request.requestId);
  try {
    const ActionTable::Erased* action = actions_.find(request.action);
    if (!action) throw ServiceError::unknownCommand();
    std::string requestId = request.requestId;
    RequestContext context(
        request.requestId, request.action,
        [this, requestId](std::string_view stage, double fraction) {
          writer.send(ServiceResponse::makeProgress(requestId, std::string(stage), fraction));
        },
        cancellations, photoResetGate, stop, cookie,
        [this](std::function<void()> work) { runInBackground(std::move(work)); });
    Deferred<JSONValue> answer = (*action)(request.payload, context);
    if (JSONValue* ready = answer.ready()) {
      reply->result(std::move(*ready));
    } else {
      defer(std::move(answer.job()), reply, cookie);
    }
  } catch (...) {
    answerFailure(*reply, std::current_exception());
  }
  // Answered without heavy work (or its job took the place): later copies need not wait for it.
  heavyWork_.releasePlace(cookie);
  // A cancel among the requests just handled may have stopped queued jobs: they answer now.
  heavyWork_.withdrawStopped();
}

void ServiceRuntime::defer(HeavyJob<JSONValue> job, std::shared_ptr<ReplyGuard> reply,
                           CancellationRegistry::Cookie cookie) {
  heavyWork_.submit({.priority = job.priority,
                     .key = std::move(job.key),
                     .stop = std::move(job.stop),
                     .run =
                         [reply, run = std::move(job.run)]() mutable {
                           std::optional<JSONValue> value;
                           std::exception_ptr failure;
                           try {
                             value = run();
                           } catch (...) {
                             failure = std::current_exception();
                           }
                           // What the job holds (a render's claim on its project id, its job's
                           // registration) goes before the answer, as when a handler returns: a
                           // request sent on the answer finds them free.
                           run = nullptr;
                           try {
                             if (value) reply->result(std::move(*value));
                           } catch (...) {
                             failure = std::current_exception();
                           }
                           if (failure) answerFailure(*reply, failure);
                         },
                     .withdrawn =
                         [reply] { answerFailure(*reply, std::make_exception_ptr(ServiceError::taskCancelled())); },
                     .order = cookie});
}

void ServiceRuntime::runInBackground(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  std::thread([this, work = std::move(work)] {
    try {
      work();
    } catch (...) {
    }
    std::lock_guard lock(mutex_);
    --background_;
    idle_.notify_all();
  }).detach();
  ++background_;
}

void ServiceRuntime::answerUndecodable(const std::string& requestId, const std::exception_ptr& failure) {
  ReplyGuard reply(writer, requestId);
  reply.error(failure);
}

bool ServiceRuntime::shutdown(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  writer.close();  // never waits: wakes every request blocked on a write
  heavyWork_.close();
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (Lane* lane : {&requests_, &light_, &cancels_}) {
    lane->queue.clear();
    lane->work.notify_all();
  }
  stop_.request_stop();
  if (!idle_.wait_until(lock, deadline, [this] { return busy_ == 0 && background_ == 0; })) return false;
  lock.unlock();
  return heavyWork_.waitIdle(deadline);
}

}  // namespace kestrel
