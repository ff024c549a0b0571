/*
 * A cancel carries its own request's cookie, so the registry can tell earlier-read jobs from later
 * ones.
 */
#include "service/runtime/builtin-actions.h"

namespace kestrel {

std::string pingAction(const NoPayload&, RequestContext&) { return "pong"; }

NullResult cancelAction(const CancelEnvelope& envelope, RequestContext& context) {
  context.cancellations().cancel(envelope.jobId, context.cookie());
  return {};
}

}  // namespace kestrel
