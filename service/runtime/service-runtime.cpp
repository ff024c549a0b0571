#include "service/runtime/service-runtime.h"

#include <thread>

#include "service/runtime/reply-guard.h"

namespace kestrel {

void ServiceRuntime::submit(ServiceRequest request) {
  std::list<std::stop_source>::iterator entry;
  {
    std::lock_guard lock(mutex_);
    entry = running_.emplace(running_.end());
  }
  auto finished = [this, entry] {
    std::lock_guard lock(mutex_);
    running_.erase(entry);
    idle_.notify_all();
  };
  std::stop_token stop = entry->get_token();
  std::string requestId = request.requestId;
  try {
    std::thread([this, request = std::move(request), stop, finished]() mutable {
      handle(request, stop);
      finished();
    }).detach();
  } catch (...) {
    // No thread for it (resources exhausted): the request still gets its one line.
    finished();
    answerUndecodable(requestId, std::current_exception());
  }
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
  writer.close();
  std::unique_lock lock(mutex_);
  for (std::stop_source& source : running_) source.request_stop();
  return idle_.wait_for(lock, grace, [this] { return running_.empty(); });
}

}  // namespace kestrel
