// ActionTable: the dispatch table from action name to typed handler.
//
// bind() takes a handler `Result f(const Envelope&, RequestContext&)` (handler.h) and
// wraps it so the envelope is decoded from the payload before it runs and the
// result encoded after (a Deferred result's job encodes its own when it runs); the runtime
// never hands JSON to a handler. Names are
// matched exactly; a name that is not bound is answered with UNKNOWN_COMMAND. An action
// whose every failure has one code of its own binds its mapping with it: what its decoding,
// handler or encoding throws that is not a ServiceError goes through that mapping, the rest
// to the error funnel (error-mapper.h).
//
// bindActions() (action-table.cpp) binds all of the service's actions. Built once at
// start, read-only afterwards, so lookups need no lock.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/runtime/handler.h"
#include "service/runtime/service-error.h"

namespace kestrel {

class ActionTable {
 public:
  // Decodes the payload, runs the handler, encodes its result: at once, or (a handler's
  // Deferred job) when its heavy job runs.
  using Erased = std::function<Deferred<JSONValue>(const JSONValue& payload, RequestContext& context)>;

  // The ServiceError an action answers a failure with that is not already one.
  using FailureMapping = ServiceError (*)(const std::exception_ptr& failure);

  template <class Envelope, class Result>
  void bind(std::string_view name, Result (*handler)(const Envelope&, RequestContext&),
            FailureMapping ownFailure = nullptr) {
    bind<Envelope, Result>(name, Handler<Envelope, Result>(handler), ownFailure);
  }

  template <class Envelope, class Result>
  void bind(std::string_view name, Handler<Envelope, Result> handler, FailureMapping ownFailure = nullptr) {
    actions_[std::string(name)] = [handler = std::move(handler), ownFailure](
                                      const JSONValue& payload, RequestContext& context) -> Deferred<JSONValue> {
      return mapped(ownFailure, [&]() -> Deferred<JSONValue> {
        Envelope envelope = decodeValue<Envelope>(payload);
        if constexpr (isDeferred<Result>) {
          Result answer = handler(envelope, context);
          if (auto* ready = answer.ready()) return encodeValue(*ready);
          auto& job = answer.job();
          return HeavyJob<JSONValue>{job.priority, std::move(job.stop),
                                     [run = std::move(job.run), ownFailure] {
                                       return mapped(ownFailure, [&] { return encodeValue(run()); });
                                     },
                                     std::move(job.key)};
        } else {
          return encodeValue(handler(envelope, context));
        }
      });
    };
  }

  // Work to run once when the service starts serving, before the first request.
  void atStart(std::function<void()> work) { startWork_.push_back(std::move(work)); }
  void runStartWork() const {
    for (const auto& work : startWork_) work();
  }

  // The handler bound to `name`, or nullptr.
  const Erased* find(std::string_view name) const {
    auto it = actions_.find(name);
    return it == actions_.end() ? nullptr : &it->second;
  }

 private:
  // What `work` returns; a failure that is no ServiceError goes through `ownFailure` when
  // there is one.
  template <class Work>
  static auto mapped(FailureMapping ownFailure, Work&& work) -> decltype(work()) {
    try {
      return work();
    } catch (const ServiceError&) {
      throw;
    } catch (...) {
      if (!ownFailure) throw;
      throw ownFailure(std::current_exception());
    }
  }

  std::map<std::string, Erased, std::less<>> actions_;
  std::vector<std::function<void()>> startWork_;
};

// Binds every action of the service (action-table.cpp).
void bindActions(ActionTable& table);

// The Photos worker modes ("photo-import", ...): runs the first complete worker mode
// in `arguments` (the process arguments after the program path) and returns true,
// or returns false when there is none (action-table.cpp).
bool runPhotoWorkerIfRequested(const std::vector<std::string>& arguments);

}  // namespace kestrel
