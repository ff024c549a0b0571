// The reset of a denied Photos permission, run by the service for resetPhotoAuthorization:
// the status before (through a photo-status worker, else the service's own reading), the
// reset tool for each repair target, then status polls through fresh photo-status workers
// until the status reads not determined or authorized.
#pragma once

#include <chrono>
#include <string>

#include "service/runtime/handler.h"

namespace kestrel::photos {

struct ResetLimits {
  int polls = 50;
  std::chrono::milliseconds pause{3000};
  std::chrono::milliseconds toolTimeout{10000};
};
// The limits every reset uses; only test builds change them.
ResetLimits resetLimits();
void setResetLimits(ResetLimits limits);

// Throws TASK_CANCELLED when `jobId` is (or becomes, before a poll) cancelled,
// PHOTO_PERMISSION_RESET_FAILED or PHOTO_PERMISSION_RESET_PENDING when it never verifies.
void resetDeniedAuthorization(const RequestContext& context, const std::string& jobId);

}  // namespace kestrel::photos
