// The actions the runtime answers itself: `ping` and `cancel`.
#pragma once

#include <string>

#include "service/runtime/envelopes.h"
#include "service/runtime/handler.h"

namespace kestrel {

// Answers "pong", whatever the payload.
std::string pingAction(const NoPayload&, RequestContext& context);

// Stops the jobs running under the job id and marks it; answers null whether or not a job
// uses the id.
NullResult cancelAction(const CancelEnvelope& envelope, RequestContext& context);

}  // namespace kestrel
