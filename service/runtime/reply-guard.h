// ReplyGuard: makes "exactly one final line per request" hold by construction.
//
// The first of result()/error() writes the request's final line; any later call is
// ignored. A guard destroyed without having replied (a road that forgot, or failed
// in a way nothing caught) answers UNEXPECTED_ERROR from its destructor. One guard
// per request, used from that request's thread.
#pragma once

#include <exception>
#include <string>

#include "service/runtime/response-writer.h"

namespace kestrel {

class ReplyGuard {
 public:
  ReplyGuard(ResponseWriter& writer, std::string requestId) : writer_(writer), requestId_(std::move(requestId)) {}
  ~ReplyGuard();
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;

  void result(JSONValue payload);
  // Answers the failure through the error funnel (error-mapper.h).
  void error(const std::exception_ptr& failure);
  bool replied() const { return replied_; }

 private:
  ResponseWriter& writer_;
  std::string requestId_;
  bool replied_ = false;
};

}  // namespace kestrel
