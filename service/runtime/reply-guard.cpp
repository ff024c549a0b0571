/*
 * Sends a request's final answer; replied_ is what result(), error() and the destructor share to
 * decide which of them writes it.
 */
#include "service/runtime/reply-guard.h"

#include "service/runtime/error-mapper.h"

namespace kestrel {

ReplyGuard::~ReplyGuard() {
  if (replied_) return;
  try {
    writer_.send(ServiceResponse::makeError(requestId_, ServiceError::unexpected(-1)));
  } catch (...) {
    // A destructor must not throw; the line is lost.
  }
}

void ReplyGuard::result(JSONValue payload) {
  if (replied_) return;
  // Set before send(), so a send that throws does not make the destructor try a second line.
  replied_ = true;
  writer_.send(ServiceResponse::makeResult(requestId_, std::move(payload)));
}

void ReplyGuard::error(const std::exception_ptr& failure) {
  if (replied_) return;
  ServiceError answer = funnelError(failure);
  replied_ = true;
  writer_.send(ServiceResponse::makeError(requestId_, std::move(answer)));
}

}  // namespace kestrel
